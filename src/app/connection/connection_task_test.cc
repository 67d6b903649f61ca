/*
 * Plays scripted attempts through run_desktop_connection in virtual time and checks which events
 * it reports, when it opens each attempt and which host events reach each session. ScriptedSteps
 * stands in for the service, the participant and the seamless session; run() starts the task,
 * feeds it timed host events, waits for its end and returns what it sent to the controller and to
 * the event loop. The routing tests at the end mostly call route_seamless_event directly and look
 * at which of its two outlets an event came out of, and with what content.
 */
#include "app/connection/connection_task.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <string>
#include <vector>

#include "app/controller/testing/service_errors.h"
#include "base/clock.h"
#include "base/race.h"
#include "base/testing/drain.h"
#include "base/testing/test_runtime.h"

namespace app::connection {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
namespace ds = desktop::session;
namespace se = desktop::session::seamless_event;
namespace he = desktop::session::host_event;
namespace ce = controller::connection_event;
namespace sr = controller::session_report;

using controller::testing::no_answer;
using controller::testing::rejected;

// One seamless session as a test plays it: the events it reports, how long
// it runs (or until it is told to leave), how it ends.
struct ScriptedSession {
  Ms lasts = 0ms;
  std::optional<ds::SessionEnd> end;  // the end notice, when it ends by itself
  // Success by default, and then the end notice decides: with a reason in it the task sees a lost
  // participant, otherwise a session that simply ended. An error here takes precedence over any
  // end notice.
  base::Result<void, ds::SessionError> result;
  // Reported as soon as the session starts, before it waits for anything.
  std::vector<SeamlessEvent> events;
};

// One attempt: the open step, then the join, then the session.
struct Attempt {
  // The steps look at the failures in this order, so a set open_failure leaves the other two
  // members unused, and a set join_failure leaves the session unused. With neither set, the
  // attempt joins and plays its session.
  std::optional<desktop_service::NorlaApiError> open_failure;
  std::optional<ds::ParticipantError> join_failure;
  ScriptedSession session;
};

// The default error is not an answer of the service, so the task tries again after it. Passing a
// rejected(...) error instead makes the join fail for good on the first attempt.
Attempt join_fails(ds::ParticipantError e = ds::ParticipantError::connection("no peer connection in time")) {
  return {std::nullopt, std::move(e), {}};
}
Attempt session(Ms lasts, std::optional<ds::SessionEnd> end, base::Result<void, ds::SessionError> result = {}) {
  return {std::nullopt, std::nullopt, {lasts, std::move(end), std::move(result), {}}};
}
Attempt open_fails(desktop_service::NorlaApiError e) { return {std::move(e), std::nullopt, {}}; }
// A day is far beyond the host events of these tests, so such a session ends only when it is told
// to leave.
Attempt until_left() { return session(24h, std::nullopt); }
// The task tells only no_seamless_desktop apart from the other error kinds, so handshake stands
// for every failure that is retried.
ds::SessionError failure(std::string text) { return {ds::SessionError::Kind::handshake, std::move(text)}; }
// The one session error that ends the connection at once instead of leading to another attempt.
Attempt without_desktop() {
  ds::SessionError none{ds::SessionError::Kind::no_seamless_desktop, {}};
  return session(0ms, std::nullopt, base::make_unexpected(std::move(none)));
}

// Plays the attempts in order and notes when each attempt opened the
// session (virtual time since the start) and what each session received.
class ScriptedSteps final : public ConnectionSteps {
 public:
  explicit ScriptedSteps(std::vector<Attempt> attempts) : attempts_(attempts.begin(), attempts.end()) {}

  // One entry per call of open_session, including those that fail, so its size is also the number
  // of attempts made.
  std::vector<Ms> opened_at;
  std::vector<std::vector<HostEvent>> received;  // per session
  // Outlives the session it was given to, so a test can report through it after the task has
  // ended.
  ds::SeamlessEventSink last_sink;
  // Has to be set before the task starts, as run() does; opened_at is measured from it.
  base::Clock::time_point start;

