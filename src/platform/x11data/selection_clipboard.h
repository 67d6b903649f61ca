#pragma once

// The CLIPBOARD selection as the application's clipboard sees it: a change
// counter driven by XFixes owner changes, reads of the current owner's
// targets, and publication of content as our own selection. A narrow
// interface so that the clipboard logic above it runs against a fake in
// tests; the X implementation does all of its work on the data thread and
// answers through one-shot replies, never blocking the caller.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/oneshot.h"
#include "base/result.h"
#include "platform/clipboard/clipboard.h"

namespace platform::x11data {

// Bytes served to a reader, kept alive by `keep` (a mapped store, say).
struct SelectionData {
  std::shared_ptr<const void> keep;
  std::span<const std::uint8_t> bytes;
};

// What our publication serves: asked on the data thread, it must not block;
// `done` is called at most once, from any thread (nothing: refuse).
// `requestor` is the window that asks: one program's paste converts from one
// window, another paste from another.
class TargetSource {
 public:
  virtual ~TargetSource() = default;
  virtual void fetch(const std::string& target, std::uint32_t requestor,
                     std::function<void(std::optional<SelectionData>)> done) = 0;
};

enum class ReadError {
  superseded,   // the clipboard changed before or during the read
  refused,      // no owner, or it refused the target
  timed_out,    // the owner stopped answering
  too_large,    // more than the caller's limit
  unavailable,  // the X connection is gone
};

struct ClipboardChange {
  std::uint64_t sequence = 0;
  bool ours = false;  // our own publication took the clipboard, or our own withdrawal emptied it
};

struct Published {
  std::uint64_t sequence = 0;
};
// Nothing: the clipboard no longer showed the expected content.
using PublishOutcome = std::optional<Published>;

class SelectionClipboard : public clipboard::ClipboardSequence {
 public:
  // Called on the data thread after every owner change; must not block.
  virtual void set_change_listener(std::function<void(ClipboardChange)> listener) = 0;
  // The current owner's targets, if the counter still shows `sequence`.
  virtual void read_targets(std::uint64_t sequence,
                            base::ReplySender<base::Result<std::vector<std::string>, ReadError>> reply) = 0;
  // One target's bytes, at most `max_bytes`, if the clipboard still shows
  // `sequence` when the read ends.
  virtual void read_target(std::uint64_t sequence, std::string target, std::uint64_t max_bytes,
                           base::ReplySender<base::Result<std::vector<std::uint8_t>, ReadError>> reply) = 0;
  // Takes the clipboard for `targets` (at most 64 are offered) when it still
  // shows `expected_sequence` or our own earlier publication; the reply
  // carries the counter value of the new content. `id` names the
  // publication for `withdraw`.
  virtual void publish(std::uint64_t id, std::uint64_t expected_sequence, std::vector<std::string> targets,
                       std::shared_ptr<TargetSource> source, base::ReplySender<PublishOutcome> reply) = 0;
  // Gives the clipboard up if publication `id` still holds it.
  virtual void withdraw(std::uint64_t id) = 0;
  // Whether publication `id` holds the clipboard at `sequence`.
  virtual bool holds(std::uint64_t id, std::uint64_t sequence) const = 0;
};

class DataThread;

struct SelectionLimits {
  // How long a reader of our selection waits for the content of one
  // request, and how long either side of a transfer may stay silent.
  std::chrono::milliseconds answer_deadline{20'000};
};

// The X implementation; `thread` must outlive it.
std::shared_ptr<SelectionClipboard> start_selection_clipboard(DataThread& thread, SelectionLimits limits = {});

}  // namespace platform::x11data
