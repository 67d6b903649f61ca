/*
 * Scripted account services and an event recorder for controller tests. A fake sign-in suspends on
 * a reply channel until the test finishes it, and project services and realtime senders are kept
 * so the test can reach them later. The recorder's sink writes into state shared with the
 * recorder.
 */
#include "app/controller/testing/fakes.h"

namespace app::controller::testing {

base::Task<void> FakeAccountServices::sign_in(
    std::function<void(desktop_signin::SignInFinished)> report,
    std::function<void(desktop_signin::SignInBrowserFailed)> browser_failed) {
  ++sign_ins;
  auto [tx, rx] = base::reply_channel<desktop_signin::SignInFinished>();
  sign_in_reply_.emplace(std::move(tx));
  browser_failed_ = std::move(browser_failed);
  auto finished = co_await rx.recv();
  // A stopped sign-in reports nothing.
  if (finished) report(std::move(*finished));
}

bool FakeAccountServices::finish_sign_in(desktop_signin::SignInFinished finished) {
  if (!sign_in_reply_) return false;
  // Emptying the slot before sending makes a second finish return false.
  auto tx = std::move(*sign_in_reply_);
  sign_in_reply_.reset();
  return tx.send(std::move(finished));
}

bool FakeAccountServices::fail_browser(desktop_signin::SignInBrowserFailed failed) {
  // browser_failed_ outlives a finished sign-in, so the reply slot decides whether one is running.
  if (!sign_in_reply_ || !browser_failed_) return false;
  browser_failed_(std::move(failed));
  return true;
}

std::shared_ptr<const ProjectServices> FakeAccountServices::project(std::string project_id) {
  auto p = std::make_shared<FakeProjectServices>(project_id);
  // Runs before the services are handed out, so scripted answers are ready for the first call.
  if (prepare_project) prepare_project(*p);
  projects[project_id] = p;
  return p;
}

base::Receiver<desktop_service::realtime::RealtimeEvent> FakeAccountServices::spawn_realtime(std::string project_id) {
  auto [tx, rx] = base::unbounded<desktop_service::realtime::RealtimeEvent>();
  realtime.emplace_back(std::move(project_id), std::move(tx));
  return std::move(rx);
}

AppEventSink EventRecorder::sink() {
  // Captures the shared pointers, not the recorder, so the sink may outlive it.
  return [events = events_, closed = closed_, last = last_, count = snapshots_](AppEvent e) {
    if (*closed) return false;
    if (const auto* s = std::get_if<app_event::StateChanged>(&e)) {
      *last = *s->snapshot;
      ++*count;
    }
    events->push_back(std::move(e));
    return true;
  };
}

std::vector<AppEvent> EventRecorder::take() {
  std::vector<AppEvent> out;
  out.swap(*events_);
  return out;
}

const StateSnapshot* EventRecorder::last_snapshot() const { return *last_ ? &**last_ : nullptr; }

}  // namespace app::controller::testing