  // Takes the next attempt and makes it current for join and run_session. The script needs an
  // attempt for every open, since front() requires a non-empty deque: a list whose last session is
  // lost, for example, must be followed by something final such as open_fails(rejected(404)).
  base::Task<desktop_service::ApiResult<std::string>> open_session() override {
    auto now = base::clock_of(co_await boost::asio::this_coro::executor).now();
    opened_at.push_back(std::chrono::duration_cast<Ms>(now - start));
    current_ = std::move(attempts_.front());
    attempts_.pop_front();
    if (current_.open_failure) co_return base::make_unexpected(*current_.open_failure);
    // Numbered by opens, not by successful joins: a session joined on the third attempt is s-3
    // even when the first two joins failed.
    co_return std::string("s-") + std::to_string(opened_at.size());
  }
  base::Task<base::Result<ds::Participant, ds::ParticipantError>> join(std::string) override {
    if (current_.join_failure) co_return base::make_unexpected(*current_.join_failure);
    // An empty participant is enough, because run_session below ignores the one it is handed.
    co_return ds::Participant();
  }
  // Reports the scripted events, then records host events until the time is up or a Leave arrives.
  // Only the first way out sends the end notice and returns the scripted result.
  base::Task<base::Result<void, ds::SessionError>> run_session(ds::Participant, SharedCanvases,
                                                               ds::SeamlessEventSink sink,
                                                               base::Receiver<HostEvent> host_events) override {
    ScriptedSession s = std::move(current_.session);
    last_sink = sink;
    // A reference into a vector that grows with each session. It stays valid because the task
    // waits for one session to finish before it opens the next, so nothing is added while this one
    // still records.
    auto& got = received.emplace_back();
    for (auto& e : s.events) (*sink)(std::move(e));
    // A fixed point in time rather than a duration, so that host events, which restart the race
    // below, do not prolong the session.
    auto deadline = base::clock_of(co_await boost::asio::this_coro::executor).now() + s.lasts;
    for (;;) {
      // This branch only signals that something can be read and yields no value; the events are
      // taken by try_recv afterwards. An event therefore cannot get lost with the branch that
      // loses the race.
      auto r = co_await base::race(base::sleep_until(deadline),
                                   [](base::Receiver<HostEvent>& rx) -> base::Task<void> { co_await rx.ready(); }(
                                       host_events));
      if (r.index() == 0) break;
      // Several events may be queued by the time the task wakes, such as the two settings sent at
      // the start, so the queue is emptied before waiting again.
      while (auto e = host_events.try_recv()) {
        bool leave = std::holds_alternative<he::Leave>(*e);
        got.push_back(std::move(*e));
        // The Leave is recorded first, so tests find it as the last event received. No end notice
        // follows; the task asked for this end and reports Ended without looking at the outcome.
        if (leave) co_return base::Result<void, ds::SessionError>{};
      }
    }
    // The notice must come before the return: the task reads it as soon as the session has
    // finished, and a lost participant would otherwise pass for a session that ended normally.
    if (s.end) (*sink)(se::Ended{*s.end});
    co_return s.result;
  }

