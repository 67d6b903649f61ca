/*
 * Feeds the engine's callbacks into the drag's targets and closes the drag with one last message.
 * Targets and points go through enter() and move(); a drop on another program's window relies on
 * that program's answer, while a drop on a session window runs as a coroutine that waits for the
 * session and then settles with the engine. ended() and not_started() share one flag, so the first
 * of them decides the outcome. Unless the drop was handed to a session window, that outcome goes
 * to the drag reference, and its reply leads to complete().
 */
#include "desktop/native/drag_source/native_drag.h"

#include "base/log.h"
#include "base/race.h"

namespace desktop::native {
namespace {

constexpr const char* kLog = "desktop_seamless::drag_source::windows";
// As long as a drop into a session window may wait for its session.
constexpr auto kOwnDropLimit = std::chrono::seconds(30);

using desktop::session::data::RemoteSourceStatus;

// Gives true when the status finishes with 1, and false for another finish value or when the
// session ends the drag; an end wins over a finish if both are set.
base::Task<bool> wait_outcome(std::shared_ptr<RemoteSourceStatus> status) {
  for (;;) {
    // The watch is taken before the snapshot, so a change that falls between the two still wakes
    // the wait below.
    auto change = status->watch();
    auto s = status->snapshot();
    if (s.ended) co_return false;
    if (s.finish != RemoteSourceStatus::kUnfinished) co_return s.finish == 1;
    co_await change.wait();
  }
}

}  // namespace

// targets_ copies from setup_, not from the moved parameter; this relies on setup_ being declared
// first in the class.
NativeDrag::NativeDrag(Setup setup)
    : setup_(std::move(setup)), targets_(setup_.drag_id, setup_.status, setup_.events) {}

void NativeDrag::native_target(std::uint32_t window, platform::xdnd::RootPoint at) {
  auto where = setup_.locate(window, at);
  // Remote id 0 marks another program's window. A new target already carries this point, so the
  // move() below sends nothing; for a known target it sends a Position if the point changed.
  auto t = targets_.enter(window, 0, where.x, where.y, 0);
  targets_.move(t.target_id, where.x, where.y, 0);
}

void NativeDrag::native_answer(std::uint32_t, bool accepted) { targets_.native_answer(accepted); }

void NativeDrag::native_drop(std::uint32_t) {
  // The false makes drop() go by the last native_answer() for this target, not by the session's
  // status.
  if (auto t = targets_.current()) targets_.drop(t->target_id, false);
}

void NativeDrag::own_window(std::optional<std::uint32_t> window, platform::xdnd::RootPoint at) {
  if (!window) {
    // No session window under the pointer ends a session target only; a target with remote id 0
    // belongs to another program and stays.
    if (auto t = targets_.current(); t && t->remote_window_id != 0) targets_.leave(t->target_id);
    return;
  }
  auto where = setup_.locate(*window, at);
  auto t = targets_.enter(*window, where.remote_window_id, where.x, where.y, where.resize_counter);
  targets_.move(t.target_id, where.x, where.y, where.resize_counter);
}

void NativeDrag::own_drop(std::uint32_t) {
  auto t = targets_.current();
  if (!t) {
    // The engine is told at once, as there is no target to wait for.
    setup_.settle_own_drop(false);
    return;
  }
  // The session answers each position: a release within one round trip of
  // the last move waits for the answer to that move, as long as a drop on a
  // session window waits for its session.
  base::spawn_detached(setup_.runtime, [](std::shared_ptr<NativeDrag> self, std::string target_id,
                                          std::uint64_t sequence) -> base::Task<void> {
    // The lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's frame; captures would die with the temporary lambda at the first suspension. The
    // shared pointer keeps the drag alive meanwhile.
    auto answered = co_await base::timeout(
        kOwnDropLimit, desktop::session::data::wait_drop_acceptance(self->setup_.lease, self->setup_.status,
                                                                    target_id, sequence));
    // drop() checks the acceptance again under its lock, since the target or the status may have
    // changed after the wait ended.
    if (!answered || *answered != desktop::session::data::DropAcceptance::accepted ||
        !self->targets_.drop(target_id, true)) {
      co_return self->setup_.settle_own_drop(false);
    }
    // The second wait has its own limit, so a drop can take up to 60 seconds in all. A timeout
    // leaves outcome empty, which settles as not accepted.
    auto outcome = co_await base::timeout(kOwnDropLimit, wait_outcome(self->setup_.status));
    self->setup_.settle_own_drop(outcome && *outcome);
  }(shared_from_this(), t->target_id, t->sequence));
}

void NativeDrag::ended(platform::xdnd::DragEnd end, bool button_held) {
  using platform::xdnd::DragEnd;
  if (std::exchange(reported_, true)) return;
  const auto s = setup_.status->snapshot();
  const auto t = targets_.current();
  base::log::info(kLog, "native drag loop ended",
                  {{"drag_id", setup_.drag_id}, {"end", static_cast<int>(end)}, {"dropped", targets_.dropped()}});
  if (end == DragEnd::unaccepted) {
    base::log::info(kLog, "native drag released without an accepting target",
                    {{"drag_id", setup_.drag_id},
                     {"physical_button", button_held},
                     {"target", t ? t->remote_window_id : std::uint64_t{0}}});
  } else if (end == DragEnd::escaped || end == DragEnd::aborted) {
    base::log::info(kLog, "native drag cancellation requested",
                    {{"drag_id", setup_.drag_id},
                     {"escape", end == DragEnd::escaped},
                     {"lease_current", setup_.lease.is_active()},
                     {"cancelled", end == DragEnd::aborted},
                     {"remote_refused", s.ended},
                     {"remote_finished", s.finish},
                     {"physical_button", button_held}});
  }
  // Such a drop skips the drag reference and complete(), so the closing event is sent from here.
  if (targets_.handed_off()) {
    // The session window's own session completes the drop.
    if (s.finish == RemoteSourceStatus::kUnfinished) {
      setup_.events(drag_event::Forget{setup_.drag_id});
    } else {
      setup_.events(drag_event::Ended{setup_.drag_id});
    }
    return;
  }
  // A drag its session ended, or whose data went, delivered nothing.
  const bool live = setup_.lease.is_active() && !s.ended;
  // The engine's acceptance alone is not enough: with an inactive lease or an ended status the
  // files are withdrawn as cancelled.
  const auto outcome = end == DragEnd::accepted && live ? DeliveryOutcome::accepted : DeliveryOutcome::cancelled;
  base::log::debug("desktop_seamless::files", "native delivery completion state",
                   {{"outcome", static_cast<int>(outcome)},
                    {"cancelled", end == DragEnd::escaped || end == DragEnd::aborted},
                    {"publication_current", setup_.lease.is_active()},
                    {"refused", s.ended},
                    {"loop_result", end == DragEnd::accepted ? 1 : 0}});
  report(outcome);
}

void NativeDrag::not_started() {
  if (std::exchange(reported_, true)) return;
  report(DeliveryOutcome::cancelled);
}

void NativeDrag::report(DeliveryOutcome outcome) {
  // The callback owns a reference to the drag, so the object must be held by a shared_ptr and
  // lives until the reply comes.
  setup_.reference->confirm_files(outcome, [self = shared_from_this()](auto answer) { self->complete(std::move(answer)); });
}

void NativeDrag::complete(base::Result<bool, desktop::session::data::Status> answer) {
  // Without a drop the session hears that the drag is over, whoever ended
  // it; after one, how the drop ended.
  if (!targets_.dropped()) {
    setup_.events(drag_event::Forget{setup_.drag_id});
    return;
  }
  auto t = targets_.current();
  dtv1::DragFinish f;
  f.drag_id = setup_.drag_id;
  f.target_id = t ? t->target_id : std::string();
  // A reply of false and an error both count as not accepted, but only the error case fills
  // f.error.
  f.accepted = answer && *answer;
  f.action = f.accepted ? dtv1::DragAction::Copy : dtv1::DragAction::Unspecified;
  if (!answer) f.error = answer.error();
  setup_.events(drag_event::Finish{std::move(f)});
}

}  // namespace desktop::native
