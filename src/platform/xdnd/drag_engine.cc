/*
 * Carries one drag from `moving` to `ended`, where `state_` decides which calls still have an
 * effect. `motion` changes target when needed and sends or queues a position; the status that
 * comes back in `on_message` frees the slot for the queued one, or settles a release that was
 * waiting for it. `release` thus ends the drag at once, waits for that status, or drops and waits
 * for the target's outcome. The endings all go through `finish`, which reports to the listener.
 */
#include "platform/xdnd/drag_engine.h"

#include <algorithm>
#include <utility>

namespace platform::xdnd {

DragEngine::DragEngine(Atoms atoms, std::uint32_t source, std::vector<std::uint32_t> types, Send send,
                       DragListener& listener)
    : atoms_(atoms), source_(source), types_(std::move(types)), send_(std::move(send)), listener_(listener) {}

void DragEngine::motion(std::optional<DragTarget> target, RootPoint at, std::uint32_t time) {
  if (state_ != State::moving) return;
  // The whole `DragTarget` is compared, so the same window with a changed proxy or version is left
  // and entered again.
  if (target != target_) switch_target(target, at, time);
  if (!target_) return;
  if (target_->own) {
    listener_.own_window(target_->window, at);
    return;
  }
  listener_.native_target(target_->window, at);
  if (!speaks_xdnd()) return;
  if (in_flight_) {
    // Only the newest point is kept: with A in flight, B and then C leave just C to be sent after
    // A's answer.
    next_ = {at, time};
  } else {
    send_position(at, time);
  }
}

void DragEngine::switch_target(std::optional<DragTarget> target, RootPoint at, std::uint32_t time) {
  if (target_ && target_->own) listener_.own_window(std::nullopt, at);
  // Must precede the assignment to `target_`, which both the check and the message read.
  if (speaks_xdnd()) send_simple(atoms_.leave, time);
  target_ = target;
  in_flight_ = false;
  next_.reset();
  // Consent does not carry over: the new target must accept a position itself before it can get a
  // drop.
  accepted_ = false;
  if (!speaks_xdnd()) return;
  ClientMessage m;
  m.window = target_->window;
  m.type = atoms_.enter;
  m.data[0] = source_;
  std::uint32_t version = std::min(target_->version, kProtocolVersion);
  // The version sits in the top byte, and bit 0 says there are more types than fit in the message.
  // With version 5 and four types this is 0x05000001.
  m.data[1] = (version << 24) | (types_.size() > 3 ? 1u : 0u);
  for (std::size_t i = 0; i < 3 && i < types_.size(); ++i) m.data[2 + i] = types_[i];
  send_(target_->deliver_to, m);
}

void DragEngine::send_position(RootPoint at, std::uint32_t time) {
  ClientMessage m;
  m.window = target_->window;
  m.type = atoms_.position;
  m.data[0] = source_;
  m.data[2] = pack_point(at);
  m.data[3] = time;
  m.data[4] = atoms_.action_copy;
  in_flight_ = true;
  send_(target_->deliver_to, m);
}

void DragEngine::send_simple(std::uint32_t type, std::uint32_t time) {
  ClientMessage m;
  m.window = target_->window;
  m.type = type;
  m.data[0] = source_;
  // Only a drop carries the time; for a leave the argument has no effect, which is why
  // `leave_target` can pass 0.
  if (type == atoms_.drop) m.data[2] = time;
  send_(target_->deliver_to, m);
}

bool DragEngine::on_message(const ClientMessage& m) {
  if (m.window != source_ || (m.type != atoms_.status && m.type != atoms_.finished)) return false;
  if (!speaks_xdnd() || m.data[0] != target_->window) return true;  // a late answer of an old target
  if (m.type == atoms_.status) {
    // A status that arrives after the drop is ignored, so `accepted_` keeps the answer the drop
    // was based on; the finish of targets below version 5 relies on it.
    if (state_ != State::moving && state_ != State::releasing) return true;
    in_flight_ = false;
    // Both the accept bit and the copy action are needed; a target that accepts with another
    // action counts as refusing.
    accepted_ = (m.data[1] & 1) != 0 && m.data[4] == atoms_.action_copy;
    listener_.native_answer(target_->window, accepted_);
    if (state_ == State::releasing) {
      decide_release();
    } else if (auto n = std::exchange(next_, std::nullopt)) {
      send_position(n->first, n->second);
    }
    return true;
  }
  if (state_ != State::dropped) return true;
  // Before version 5 XdndFinished says nothing of the outcome.
  bool accepted = target_->version >= 5 ? (m.data[1] & 1) != 0 : accepted_;
  finish(accepted ? DragEnd::accepted : DragEnd::refused);
  return true;
}

void DragEngine::release(std::uint32_t time) {
  if (state_ != State::moving) return;
  release_time_ = time;
  if (target_ && target_->own) {
    state_ = State::dropped;
    listener_.own_drop(target_->window);
    return;
  }
  // Set before deciding: if a position is still unanswered, `decide_release` returns without a
  // result, and the status runs it again because of this state.
  state_ = State::releasing;
  decide_release();
}

void DragEngine::decide_release() {
  if (!speaks_xdnd()) {
    finish(DragEnd::unaccepted);
    return;
  }
  // The answer to the last position decides; a newer position was never
  // seen by the target, so it is not sent.
  if (in_flight_) return;
  // Also covers a target that has not accepted since it was entered. It hears a leave in place of
  // the drop.
  if (!accepted_) {
    send_simple(atoms_.leave, release_time_);
    finish(DragEnd::unaccepted);
    return;
  }
  state_ = State::dropped;
  send_simple(atoms_.drop, release_time_);
  listener_.native_drop(target_->window);
}

void DragEngine::leave_target() {
  // At most one of these two lines acts, as `speaks_xdnd` is false for our own windows. A native
  // window without usable XDND hears nothing.
  if (speaks_xdnd()) send_simple(atoms_.leave, 0);
  if (target_ && target_->own) listener_.own_window(std::nullopt, {});
}

void DragEngine::escape() {
  // Once dropped, Escape no longer cancels; the target's answer, a timeout or `abort` ends the
  // drag.
  if (state_ != State::moving && state_ != State::releasing) return;
  leave_target();
  finish(DragEnd::escaped);
}

void DragEngine::abort() {
  if (state_ == State::ended) return;
  if (state_ != State::dropped) leave_target();
  finish(DragEnd::aborted);
}

void DragEngine::timeout() {
  if (state_ == State::releasing) {
    if (speaks_xdnd()) send_simple(atoms_.leave, release_time_);
    finish(DragEnd::unaccepted);
  } else if (state_ == State::dropped && target_ && !target_->own) {
    finish(DragEnd::timed_out);
  }
}

void DragEngine::settle_own_drop(bool accepted) {
  if (state_ == State::dropped && target_ && target_->own) finish(accepted ? DragEnd::accepted : DragEnd::refused);
}

void DragEngine::finish(DragEnd end) {
  // Read before `state_` is overwritten. `release` is what leaves `moving` while the drag runs, so
  // an Escape during `releasing` reports the button as up.
  const bool held = state_ == State::moving;
  state_ = State::ended;
  listener_.ended(end, held);
}

}  // namespace platform::xdnd