 private:
  std::deque<Attempt> attempts_;
  Attempt current_;
};

// Indexed by the variant's alternative, so the names must stand in the order in which
// ConnectionEvent lists its types, and a new alternative needs its name at the same position.
const char* name_of(const ConnectionEvent& e) {
  static const char* names[] = {"Connecting", "Connected", "Retrying", "Failed", "Ended", "Session"};
  return names[e.index()];
}

struct Run {
  std::vector<ConnectionEvent> events;
  // Shared with the callback given to the task, so events that arrive after run() has returned
  // still show up here.
  std::shared_ptr<std::vector<std::shared_ptr<SeamlessEvent>>> to_loop;
  std::string names() const {
    std::string s;
    for (auto& e : events) {
      if (!s.empty()) s += ' ';
      s += name_of(e);
    }
    return s;
  }
  // Valid only when the last event is a Failed; std::get throws for any other.
  const UserError& failure() const { return std::get<ce::Failed>(events.back()).error; }
};

// Runs the task to its end; `host` are sent on the host-event queue at their
// time, and the queue is closed after the last of them when `close` is set.
Run run(ScriptedSteps& steps, std::vector<std::pair<Ms, HostEvent>> host = {}, bool close = false) {
  base::testing::TestRuntime rt;
  steps.start = rt.clock().now();
  auto [etx, erx] = base::unbounded<ConnectionEvent>();
  auto [htx, hrx] = base::unbounded<HostEvent>();
  auto to_loop = std::make_shared<std::vector<std::shared_ptr<SeamlessEvent>>>();
  EventLoopCallback loop = [to_loop](std::shared_ptr<SeamlessEvent> e) { to_loop->push_back(std::move(e)); };
  // The steps belong to the test, so the deleter does nothing. This lets the test read opened_at
  // and received after the task has let go of its pointer.
  auto steps_ptr = std::shared_ptr<ConnectionSteps>(&steps, [](ConnectionSteps*) {});
  auto h = rt.spawn(run_desktop_connection(
      steps_ptr, ConnectionChannels{std::make_shared<ds::CanvasMap>(), loop, std::move(etx), std::move(hrx)}));
  for (auto& [at, e] : host) {
    // Time moves first and the event follows, so the entries of `host` must be in ascending order
    // of time.
    rt.advance_to(steps.start + at);
    htx.send_now(std::move(e));
  }
  // This is the queue's only sender, so dropping it closes the queue, which the task treats like a
  // Leave. Without `close` it lives until the end of this function, and the task never sees a
  // closed queue.
  if (close) htx = {};
  rt.finish(h);
  EXPECT_TRUE(h.is_finished());
  Run r;
  r.events = base::testing::drain_closed(erx);
  r.to_loop = to_loop;
  return r;
}

// The count is limited to 5 before the shift: 4 gives 500 << 4 = 8000 ms, 5 gives 16000 ms, cut to
// 15000, and 40 is handled just like 5.
TEST(RetryDelay, DoublesFromHalfASecondAndCapsAtFifteen) {
  const std::pair<std::uint32_t, Ms> table[] = {{0, 500ms}, {1, 1s},  {2, 2s},   {3, 4s},
                                                {4, 8s},    {5, 15s}, {6, 15s}, {40, 15s}};
  for (auto [f, d] : table) EXPECT_EQ(retry_delay(f), d) << f;
}

// Each opening time is the sum of all waits and session lengths before it. Join failures count
// from 1, so they wait 1, 2, 4 and 8 s and open at 0, 1, 3, 7 and 15 s; the fifth exceeds
// kFailureLimit and ends the connection without another wait.
TEST(ConnectionTask, RetrySequences) {
  const std::string kCannotConnect = "无法连接该机器，请稍后重试。";
  // Lost participants wait by one step less than failures and have no limit. Seven losses right
  // after the join wait 0.5, 1, 2, 4, 8, 15 and 15 s, which puts the eighth open at 45.5 s. After
  // a steady 60 s session the count restarts, so the wait is 500 ms each time: 60.5, 121 and 181.5
  // s.
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::string events;
    // Failed sessions carry their count over successful joins. In the row with a steady session
    // between failures, the third opens at 3 s and runs exactly 30 s, which already counts as
    // steady, so its own failure is the first again: 3 + 30 + 1 = 34 s.
    std::vector<Ms> opened_at;
    std::string text;  // of the final Failed; empty: the task ended
  } cases[] = {
      {"five join failures that are not service answers",
       {join_fails(), join_fails(no_answer()), join_fails(), join_fails(), join_fails()},
       "Connecting Retrying Connecting Retrying Connecting Retrying Connecting Retrying Connecting Failed",
       {0ms, 1s, 3s, 7s, 15s},
       kCannotConnect},
      {"a join whose peer connections the machine's end never took, after its own attempts",
       {join_fails(rejected(409, "PEER_CONNECTION_ABORTED"))},
       "Connecting Failed",
       {0ms},
       kCannotConnect},
      {"a join the service refused",
       {join_fails(rejected(403))},
       "Connecting Failed",
       {0ms},
       "当前账号无此权限。"},
      {"a join refused with another conflict", {join_fails(rejected(409, "SESSION_CLOSED"))}, "Connecting Failed",
       {0ms}, "会话已结束。"},
      {"an open the service refused",
       {open_fails(rejected(503, "MACHINE_OFFLINE"))},
       "Connecting Failed",
       {0ms},
       "机器不在线。"},
      {"a participant lost after steady sessions rejoins after half a second, as often as it happens",
       {session(60s, ds::SessionEnd::reason("peer gone")), session(60s, ds::SessionEnd::reason("peer gone")),
        session(60s, ds::SessionEnd::reason("peer gone")), open_fails(rejected(404))},
       "Connecting Connected Retrying Connecting Connected Retrying Connecting Connected Retrying Connecting Failed",
       {0ms, 60500ms, 121s, 181500ms},
       "目标内容不存在或无法访问。"},
      {"participants lost right after each join back off to fifteen seconds",
       {session(0ms, ds::SessionEnd::reason("x")), session(0ms, ds::SessionEnd::reason("x")),
        session(0ms, ds::SessionEnd::reason("x")), session(0ms, ds::SessionEnd::reason("x")),
        session(0ms, ds::SessionEnd::reason("x")), session(0ms, ds::SessionEnd::reason("x")),
        session(0ms, ds::SessionEnd::reason("x")), open_fails(rejected(404))},
       "Connecting Connected Retrying Connecting Connected Retrying Connecting Connected Retrying Connecting "
       "Connected Retrying Connecting Connected Retrying Connecting Connected Retrying Connecting Connected "
       "Retrying Connecting Failed",
       {0ms, 500ms, 1500ms, 3500ms, 7500ms, 15500ms, 30500ms, 45500ms},
       "目标内容不存在或无法访问。"},
      {"after a steady session fails, joins that fail wait 2, 4 and 8 s and the fourth gives up",
       {session(60s, std::nullopt, base::make_unexpected(failure("broken"))), join_fails(), join_fails(),
        join_fails(), join_fails()},
       "Connecting Connected Retrying Connecting Retrying Connecting Retrying Connecting Retrying Connecting Failed",
       {0ms, 61s, 63s, 67s, 75s},
       kCannotConnect},
      {"a successful join resets the join failures",
       {join_fails(), join_fails(), session(60s, ds::SessionEnd::reason("x")), join_fails(), open_fails(rejected(404))},
       "Connecting Retrying Connecting Retrying Connecting Connected Retrying Connecting Retrying Connecting Failed",
       {0ms, 1s, 3s, 63500ms, 64500ms},
       "目标内容不存在或无法访问。"},
      {"sessions that fail right after each join give up at the fifth",
       {session(0ms, std::nullopt, base::make_unexpected(failure("a"))),
        session(0ms, std::nullopt, base::make_unexpected(failure("b"))),
        session(0ms, std::nullopt, base::make_unexpected(failure("c"))),
        session(0ms, std::nullopt, base::make_unexpected(failure("d"))),
        session(0ms, std::nullopt, base::make_unexpected(failure("e")))},
       "Connecting Connected Retrying Connecting Connected Retrying Connecting Connected Retrying Connecting "
       "Connected Retrying Connecting Connected Failed",
       {0ms, 1s, 3s, 7s, 15s},
       "连接多次中断，请稍后重试。"},
      {"a steady session between failures starts the count anew",
       {session(0ms, std::nullopt, base::make_unexpected(failure("a"))),
        session(0ms, std::nullopt, base::make_unexpected(failure("b"))),
        session(30s, std::nullopt, base::make_unexpected(failure("c"))), open_fails(rejected(404))},
       "Connecting Connected Retrying Connecting Connected Retrying Connecting Connected Retrying Connecting Failed",
       {0ms, 1s, 3s, 34s},
       "目标内容不存在或无法访问。"},
      {"a session that ends", {session(5s, ds::SessionEnd::plain())}, "Connecting Connected Ended", {0ms}, ""},
      {"a session the machine closed", {session(5s, ds::SessionEnd::closed())}, "Connecting Connected Ended", {0ms},
       ""},
      {"a session without a desktop", {without_desktop()}, "Connecting Connected Failed",
       {0ms},
       "该会话未提供桌面。"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSteps steps(c.attempts);
    auto r = run(steps);
    EXPECT_EQ(r.names(), c.events);
    EXPECT_EQ(steps.opened_at, c.opened_at);
    // Rows without a text end in Ended, which has no error to compare.
    if (c.text.empty()) continue;
    ASSERT_TRUE(std::holds_alternative<ce::Failed>(r.events.back()));
    EXPECT_EQ(r.failure().text, c.text);
  }
}

TEST(ConnectionTask, FailuresCarryTheirCauseAndConnectedItsSession) {
  // Five failures are needed to get past the limit of four; the error of the last one is what the
  // report carries.
  ScriptedSteps joins({join_fails(), join_fails(), join_fails(), join_fails(), join_fails()});
  auto r = run(joins);
  EXPECT_TRUE(r.failure().report.ends_with("the connection did not come up: no peer connection in time"))
      << r.failure().report;

  // The texts differ so that the check shows which failure is reported: the fifth, not the first.
  ScriptedSteps sessions({session(0ms, std::nullopt, base::make_unexpected(failure("a"))),
                          session(0ms, std::nullopt, base::make_unexpected(failure("b"))),
                          session(0ms, std::nullopt, base::make_unexpected(failure("c"))),
                          session(0ms, std::nullopt, base::make_unexpected(failure("d"))),
                          session(0ms, std::nullopt, base::make_unexpected(failure("broken pipe")))});
  r = run(sessions);
  EXPECT_TRUE(r.failure().report.ends_with("broken pipe")) << r.failure().report;
  // The events run Connecting, Connected, Retrying, Connecting, Connected, so the first two
  // sessions are announced at positions 1 and 4.
  EXPECT_EQ(std::get<ce::Connected>(r.events[1]).session_id, "s-1");
  EXPECT_EQ(std::get<ce::Connected>(r.events[4]).session_id, "s-2");

  ScriptedSteps no_desktop({without_desktop()});
  r = run(no_desktop);
  EXPECT_TRUE(r.failure().report.ends_with("the session offers no desktop")) << r.failure().report;

  // A machine that took none of the join's peer connections cannot be
  // reached; the service's code and answer stay for support.
  ScriptedSteps aborted({join_fails(rejected(409, "PEER_CONNECTION_ABORTED"))});
  // One attempt is enough, since a service answer to the join is not retried.
  r = run(aborted);
  EXPECT_EQ(r.failure().code, "PEER_CONNECTION_ABORTED · 409");
  EXPECT_NE(r.failure().report.find("无法连接该机器，请稍后重试。\n"), std::string::npos) << r.failure().report;
  EXPECT_NE(r.failure().report.find("PEER_CONNECTION_ABORTED"), std::string::npos) << r.failure().report;
}

// Fills in only the listening endpoint, the one part of a forward that kinds() reads.
ds::forwarding_setting::Forwards forwards(std::vector<std::uint32_t> ports) {
  ds::forwarding_setting::Forwards out;
  for (auto port : ports) out.specs.emplace_back().listen_endpoint = ds::pfv1::Endpoint{"127.0.0.1", port};
  return out;
}

// Turns host events into short words so that order and content can be compared in one go. A kind
// without a branch here leaves no trace in the result.
std::vector<std::string> kinds(const std::vector<HostEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (auto* f = std::get_if<he::Forwarding>(&e)) {
      if (auto* a = std::get_if<ds::forwarding_setting::SshAgent>(&f->setting)) {
        out.push_back(a->enabled ? "agent on" : "agent off");
      } else {
        std::string ports;
        for (const auto& spec : std::get<ds::forwarding_setting::Forwards>(f->setting).specs) {
          ports += " " + std::to_string(spec.listen_endpoint->port);
        }
        // An empty list gives plain "forwards", which is what a session receives while no forwards
        // have been set.
        out.push_back("forwards" + ports);
      }
    }
    if (auto* l = std::get_if<he::LaunchApplication>(&e)) out.push_back("launch " + l->desktop_file_id);
    if (auto* d = std::get_if<he::DecidePrivilege>(&e)) out.push_back("decide " + d->request_id);
    if (std::holds_alternative<he::Input>(e)) out.push_back("input");
    if (std::holds_alternative<he::Leave>(e)) out.push_back("leave");
  }
  return out;
}

