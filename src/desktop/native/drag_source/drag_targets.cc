/*
 * Turns pointer reports on a drag into numbered session events, with one mutex guarding a single
 * current target. enter() sets the target and returns the id that move(), leave() and drop() must
 * quote; a call with a stale id changes nothing and sends nothing. native_answer() records the
 * consent that drop() reads for another program's window, while for a session window drop() reads
 * the shared status instead. After a successful drop, further drops, leaves and answers are
 * ignored.
 */
#include "desktop/native/drag_source/drag_targets.h"

#include <cstdlib>
#include <limits>

#include "base/log.h"

namespace desktop::native {

DragTargets::DragTargets(std::string drag_id, std::shared_ptr<desktop::session::data::RemoteSourceStatus> status,
                         DragEventSink events)
    : drag_id_(std::move(drag_id)), status_(std::move(status)), events_(std::move(events)) {}

// The counter rises before it is returned, so the first sequence is 1. At the maximum the process
// stops, because wrapping would hand out numbers a second time.
std::uint64_t DragTargets::next_sequence() {
  if (sequence_counter_ == std::numeric_limits<std::uint64_t>::max()) {
    base::log::error("desktop_seamless::drag_source", "native drag sequence overflow");
    std::abort();
  }
  return ++sequence_counter_;
}

DragTargetState DragTargets::enter(std::uint64_t local_window, std::uint64_t remote_window_id, std::int32_t x,
                                   std::int32_t y, std::uint64_t resize_counter) {
  std::vector<DragEvent> out;
  DragTargetState now;
  {
    std::lock_guard lock(mu_);
    // Entering the same window again returns the stored state with its old point and sends
    // nothing, so callers follow enter() with move() to report a new point.
    if (target_ && target_->local_window == local_window && target_->remote_window_id == remote_window_id) {
      return *target_;
    }
    if (target_) {
      dtv1::DragLeave leave;
      leave.drag_id = drag_id_;
      leave.target_id = target_->target_id;
      // The old target's Leave takes its number before the new Enter: after sequence 4, Leave gets
      // 5 and Enter 6.
      leave.sequence = next_sequence();
      out.push_back(drag_event::Leave{std::move(leave)});
    }
    ++target_counter_;
    target_ = DragTargetState{"native-target-" + std::to_string(target_counter_), local_window, remote_window_id,
                              resize_counter, x, y, next_sequence(), false};
    dtv1::DragEnter enter;
    enter.drag_id = drag_id_;
    enter.target_id = target_->target_id;
    enter.window_id = remote_window_id;
    enter.resize_counter = resize_counter;
    enter.sequence = target_->sequence;
    enter.x = x;
    enter.y = y;
    enter.proposed_action = dtv1::DragAction::Copy;
    out.push_back(drag_event::Enter{std::move(enter)});
    now = *target_;
  }
  // The mutex is not recursive, so a sink that called current() from here would block itself if
  // the lock were still held.
  for (auto& e : out) events_(std::move(e));
  return now;
}

CurrentTarget DragTargets::move(const std::string& target_id, std::int32_t x, std::int32_t y,
                                std::uint64_t resize_counter) {
  dtv1::DragPosition p;
  {
    std::lock_guard lock(mu_);
    if (!target_ || target_->target_id != target_id) return {};
    // An unchanged point keeps its sequence, so an answer already given for it still counts in
    // drop(). A new resize_counter alone is enough for a new Position.
    if (target_->x == x && target_->y == y && target_->resize_counter == resize_counter) {
      return {true, target_->sequence};
    }
    target_->x = x;
    target_->y = y;
    target_->resize_counter = resize_counter;
    target_->sequence = next_sequence();
    p.drag_id = drag_id_;
    p.target_id = target_id;
    p.x = x;
    p.y = y;
    p.resize_counter = resize_counter;
    p.sequence = target_->sequence;
    p.proposed_action = dtv1::DragAction::Copy;
  }
  auto sequence = p.sequence;
  events_(drag_event::Position{std::move(p)});
  return {true, sequence};
}

void DragTargets::leave(const std::string& target_id) {
  dtv1::DragLeave leave;
  {
    std::lock_guard lock(mu_);
    // After a drop the target stays set, so the drag's final message can still name it.
    if (!target_ || target_->target_id != target_id || dropped_) return;
    target_.reset();
    leave.drag_id = drag_id_;
    leave.target_id = target_id;
    leave.sequence = next_sequence();
  }
  events_(drag_event::Leave{std::move(leave)});
}

void DragTargets::native_answer(bool accepted) {
  dtv1::DragStatus s;
  {
    std::lock_guard lock(mu_);
    if (!target_ || target_->remote_window_id != 0 || dropped_) return;
    target_->accepted = accepted;
    s.drag_id = drag_id_;
    s.target_id = target_->target_id;
    // The status repeats the sequence of the target's latest position and takes no new one.
    s.sequence = target_->sequence;
    s.accepted = accepted;
    s.action = accepted ? dtv1::DragAction::Copy : dtv1::DragAction::Unspecified;
  }
  events_(drag_event::Status{std::move(s)});
}

bool DragTargets::drop(const std::string& target_id, bool require_session_acceptance) {
  dtv1::DragDrop d;
  {
    std::lock_guard lock(mu_);
    if (dropped_ || !target_ || target_->target_id != target_id) return false;
    bool allowed = target_->accepted;
    if (require_session_acceptance) {
      // Both target and sequence must match: an acceptance for sequence 7 does not allow the drop
      // once a move has raised the target to 8.
      auto s = status_->snapshot();
      allowed = !s.ended && s.finish == desktop::session::data::RemoteSourceStatus::kUnfinished && s.accepted &&
                s.target_id == target_id && s.sequence == target_->sequence;
    }
    if (!allowed) return false;
    // Set under the same lock as the check, so of two racing calls just one sends Drop.
    dropped_ = true;
    handed_off_ = require_session_acceptance;
    d.drag_id = drag_id_;
    d.target_id = target_id;
    d.sequence = next_sequence();
    d.action = dtv1::DragAction::Copy;
  }
  events_(drag_event::Drop{std::move(d)});
  return true;
}

std::optional<DragTargetState> DragTargets::current() const {
  std::lock_guard lock(mu_);
  return target_;
}

bool DragTargets::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

bool DragTargets::handed_off() const {
  std::lock_guard lock(mu_);
  return handed_off_;
}

}  // namespace desktop::native
