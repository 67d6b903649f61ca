#include "app/connection/connection_task.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "app/connection/join_refusal.h"
#include "app/connection/queue_wait.h"
#include "app/connection/session_prompt.h"
#include "app/controller/forwarding.h"
#include "app/controller/service_texts.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/participant/participant_api.h"

namespace app::connection {

namespace ds = desktop::session;
namespace se = desktop::session::seamless_event;
namespace he = desktop::session::host_event;
namespace ce = controller::connection_event;
namespace sr = controller::session_report;
using controller::kCannotConnect;
using controller::kInterruptedTooOften;

std::chrono::milliseconds retry_delay(std::uint32_t failures) {
  auto ms = std::chrono::milliseconds(500LL << std::min<std::uint32_t>(failures, 5));
  return std::min(ms, std::chrono::milliseconds(15000));
}

namespace {

constexpr std::string_view kNoDesktop = "该会话未提供桌面。";

controller::LaunchResult launch_result_of(se::ApplicationLaunched& launched) {
  controller::LaunchResult r;
  r.application_id = std::move(launched.desktop_file_id);
  std::visit(
      [&](auto& outcome) {
        using T = std::decay_t<decltype(outcome)>;
        if constexpr (std::is_same_v<T, ds::LaunchStarted>) {
          r.result = controller::LaunchSucceeded{};
        } else if constexpr (std::is_same_v<T, ds::LaunchNotOffered>) {
          r.result = controller::LaunchUnsupported{};
        } else {
          r.result = std::move(outcome.error);
        }
      },
      launched.outcome);
  return r;
}

// The report the controller takes of an event, for the kinds it handles.
std::optional<controller::SessionReport> report_of(SeamlessEvent& event) {
  if (auto* apps = std::get_if<se::Applications>(&event)) {
    return sr::ApplicationList{std::move(apps->applications)};
  }
  if (auto* posted = std::get_if<se::NotificationPosted>(&event)) {
    return sr::NotificationPosted{std::make_unique<controller::notes::Notification>(std::move(posted->notification))};
  }
  if (auto* removed = std::get_if<se::NotificationRemoved>(&event)) {
    return sr::NotificationWithdrawn{removed->notification_id};
  }
  if (auto* request = std::get_if<se::PrivilegeRequest>(&event)) {
    return controller::SessionPrompt(prompt_raised(request->request, request->approve_allowed));
  }
  if (auto* launched = std::get_if<se::ApplicationLaunched>(&event)) {
    return launch_result_of(*launched);
  }
  if (auto* forwarding = std::get_if<se::PortForward>(&event)) {
    if (auto report = controller::report_of_forwarding(std::move(forwarding->notice.event))) return std::move(*report);
  }
  return std::nullopt;
}

}  // namespace

void route_seamless_event(base::Sender<ConnectionEvent>& events, const EventLoopCallback& event_loop,
                          SeamlessEvent event) {
  // Both show it: the controller the machine's state, the windows a mark.
  if (const auto* reach = std::get_if<se::Reachability>(&event)) {
    (void)events.send_now(ce::Session{std::make_unique<controller::SessionReport>(sr::Reachability{reach->reachable})});
  }
  if (auto report = report_of(event)) {
    (void)events.send_now(ce::Session{std::make_unique<controller::SessionReport>(std::move(*report))});
    return;
  }
  // The end notice is the session's outcome, which the task reads itself,
  // and tells the event loop that the session's transfers are over; a
  // forwarding event that is not about forwarding has no reader.
  if (std::holds_alternative<se::PortForward>(event)) return;
  if (event_loop) event_loop(std::make_shared<SeamlessEvent>(std::move(event)));
}

namespace {

// The routes of the connection's sessions. They are let go when the task
// ends, so that session work still running then (a launch waiting for its
// answer) does not keep the controller's relay alive.
class Routes {
 public:
  Routes(base::Sender<ConnectionEvent> events, EventLoopCallback event_loop)
      : events_(std::move(events)), event_loop_(std::move(event_loop)) {}

  void route(SeamlessEvent event) {
    std::optional<base::Sender<ConnectionEvent>> events;
    EventLoopCallback event_loop;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      events = events_;
      event_loop = event_loop_;
    }
    route_seamless_event(*events, event_loop, std::move(event));
  }