// The first session is lost at 10 s, and the 500 ms wait leads to the second attempt at 10.5 s.
// Its join fails, and the 1 s wait leads to the third attempt at 11.5 s. Host events between 10
// and 11.5 s therefore meet no session.
TEST(ConnectionTask, HostEventsWaitForTheNextSessionInOrderAfterTheSettings) {
  // A session lost after 10 s, a failed join (1 s wait), a session to the end.
  ScriptedSteps steps({session(10s, ds::SessionEnd::reason("lost")), join_fails(), until_left()});
  auto r = run(steps,
               {{1s, he::LaunchApplication{"first"}},     // passed to the running session
                {2s, he::Forwarding{ds::forwarding_setting::SshAgent{true}}},  // passed, and kept for later sessions
                {3s, he::Forwarding{forwards({8080})}},
                {10100ms, he::LaunchApplication{"a"}},    // during the 500 ms wait
                {10200ms, he::Input{}},                   // lost: no session
                {10300ms, he::DecidePrivilege{"r-1", "", true}},
                {11s, he::LaunchApplication{"b"}},        // during the 1 s wait after the failed join
                {11100ms, he::Forwarding{ds::forwarding_setting::SshAgent{false}}},
                {11150ms, he::Forwarding{forwards({8080, 9090})}},
                {11200ms, he::Forwarding{ds::forwarding_setting::SshAgent{true}}},
                {20s, he::Input{}},                       // reaches the third session
                {21s, he::Leave{}}});
  EXPECT_EQ(r.names(), "Connecting Connected Retrying Connecting Retrying Connecting Connected Ended");
  // Only joined sessions record anything, so the failed join in the middle has no entry.
  ASSERT_EQ(steps.received.size(), 2u);
  // Every session starts with both settings, here still the defaults, before any other host event.
  EXPECT_EQ(kinds(steps.received[0]),
            (std::vector<std::string>{"agent off", "forwards", "launch first", "agent on", "forwards 8080"}));
  // Settings changed during the waits arrive once, with their last value: the agent went off and
  // on again, and only "agent on" is left. Launches and decisions are all kept, in arrival order
  // across both waits, while the input at 10.2 s is gone.
  EXPECT_EQ(kinds(steps.received[1]), (std::vector<std::string>{"agent on", "forwards 8080 9090", "launch a",
                                                                "decide r-1", "launch b", "input", "leave"}));
}

