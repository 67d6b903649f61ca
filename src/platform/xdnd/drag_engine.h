#pragma once

// The XDND source side as a state machine, for a drag that leaves a session
// window: pointer motion, release and Escape in, our XdndEnter, XdndPosition,
// XdndLeave and XdndDrop out, the target's XdndStatus and XdndFinished in.
// One position is in flight at a time: motion while an answer is due only
// replaces the position sent next. A target's XdndProxy is honoured: the
// messages travel to the proxy and still name the target. Our own session
// windows are not spoken to in XDND: they are handed the drag directly.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/xdnd/xdnd_protocol.h"

namespace platform::xdnd {

// The top-level window under the pointer, as the X side found it; one
// without XdndAware (the desktop, say) is a target that never takes a drop.
struct DragTarget {
  std::uint32_t window = 0;
  std::uint32_t deliver_to = 0;  // its XdndProxy, else `window`
  std::uint32_t version = 0;     // its XdndAware version, 0 without
  bool own = false;              // one of our session windows
  friend bool operator==(const DragTarget&, const DragTarget&) = default;
};

enum class DragEnd : std::uint8_t {
  escaped,     // Escape
  aborted,     // our side ended it (the session, or the drag's data went)
  unaccepted,  // released over nothing that took the drop, or no answer came to the release
  timed_out,   // dropped, and no XdndFinished came
  refused,     // dropped, and the target said it did not take it
  accepted,    // dropped, and the target took a copy
};

class DragListener {
 public:
  virtual ~DragListener() = default;
  // The pointer is over this window of another program (every motion).
  virtual void native_target(std::uint32_t window, RootPoint at) = 0;
  // A native target's answer to a position.
  virtual void native_answer(std::uint32_t window, bool accepted) = 0;
  // XdndDrop went to this window of another program.
  virtual void native_drop(std::uint32_t window) = 0;
  // One of our session windows under the pointer, every motion (empty: it
  // was left).
  virtual void own_window(std::optional<std::uint32_t> window, RootPoint at) = 0;
  // The button went up over one of our session windows: it decides.
  virtual void own_drop(std::uint32_t window) = 0;
  // `button_held`: the button had not gone up when the drag ended.
  virtual void ended(DragEnd end, bool button_held) = 0;
};

class DragEngine {
 public:
  using Send = std::function<void(std::uint32_t destination, const ClientMessage&)>;

  // `source` is our window that owns XdndSelection; more than three types
  // need its XdndTypeList set by the caller.
  DragEngine(Atoms atoms, std::uint32_t source, std::vector<std::uint32_t> types, Send send,
             DragListener& listener);

  void motion(std::optional<DragTarget> target, RootPoint at, std::uint32_t time);
  void release(std::uint32_t time);
  void escape();
  // Our side ended the drag (the session ended it, or its data went): a
  // target that was told of it hears XdndLeave unless it has the drop.
  void abort();
  // The wait for a status at the release or for XdndFinished ran out.
  void timeout();
  // How one of our session windows settled a drop it was handed.
  void settle_own_drop(bool accepted);
  // XdndStatus and XdndFinished for our source window; others give false.
  bool on_message(const ClientMessage& m);

  bool running() const { return state_ != State::ended; }
  bool awaiting_finish() const { return state_ == State::dropped; }

 private:
  enum class State : std::uint8_t { moving, releasing, dropped, ended };
  void switch_target(std::optional<DragTarget> target, RootPoint at, std::uint32_t time);
  bool speaks_xdnd() const { return target_ && !target_->own && target_->version >= kOldestVersion; }
  void send_position(RootPoint at, std::uint32_t time);
  void send_simple(std::uint32_t type, std::uint32_t time);
  void decide_release();
  // The current target hears XdndLeave, or our own window that it was left.
  void leave_target();
  void finish(DragEnd end);

  Atoms atoms_;
  std::uint32_t source_;
  std::vector<std::uint32_t> types_;
  Send send_;
  DragListener& listener_;

  State state_ = State::moving;
  std::optional<DragTarget> target_;
  bool in_flight_ = false;
  std::optional<std::pair<RootPoint, std::uint32_t>> next_;
  bool accepted_ = false;
  std::uint32_t release_time_ = 0;
};

}  // namespace platform::xdnd