  void close() {
    base::Sender<ConnectionEvent> events;
    EventLoopCallback event_loop;
    std::lock_guard lock(mu_);
    closed_ = true;
    events = std::move(events_);
    event_loop = std::move(event_loop_);
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  base::Sender<ConnectionEvent> events_;
  EventLoopCallback event_loop_;
};

// The end notice of one session, which tells a lost participant from a
// session that ended.
class SessionNotes {
 public:
  void note(const SeamlessEvent& event) {
    std::lock_guard lock(mu_);
    if (const auto* ended = std::get_if<se::Ended>(&event)) end_ = ended->end;
  }
  std::optional<ds::SessionEnd> end() {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  std::mutex mu_;
  std::optional<ds::SessionEnd> end_;
};

// How a session ended, as the retry rules tell them apart.
struct SessionOutcome {
  enum class Kind { ended, participant_lost, no_desktop, failed } kind = Kind::ended;
  std::string detail;  // the loss reason or the failure's text
};

SessionOutcome outcome_of(const base::Result<base::Result<void, ds::SessionError>, base::TaskError>& run,
                          const std::optional<ds::SessionEnd>& end) {
  using Kind = SessionOutcome::Kind;
  if (!run) return {Kind::failed, run.error().text()};
  if (!*run) {
    const ds::SessionError& e = run->error();
    if (e.kind == ds::SessionError::Kind::no_seamless_desktop) return {Kind::no_desktop, e.text()};
    return {Kind::failed, e.text()};
  }
  if (end && end->form == ds::SessionEnd::Form::reason) return {Kind::participant_lost, end->text};
  return {Kind::ended, {}};
}

// What the connection keeps across its attempts.
struct Kept {
  std::deque<HostEvent> pending;  // for the next session, in arrival order
  // The machine's forwarding settings as last handed in.
  bool ssh_agent = false;
  std::vector<ds::pfv1::ForwardSpec> forwards;

  void note(const ds::ForwardingSetting& setting) {
    if (const auto* agent = std::get_if<ds::forwarding_setting::SshAgent>(&setting)) {
      ssh_agent = agent->enabled;
    } else {
      forwards = std::get<ds::forwarding_setting::Forwards>(setting).specs;
    }
  }
};

// Waits out the delay, keeping what a later session needs: launch requests
// and privilege decisions wait for it, the forwarding settings are noted, and
// input and the like is meaningless without a session. False when the user
// left meanwhile.
base::Task<bool> wait_before_retry(std::chrono::milliseconds delay, base::Receiver<HostEvent>& host_events,
                                   Kept& kept) {
  return wait_out_delay(delay, host_events, [&kept](HostEvent& e) {
    if (std::holds_alternative<he::Leave>(e)) return true;
    if (auto* forwarding = std::get_if<he::Forwarding>(&e)) {
      kept.note(forwarding->setting);
    } else if (std::holds_alternative<he::LaunchApplication>(e) || std::holds_alternative<he::DecidePrivilege>(e)) {
      kept.pending.push_back(std::move(e));
    }
    return false;
  });
}

// Runs one joined session: reports it connected, gives it the saved
// settings and the held events, then passes the connection's host events on
// until it ends. Nothing when the connection was stopped meanwhile; the
// session was told to leave and has finished.
base::Task<std::optional<SessionOutcome>> run_joined_session(ConnectionSteps& steps, ds::Participant participant,
                                                             const std::string& session_id,
                                                             ConnectionChannels& channels,
                                                             const std::shared_ptr<Routes>& routes, Kept& kept) {
  auto [session_tx, session_rx] = base::unbounded<HostEvent>();
  (void)channels.events.send_now(ce::Connected{session_id, session_tx});
  auto notes = std::make_shared<SessionNotes>();
  auto sink = ds::make_event_sink([routes, notes](SeamlessEvent e) {
    notes->note(e);
    routes->route(std::move(e));
  });
  (void)session_tx.send_now(he::Forwarding{ds::forwarding_setting::SshAgent{kept.ssh_agent}});
  (void)session_tx.send_now(he::Forwarding{ds::forwarding_setting::Forwards{kept.forwards}});
  for (auto& e : kept.pending) (void)session_tx.send_now(std::move(e));
  kept.pending.clear();

  // A task of its own, so that waiting for host events never cancels it;
  // dropping the handle with this task stops it. Beside this one: each host
  // event (a key press) is handed over without waking another thread.
  auto session = base::spawn_beside(
      co_await boost::asio::this_coro::executor,
      steps.run_session(std::move(participant), channels.canvases, std::move(sink), std::move(session_rx)));
  for (;;) {
    auto r = co_await base::race(session.join(), queued(channels.host_events));
    if (r.index() == 0) co_return outcome_of(std::get<0>(r), notes->end());
    for (;;) {
      auto e = channels.host_events.try_recv();
      if (!e && e.error() == base::TryRecvError::empty) break;
      if (!e || std::holds_alternative<he::Leave>(*e)) {
        (void)session_tx.send_now(he::Leave{});
        (void)co_await session.join();
        co_return std::nullopt;
      }
      if (auto* forwarding = std::get_if<he::Forwarding>(&*e)) kept.note(forwarding->setting);
      (void)session_tx.send_now(std::move(*e));
    }
  }
}

}  // namespace

base::Task<void> run_desktop_connection(std::shared_ptr<ConnectionSteps> steps, ConnectionChannels channels) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto& clock = base::clock_of(executor);
  auto routes = std::make_shared<Routes>(channels.events, std::move(channels.event_loop));
  auto send = [&](ConnectionEvent e) { (void)channels.events.send_now(std::move(e)); };
  struct CloseRoutes {
    std::shared_ptr<Routes> routes;
    ~CloseRoutes() { routes->close(); }
  } close_routes{routes};