// In the waiting cases the join fails at 0 s and the next attempt would be due at 1 s; the stop at
// 400 ms must end the task before that.
TEST(ConnectionTask, StopsEndTheTask) {
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::vector<std::pair<Ms, HostEvent>> host;
    bool close;
    std::string events;
    std::size_t opened;
  } cases[] = {
      {"a stop during the wait", {join_fails()}, {{400ms, he::Leave{}}}, false, "Connecting Retrying Ended", 1},
      {"a closed queue during the wait", {join_fails()}, {{400ms, he::Input{}}}, true, "Connecting Retrying Ended", 1},
      {"a stop while the session runs", {until_left()}, {{5s, he::Leave{}}}, false, "Connecting Connected Ended", 1},
      {"a closed queue while the session runs", {until_left()}, {{5s, he::Input{}}}, true,
       "Connecting Connected Ended", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSteps steps(c.attempts);
    auto r = run(steps, c.host, c.close);
    EXPECT_EQ(r.names(), c.events);
    // A second open would mean that the task went on to another attempt despite the stop.
    EXPECT_EQ(steps.opened_at.size(), c.opened);
    // A session is told to leave, once, whether asked to or left alone.
    for (auto& got : steps.received) EXPECT_EQ(kinds(got).back(), "leave");
  }
}

