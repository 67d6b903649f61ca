/*
 * Turns the events of a native drag loop into target changes and drag events for the drag's
 * session. Pointer motion enters, moves or leaves targets in `targets_`, a drop marks the current
 * target, and ended() then settles the drag. A drop that was handed off is settled from the shared
 * status; otherwise `reference` is asked to confirm the files and complete() sends the closing
 * event. The object must be owned by a shared_ptr, since the asynchronous steps call
 * shared_from_this().
 */
#include "desktop/seamless/drag_source/native_drag.h"

#include "base/log.h"
#include "base/race.h"

namespace desktop::seamless {
namespace {

constexpr const char* kLog = "desktop_seamless::drag_source::windows";
// As long as a drop into a session window may wait for its session.
constexpr auto kOwnDropLimit = std::chrono::seconds(30);

using desktop::session::data::RemoteSourceStatus;

base::Task<bool> wait_outcome(std::shared_ptr<RemoteSourceStatus> status) {
  for (;;) {
    // The watch is taken before the snapshot, so that a change falling between the two is not
    // missed.
    auto change = status->watch();
    auto s = status->snapshot();
    // `ended` is looked at first: a status that has ended gives false even when its finish is 1.
    if (s.ended) co_return false;
    if (s.finish != RemoteSourceStatus::kUnfinished) co_return s.finish == 1;
    co_await change.wait();
  }
}

}  // namespace

// `targets_` is built from `setup_`, not from the moved-from parameter, so `setup_` has to be
// declared first in the class.
NativeDrag::NativeDrag(Setup setup)
    : setup_(std::move(setup)), targets_(setup_.drag_id, setup_.status, setup_.events) {}

void NativeDrag::native_target(std::uint32_t window, platform::xdnd::RootPoint at) {
  auto where = setup_.locate(window, at);
  auto t = targets_.enter(window, 0, where.x, where.y, 0);
  targets_.move(t.target_id, where.x, where.y, 0);
}

void NativeDrag::native_answer(std::uint32_t, bool accepted) { targets_.native_answer(accepted); }

void NativeDrag::native_drop(std::uint32_t) {
  if (auto t = targets_.current()) targets_.drop(t->target_id, false);
}

void NativeDrag::own_window(std::optional<std::uint32_t> window, platform::xdnd::RootPoint at) {
  if (!window) {
    // A remote window id of 0 marks a target entered by native_target(); leaving our own windows
    // must not end that one.
    if (auto t = targets_.current(); t && t->remote_window_id != 0) targets_.leave(t->target_id);
    return;
  }
  auto where = setup_.locate(*window, at);
  auto t = targets_.enter(*window, where.remote_window_id, where.x, where.y, where.resize_counter);
  targets_.move(t.target_id, where.x, where.y, where.resize_counter);
}

void NativeDrag::own_drop(std::uint32_t) {
  auto t = targets_.current();
  // Without a target that takes the drop there is no outcome to wait for, so the drop is settled
  // at once.
  if (!t || !targets_.drop(t->target_id, true)) {
    setup_.settle_own_drop(false);
    return;
  }
  // `self` is a parameter and not a capture: the coroutine frame keeps parameters, while captures
  // would die with the lambda object after this statement.
  base::spawn_detached(setup_.runtime, [](std::shared_ptr<NativeDrag> self) -> base::Task<void> {
    auto outcome = co_await base::timeout(kOwnDropLimit, wait_outcome(self->setup_.status));
    // Running into the limit leaves `outcome` empty, which counts as not taken.
    self->setup_.settle_own_drop(outcome && *outcome);
  }(shared_from_this()));
}

void NativeDrag::ended(platform::xdnd::DragEnd end) {
  // Only the first end is reported; a later call returns here.
  if (std::exchange(reported_, true)) return;
  base::log::info(kLog, "native drag loop ended",
                  {{"drag_id", setup_.drag_id}, {"end", static_cast<int>(end)}, {"dropped", targets_.dropped()}});
  if (targets_.handed_off()) {
    // The session window's own session completes the drop.
    auto s = setup_.status->snapshot();
    if (s.finish == RemoteSourceStatus::kUnfinished) {
      setup_.events(drag_event::Forget{setup_.drag_id});
    } else {
      setup_.events(drag_event::Ended{setup_.drag_id});
    }
    return;
  }
  auto outcome = end == platform::xdnd::DragEnd::accepted ? DeliveryOutcome::accepted : DeliveryOutcome::cancelled;
  setup_.reference->confirm_files(outcome, [self = shared_from_this()](auto answer) { self->complete(std::move(answer)); });
}

void NativeDrag::complete(base::Result<bool, desktop::session::data::Status> answer) {
  auto t = targets_.current();
  if (!targets_.dropped()) {
    // Ended by the session: it knows already. Ended here without a drop
    // (Escape, nothing took it): the session hears it was not taken.
    if (setup_.status->snapshot().ended) {
      setup_.events(drag_event::Forget{setup_.drag_id});
      return;
    }
    dtv1::DragFinish f;
    f.drag_id = setup_.drag_id;
    f.target_id = t ? t->target_id : std::string();
    f.accepted = false;
    f.action = dtv1::DragAction::Unspecified;
    setup_.events(drag_event::Finish{std::move(f)});
    return;
  }
  dtv1::DragFinish f;
  f.drag_id = setup_.drag_id;
  f.target_id = t ? t->target_id : std::string();
  // An error and a plain false both count as not taken; the error is passed on as well.
  f.accepted = answer && *answer;
  f.action = f.accepted ? dtv1::DragAction::Copy : dtv1::DragAction::Unspecified;
  if (!answer) f.error = answer.error();
  setup_.events(drag_event::Finish{std::move(f)});
}

}  // namespace desktop::seamless