  std::uint32_t failures = 0;
  // Consecutive sessions that ended sooner than kSteadySession after their join.
  std::uint32_t interruptions = 0;
  Kept kept;

  for (;;) {
    send(ce::Connecting{});
    auto opened = co_await steps->open_session();
    if (!opened) {
      send(ce::Failed{controller::service_error_to_user_error(opened.error())});
      co_return;
    }
    const std::string session_id = std::move(*opened);
    std::chrono::milliseconds delay{};
    auto joined = co_await steps->join(session_id);
    if (!joined) {
      const ds::ParticipantError& error = joined.error();
      if (join_refused_by_service(error)) {
        send(ce::Failed{join_refusal_error(error)});
        co_return;
      }
      ++failures;
      base::log::info(kLogTarget, "joining the session failed", {{"error", error.text()}, {"failures", failures}});
      if (failures > kFailureLimit) {
        send(ce::Failed{UserError::with_error(kCannotConnect, error)});
        co_return;
      }
      delay = retry_delay(failures);
    } else {
      failures = 0;
      const auto connected_at = clock.now();
      auto ran = co_await run_joined_session(*steps, std::move(*joined), session_id, channels, routes, kept);
      if (!ran) {
        send(ce::Ended{});
        co_return;
      }
      SessionOutcome outcome = std::move(*ran);
      switch (outcome.kind) {
        case SessionOutcome::Kind::ended:
          send(ce::Ended{});
          co_return;
        case SessionOutcome::Kind::no_desktop:
          send(ce::Failed{UserError::with_str(kNoDesktop, "the session offers no desktop")});
          co_return;
        case SessionOutcome::Kind::participant_lost:
        case SessionOutcome::Kind::failed:
          break;
      }
      if (clock.now() - connected_at >= kSteadySession) interruptions = 0;
      ++interruptions;
      if (outcome.kind == SessionOutcome::Kind::participant_lost) {
        base::log::info(kLogTarget, "the participant was lost; joining again", {{"reason", outcome.detail}});
        // A loss after a steady session rejoins after 500 ms; losses right
        // after each join back off. Failures stay as the join left them.
        delay = retry_delay(interruptions - 1);
      } else {
        base::log::warn(kLogTarget, "the session failed", {{"error", outcome.detail}});
        failures = interruptions;
        if (failures > kFailureLimit) {
          send(ce::Failed{UserError::with_string(kInterruptedTooOften, outcome.detail)});
          co_return;
        }
        delay = retry_delay(failures);
      }
    }
    send(ce::Retrying{});
    if (!co_await wait_before_retry(delay, channels.host_events, kept)) {
      send(ce::Ended{});
      co_return;
    }
  }
}

}  // namespace app::connection