// Works without run(), because it has to take the sender out of the Connected event while the task
// is still running.
TEST(ConnectionTask, TheConnectedSenderReachesTheSession) {
  ScriptedSteps steps({until_left()});
  base::testing::TestRuntime rt;
  auto [etx, erx] = base::unbounded<ConnectionEvent>();
  auto [htx, hrx] = base::unbounded<HostEvent>();
  auto steps_ptr = std::shared_ptr<ConnectionSteps>(&steps, [](ConnectionSteps*) {});
  auto h = rt.spawn(run_desktop_connection(steps_ptr, ConnectionChannels{nullptr, {}, std::move(etx), std::move(hrx)}));
  rt.run_until_idle();
  (void)erx.try_recv();  // Connecting
  auto connected = erx.try_recv();
  ASSERT_TRUE(connected && std::holds_alternative<ce::Connected>(*connected));
  // This sender feeds the session's own queue, so the launch does not pass through the task.
  std::get<ce::Connected>(*connected).host_events.send_now(he::LaunchApplication{"direct"});
  rt.run_until_idle();
  htx.send_now(he::Leave{});
  rt.run_until_idle();
  ASSERT_TRUE(h.is_finished());
  // The settings come first because the task queued them before the test got hold of the sender.
  EXPECT_EQ(kinds(steps.received[0]), (std::vector<std::string>{"agent off", "forwards", "launch direct", "leave"}));
}

