#pragma once

// The one final answer of a drop of local data into a session window. The
// session's verdict, the end of the file offer behind the drop and the
// abandonment of the drop arrive in any order; whatever first decides
// settles it, and the native side's sink hears exactly once, outside the lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/session/data/status.h"

namespace desktop::session::filetransfer {

using data::Status;

// The native side's receiver of a drop's answer.
class DragCompletionSink {
 public:
  virtual ~DragCompletionSink() = default;
  // Drop effect 0, 1 or 2; 0 means no effect.
  virtual void finish(std::uint8_t effect) = 0;
  virtual void fail(Status status) = 0;
};

enum class DropOutcome : std::uint8_t { refused = 0, accepted = 1, undecided = 2 };
// The effect argument that gives no effect yet.
inline constexpr std::uint8_t kNoEffectYet = 3;

class DragCompletion {
  struct PassKey {};

 public:
  // With `effect_given`, the session's acceptance alone completes it with
  // effect 2 (a drop that carries neither files nor other pending data).
  static std::shared_ptr<DragCompletion> create(std::shared_ptr<DragCompletionSink> sink, bool effect_given);
  DragCompletion(PassKey, std::shared_ptr<DragCompletionSink> sink, std::uint8_t effect)
      : sink_(std::move(sink)), effect_(effect) {}

  // `only_if_undecided` keeps an outcome already decided.
  void settle(DropOutcome outcome, std::uint8_t effect, bool only_if_undecided);
  // A cancellation ends the drop with no effect; any other status fails it.
  void deliver(Status status);

 private:
  std::shared_ptr<DragCompletionSink> sink_;
  std::mutex mu_;
  bool settled_ = false;
  DropOutcome outcome_ = DropOutcome::undecided;
  std::uint8_t effect_;
};

// What an offer tells its owner once: the stored file ids or why it ended.
using OfferOutcome = base::Result<std::vector<std::string>, Status>;
using OfferCompletion = std::function<void(OfferOutcome)>;

// The completion of a copy or drag offer: success settles the drop (effect
// 1 for an empty list, else 2) once the verdict allows; a failure reaches
// the drop and then `mark_ended` marks the entry's transfer over.
OfferCompletion drag_offer_completion(std::shared_ptr<DragCompletion> completion, std::function<void()> mark_ended);

}  // namespace desktop::session::filetransfer