// ---- routing ----

ds::pv1::PrivilegeRequest pam_request() {
  ds::pv1::PrivilegeRequest r;
  r.request_id = "req-1";
  r.command_line = "sudo true";
  auto& pam = r.set_pam_authentication();
  pam.service = "sudo";
  pam.username = "alice";
  pam.remote_host = "10.0.0.2";
  pam.tty = "pts/1";
  // Seconds and nanoseconds become one count of milliseconds: 1700000000 s and 250000000 ns give
  // 1700000000250. The expiry has no nanoseconds and ends in 000.
  r.created_at.emplace().seconds = 1700000000;
  r.created_at->nanos = 250000000;
  r.expires_at.emplace().seconds = 1700000300;
  return r;
}

struct Routed {
  std::vector<ConnectionEvent> reports;
  std::vector<std::shared_ptr<SeamlessEvent>> to_loop;
};

Routed route(SeamlessEvent e) {
  auto [tx, rx] = base::unbounded<ConnectionEvent>();
  Routed r;
  // The callback is called within this call, not later, so it may refer to the local `r`, and both
  // outlets hold their final content when it returns.
  route_seamless_event(tx, [&](std::shared_ptr<SeamlessEvent> e) { r.to_loop.push_back(std::move(e)); }, std::move(e));
  while (auto v = rx.try_recv()) r.reports.push_back(std::move(*v));
  return r;
}

// For events that must reach the controller and nothing else. The at(0) throws when no report
// came, so the test fails there instead of reading past the end.
controller::SessionReport only_report(Routed r) {
  EXPECT_TRUE(r.to_loop.empty());
  EXPECT_EQ(r.reports.size(), 1u);
  return std::move(*std::get<ce::Session>(r.reports.at(0)).report);
}

TEST(RouteSeamlessEvent, WhereEachKindGoes) {
  // Nowhere is for a PortForward whose content yields no forwarding report, such as a terminal
  // resize: it is dropped rather than passed to the event loop.
  enum class To { controller, event_loop, nowhere };
  ds::wv1::Window window;
  window.window_id = 7;
  struct Case {
    const char* name;
    SeamlessEvent event;
    To to;
  } cases[] = {
      {"application list", se::Applications{{}}, To::controller},
      {"notification posted", se::NotificationPosted{}, To::controller},
      {"notification withdrawn", se::NotificationRemoved{3}, To::controller},
      {"privilege prompt", se::PrivilegeRequest{pam_request(), true}, To::controller},
      {"launch result", se::ApplicationLaunched{"app", ds::LaunchStarted{}}, To::controller},
      {"end notice", se::Ended{ds::SessionEnd::plain()}, To::event_loop},
      {"forwarding report", se::PortForward{{ds::session_event::ForwardsUnavailable{}}}, To::controller},
      {"forwarding event of no forwarding", se::PortForward{{ds::session_event::TerminalResized{80, 24}}},
       To::nowhere},
      {"session ready", se::SessionReady{false}, To::event_loop},
      {"window", se::Window{window}, To::event_loop},
      {"canvases", se::CanvasesChanged{{7}}, To::event_loop},
      {"tray", se::Tray{}, To::event_loop},
      {"clipboard access", se::ClipboardAccess{true, false}, To::event_loop},
      {"transfers", se::Transfers{}, To::event_loop},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes a copy, so the original is still there for the comparison of kinds below.
    auto r = route(c.event);
    EXPECT_EQ(r.reports.size(), c.to == To::controller ? 1u : 0u);
    EXPECT_EQ(r.to_loop.size(), c.to == To::event_loop ? 1u : 0u);
    if (c.to == To::event_loop) EXPECT_EQ(r.to_loop[0]->index(), c.event.index());
  }
}

TEST(RouteSeamlessEvent, ControllerReportsCarryTheEvent) {
  ds::av1::Application app;
  app.desktop_file_id = "org.example.Editor";
  {
    auto report = only_report(route(se::Applications{{app}}));
    auto& list = std::get<sr::ApplicationList>(report);
    ASSERT_EQ(list.applications.size(), 1u);
    EXPECT_EQ(list.applications[0].desktop_file_id, "org.example.Editor");
  }
  {
    ds::nv1::Notification n;
    n.notification_id = 9;
    auto report = only_report(route(se::NotificationPosted{n}));
    EXPECT_EQ(std::get<sr::NotificationPosted>(report).notification->notification_id, 9u);
  }
  EXPECT_EQ(std::get<sr::NotificationWithdrawn>(only_report(route(se::NotificationRemoved{12}))).id, 12u);

  {
    auto prompt = std::get<controller::PromptRaised>(
        std::get<controller::SessionPrompt>(only_report(route(se::PrivilegeRequest{pam_request(), true}))));
    EXPECT_EQ(prompt.request_id, "req-1");
    EXPECT_TRUE(prompt.approve_allowed);
    EXPECT_FALSE(prompt.keyring);
    EXPECT_EQ(prompt.command_line, "sudo true");
    EXPECT_EQ(prompt.pam_service, "sudo");
    EXPECT_EQ(prompt.username, "alice");
    EXPECT_EQ(prompt.remote_host, "10.0.0.2");
    EXPECT_EQ(prompt.tty, "pts/1");
    EXPECT_EQ(prompt.created_ms, 1700000000250);
    EXPECT_EQ(prompt.expires_ms, std::optional<std::int64_t>(1700000300000));
  }
  {
    // A keyring access, with times no clock can hold: taken as not given.
    ds::pv1::PrivilegeRequest keyring;
    keyring.request_id = "req-2";
    keyring.set_keyring_access().collection_label = "login";
    keyring.created_at.emplace().seconds = std::numeric_limits<std::int64_t>::max();
    keyring.expires_at.emplace().seconds = -1;
    auto prompt = std::get<controller::PromptRaised>(
        std::get<controller::SessionPrompt>(only_report(route(se::PrivilegeRequest{keyring, false}))));
    EXPECT_TRUE(prompt.keyring);
    EXPECT_FALSE(prompt.approve_allowed);
    // The largest 64-bit number of seconds does not fit into 64 bits as milliseconds, and -1 lies
    // before the epoch. A creation time not given reads 0, whereas an expiry not given is empty.
    EXPECT_EQ(prompt.created_ms, 0);
    EXPECT_EQ(prompt.expires_ms, std::nullopt);
  }

  virtualdesktop::rpc::RpcError busy;
  busy.code = virtualdesktop::rpc::RpcCode::Unavailable;
  struct Launch {
    ds::LaunchOutcome outcome;
    // Follows the order of the alternatives: started, not offered, then the error itself.
    // Reordering them changes these numbers.
    std::size_t result;  // index in LaunchResult::result
  } launches[] = {{ds::LaunchStarted{}, 0}, {ds::LaunchNotOffered{}, 1}, {ds::LaunchFailed{busy}, 2}};
  for (auto& l : launches) {
    auto result = std::get<controller::LaunchResult>(only_report(route(se::ApplicationLaunched{"app", l.outcome})));
    EXPECT_EQ(result.application_id, "app");
    EXPECT_EQ(result.result.index(), l.result);
  }
}

TEST(RouteSeamlessEvent, EventsOfASessionAfterTheTaskEndedGoNowhere) {
  ScriptedSession s{0ms, ds::SessionEnd::plain(), {}, {se::SessionReady{false}}};
  ScriptedSteps steps({{std::nullopt, std::nullopt, s}});
  auto r = run(steps);
  EXPECT_EQ(r.names(), "Connecting Connected Ended");
  // Both SessionReady and the end notice go to the event loop, and nothing else was reported.
  EXPECT_EQ(r.to_loop->size(), 2u);  // its state and its end
  // Work the session left running reports late: the relay has ended already.
  (*steps.last_sink)(se::SessionReady{false});
  (*steps.last_sink)(se::Applications{{}});
  // The task closes its routes when it ends, and closed routes drop whatever comes in. Were they
  // still open, the late SessionReady would make this 3.
  EXPECT_EQ(r.to_loop->size(), 2u);
}

}  // namespace
}  // namespace app::connection
