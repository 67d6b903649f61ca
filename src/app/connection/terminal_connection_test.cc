/*
 * Plays the terminal task against scripted steps in virtual time and compares the events, join
 * times, commands and session closes it leaves with expected lists. A test describes successive
 * joins as `Attempt`s; `ScriptedSteps` takes one per join, holds it for the terminal that follows
 * and records what the task asked of it. `run` sets the time base, spawns the task, feeds it timed
 * input and returns the drained events. The path-loss test does that wiring by hand, because it
 * has to act on a live connection between two inputs. The steps belong to the test and must
 * outlive the task.
 */
#include "app/connection/terminal_connection.h"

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
#include "virtualdesktop/transport/testing/loopback.h"

namespace app::connection {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
namespace ds = desktop::session;
namespace se = desktop::session::session_event;
namespace te = controller::terminal_event;
namespace ti = controller::terminal_input;
namespace tc = desktop::session::terminal_command;

// A well-formed UUID, so that runs get past the machine id check and reach the steps.
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

using controller::testing::no_answer;
using controller::testing::rejected;

// One join as a test plays it: its failure, or a terminal that reports
// `events`, moves the output offset by `output` bytes and ends with
// `outcome` after `lasts` (or at the end of its commands, as closed).
struct Attempt {
  // When set, `join` returns it and no terminal starts, so the other fields have no effect.
  std::optional<ds::ParticipantError> join_failure;
  // Counted from the start of the terminal, not from the join or the start of the test.
  Ms lasts = 0ms;
  // Used only when `lasts` runs out; if the commands end first, the terminal reports `Closed`
  // whatever stands here.
  ds::TerminalOutcome outcome = ds::terminal_outcome::Ended{ds::terminal_end::Finished{}};
  // Sent in order as soon as the terminal starts, before it waits for time or commands.
  std::vector<ds::SessionEvent> events;
  std::uint64_t output = 0;
};

// The default stands for a join that got no answer from the service, which the task retries; its
// message is matched again in `FailuresCarryTheirCause`.
Attempt join_fails(ds::ParticipantError e = ds::ParticipantError::connection("no peer connection in time")) {
  Attempt a;
  a.join_failure = std::move(e);
  return a;
}
Attempt terminal(Ms lasts, ds::TerminalOutcome outcome) {
  Attempt a;
  a.lasts = lasts;
  a.outcome = std::move(outcome);
  return a;
}
// The participant goes away under a running terminal. Unlike `broken`, where attaching fails, this
// can be followed by the short 500 ms wait if the terminal had run long enough.
Attempt lost(Ms lasts) { return terminal(lasts, ds::terminal_outcome::Ended{ds::terminal_end::Lost{"peer gone"}}); }
Attempt broken(Ms lasts) {
  return terminal(lasts,
                  ds::terminal_outcome::AttachFailed{virtualdesktop::transport::ChannelError::connection_lost()});
}
// A day is longer than any input script here, so the end of the commands is what finishes this
// terminal. If the task failed to close it, the run would report a loss instead of `Closed`.
Attempt until_closed() { return lost(24h); }

// Flattens a command to a short string so that a whole terminal's input compares as one list. Only
// the telling field is kept: a resize to 100 by 30 becomes "resize 100", and a list of two
// forwards becomes "forwards 2".
std::string command_name(const ds::TerminalCommand& c) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, tc::Input>) return "input " + std::string(v.data.as_string_view());
        if constexpr (std::is_same_v<T, tc::Answers>) return "answer";
        if constexpr (std::is_same_v<T, tc::Resize>) return "resize " + std::to_string(v.size.columns);
        if constexpr (std::is_same_v<T, tc::Applied>) return "applied " + std::to_string(v.bytes);
        if constexpr (std::is_same_v<T, tc::PrivilegeDecision>) return "decide " + v.request_id;
        if constexpr (std::is_same_v<T, tc::Forwarding>) {
          if (auto* a = std::get_if<ds::forwarding_setting::SshAgent>(&v.setting)) {
            return a->enabled ? "agent on" : "agent off";
          }
          // `std::get` throws if the setting is neither of the two handled kinds, so a new kind
          // needs its own branch above.
          return "forwards " + std::to_string(std::get<ds::forwarding_setting::Forwards>(v.setting).specs.size());
        }
        // A command type without a branch shows up as a mismatch in the expected list.
        return "?";
      },
      c);
}

// Relies on the task calling `join` and then, if it succeeded, `run_terminal` before the next
// `join`, since a single slot carries the attempt between the two.
class ScriptedSteps final : public TerminalSteps {
 public:
  explicit ScriptedSteps(std::vector<Attempt> attempts) : attempts_(attempts.begin(), attempts.end()) {}

  // Must be set from the runtime's clock before the task is spawned; `joined_at` is measured
  // against it.
  base::Clock::time_point start;
  int created = 0;
  std::vector<std::string> closed;
  // Holds failed joins too, so its length is the number of joins tried.
  std::vector<Ms> joined_at;
  std::vector<std::uint64_t> offsets;                  // per terminal, at its start
  // A failed join adds no entry, so index 1 is the second terminal that ran, not the second join.
  std::vector<std::vector<std::string>> received;      // per terminal

  base::Task<desktop_service::ApiResult<std::string>> create_session() override {
    ++created;
    co_return std::string("s-1");
  }
  // What each joined participant carries; none unless a case gives one.
  std::shared_ptr<virtualdesktop::transport::Connection> connection;

  base::Task<base::Result<ds::Participant, ds::ParticipantError>> join(std::string) override {
    auto now = base::clock_of(co_await boost::asio::this_coro::executor).now();
    // Noted before the outcome is looked at, so that a failing join is timed as well.
    joined_at.push_back(std::chrono::duration_cast<Ms>(now - start));
    // The script needs an entry for every join the task makes: `front()` on an empty deque is
    // undefined behaviour.
    current_ = std::move(attempts_.front());
    attempts_.pop_front();
    if (current_.join_failure) co_return base::make_unexpected(*current_.join_failure);
    ds::Participant p;
    p.connection = connection;
    co_return p;
  }
  base::Task<ds::TerminalOutcome> run_terminal(ds::Participant, std::shared_ptr<std::uint64_t> offset,
                                               ds::SessionEventCallback events,
                                               base::Receiver<ds::TerminalCommand> commands) override {
    // Moved into this coroutine's own frame, which leaves the slot free for the next join.
    Attempt a = std::move(current_);
    // Read before this terminal's output is added. The counter is shared across joins, so after a
    // first terminal with 42 bytes the second one records 42.
    offsets.push_back(*offset);
    *offset += a.output;
    // The reference stays valid across the waits below only while no other terminal starts, since
    // another `emplace_back` may move the elements.
    auto& got = received.emplace_back();
    for (auto& e : a.events) (*events)(std::move(e));
    // Fixed once, outside the loop, so that arriving commands don't prolong the terminal.
    auto deadline = base::clock_of(co_await boost::asio::this_coro::executor).now() + a.lasts;
    for (;;) {
      // Index 0 is the deadline, index 1 a receiver with something to report. The race only waits
      // and takes no command itself. The receiver is passed as a parameter rather than captured,
      // because a coroutine lambda's captures die with the temporary closure.
      auto r = co_await base::race(base::sleep_until(deadline),
                                   [](base::Receiver<ds::TerminalCommand>& rx) -> base::Task<void> {
                                     co_await rx.ready();
                                   }(commands));
      // Returns without reading the queue again, so commands still waiting at the deadline are not
      // recorded.
      if (r.index() == 0) co_return a.outcome;
      // Takes everything that is ready before waiting again. An empty queue goes back to the race,
      // while a closed one ends the terminal as `Closed`.
      for (;;) {
        auto c = commands.try_recv();
        if (!c && c.error() == base::TryRecvError::closed) {
          co_return ds::terminal_outcome::Ended{ds::terminal_end::Closed{}};
        }
        if (!c) break;
        got.push_back(command_name(*c));
      }
    }
  }
  // Succeeds every time and keeps the id, so a test can tell both that the session was closed and
  // how often.
  base::Task<desktop_service::ApiResult<void>> close_session(std::string id) override {
    closed.push_back(std::move(id));
    co_return desktop_service::ApiResult<void>{};
  }

 private:
  std::deque<Attempt> attempts_;
  // Set by `join`, moved out by `run_terminal`.
  Attempt current_;
};

// The table follows the order of the alternatives in `TerminalEvent`: an event with index 3 reads
// as "Connecting". Adding or reordering alternatives means changing the table too, or names go
// wrong or the index runs past its end.
const char* name_of(const TerminalEvent& e) {
  static const char* names[] = {"Attached",    "Output", "Resized", "Connecting", "Connected", "Interrupted",
                                "Failed",      "Exited", "Closed",  "Prompt",     "Forwarding"};
  return names[e.index()];
}

// The events of one finished run, in the order the page would get them.
struct Run {
  std::vector<TerminalEvent> events;
  std::string names() const {
    std::string s;
    for (auto& e : events) s += (s.empty() ? "" : " ") + std::string(name_of(e));
    return s;
  }
  // Needs at least one event, and throws if the last is not `Failed`.
  const UserError& failure() const { return std::get<te::Failed>(events.back()).error; }
};

// Runs the task to its end; `input` is sent at its time, and the queue is
// closed after the last of it when `close` is set.
Run run(ScriptedSteps& steps, std::vector<std::pair<Ms, TerminalInput>> input = {}, bool close = false,
        std::string machine = std::string(kMachine)) {
  base::testing::TestRuntime rt;
  // Taken before the spawn, so that a join made at once is recorded at 0 ms.
  steps.start = rt.clock().now();
  auto [etx, erx] = base::unbounded<TerminalEvent>();
  auto [itx, irx] = base::unbounded<TerminalInput>();
  // The deleter does nothing: the steps live in the test's own frame, and their records are read
  // after the task has ended.
  auto steps_ptr = std::shared_ptr<TerminalSteps>(&steps, [](TerminalSteps*) {});
  auto h = rt.spawn(run_terminal_connection(steps_ptr, std::move(machine), {std::move(etx), std::move(irx)}));
  // Times must not decrease, as the clock is moved forward to each in turn.
  for (auto& [at, in] : input) {
    rt.advance_to(steps.start + at);
    itx.send_now(std::move(in));
  }
  // Replacing the only sender drops it, which ends the queue. Without `close` the queue stays
  // open, so the task has to end for a reason of its own.
  if (close) itx = {};
  rt.finish(h);
  EXPECT_TRUE(h.is_finished());
  Run r;
  r.events = base::testing::drain_closed(erx);
  return r;
}

ti::Input typed(std::string_view s) { return {base::Bytes::copy_from(s)}; }

// The join times spell out the waits. Failures in a row wait 1, 2, 4 and 8 s, giving joins at 0,
// 1, 3, 7 and 15 s, and the fifth failure is final. After a terminal lost at 60 s the wait is 500
// ms, and a failed join then waits 1 s: 60.5 s, 61.5 s. A terminal that starts at 3 s and breaks
// after 40 s is followed by a join at 44 s; without the fresh count the wait would be 4 s and the
// join at 47 s.
TEST(TerminalConnection, RetrySequences) {
  const std::string kCannotConnect = "无法连接该机器，请稍后重试。";
  const std::string kEnded = "会话已结束";
  struct Case {
    const char* name;
    std::vector<Attempt> attempts;
    std::string events;
    std::vector<Ms> joined_at;
    std::string text;  // of the final Failed or Exited
  } cases[] = {
      {"five joins without an answer of the service",
       {join_fails(), join_fails(no_answer()), join_fails(), join_fails(), join_fails()},
       "Connecting Interrupted Interrupted Interrupted Interrupted Failed",
       {0ms, 1s, 3s, 7s, 15s},
       kCannotConnect},
      {"a join into a session that is gone", {join_fails(rejected(404, "SESSION_NOT_FOUND"))}, "Connecting Exited",
       {0ms}, kEnded},
      {"a join into a closed session", {join_fails(rejected(409, "SESSION_CLOSED"))}, "Connecting Exited", {0ms},
       kEnded},
      {"a join the service refused otherwise", {join_fails(rejected(403))}, "Connecting Failed", {0ms},
       "当前账号无此权限。"},
      {"a join whose peer connections the machine never took",
       {join_fails(rejected(409, "PEER_CONNECTION_ABORTED"))}, "Connecting Failed", {0ms}, kCannotConnect},
      {"a participant lost after a steady terminal rejoins after 500 ms, and a failed join then waits 1 s",
       {lost(60s), join_fails(), terminal(5s, ds::terminal_outcome::NoTerminal{})},
       "Connecting Connected Interrupted Interrupted Connected Failed",
       {0ms, 60500ms, 61500ms},
       "该会话未提供终端。"},
      {"terminals that break right after each join back off and give up at the fifth",
       {broken(0ms), broken(0ms), broken(0ms), broken(0ms), broken(0ms)},
       "Connecting Connected Interrupted Connected Interrupted Connected Interrupted Connected Interrupted "
       "Connected Failed",
       {0ms, 1s, 3s, 7s, 15s},
       "连接多次中断，请稍后重试。"},
      {"a steady terminal between breaks starts the count anew",
       {broken(0ms), broken(0ms), broken(40s), terminal(0ms, ds::terminal_outcome::Refused{-3, "no pty"})},
       "Connecting Connected Interrupted Connected Interrupted Connected Interrupted Connected Failed",
       {0ms, 1s, 3s, 44s},
       "会话拒绝打开终端。"},
      {"a session the service ended", {terminal(5s, ds::terminal_outcome::Ended{ds::terminal_end::Finished{}})},
       "Connecting Connected Exited", {0ms}, kEnded},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSteps steps(c.attempts);
    auto r = run(steps);
    EXPECT_EQ(r.names(), c.events);
    // Exact equality covers both the number of joins and the waits between them.
    EXPECT_EQ(steps.joined_at, c.joined_at);
    EXPECT_TRUE(steps.closed.empty()) << "only a close closes the session";
    // Whichever final event came has its text checked; the name list above already fixes which one
    // it must be.
    if (auto* f = std::get_if<te::Failed>(&r.events.back())) EXPECT_EQ(f->error.text, c.text);
    if (auto* x = std::get_if<te::Exited>(&r.events.back())) EXPECT_EQ(x->text, c.text);
  }
}

// The script is empty because no join may happen. The page still sees `Connecting` first, and the
// reason goes into the report.
TEST(TerminalConnection, ABadMachineIdFailsWithoutAServiceCall) {
  ScriptedSteps steps({});
  auto r = run(steps, {}, false, "not-a-uuid");
  EXPECT_EQ(r.names(), "Connecting Failed");
  EXPECT_EQ(steps.created, 0);
  EXPECT_NE(r.failure().report.find("invalid machine id"), std::string::npos) << r.failure().report;
}

// The report keeps the underlying cause, which the user's text leaves out. Only the end is
// compared, so the wording in front of it may change.
TEST(TerminalConnection, FailuresCarryTheirCause) {
  ScriptedSteps refused({terminal(0ms, ds::terminal_outcome::Refused{-3, "no pty"})});
  EXPECT_TRUE(run(refused).failure().report.ends_with("-3 no pty"));
  ScriptedSteps joins({join_fails(), join_fails(), join_fails(), join_fails(), join_fails()});
  EXPECT_TRUE(run(joins).failure().report.ends_with("the connection did not come up: no peer connection in time"));
}

// The first terminal ends at 10 s and the second join fails, so the inputs at 10.1, 10.2 and 11 s
// find no terminal running. Keys and sizes from that gap are lost, while a setting is remembered.
TEST(TerminalConnection, InputReachesTheTerminalAndSettingsAndOffsetSurviveARejoin) {
  Attempt first = lost(10s);
  first.output = 42;
  ScriptedSteps steps({first, join_fails(), until_closed()});
  auto r = run(steps,
               {{1s, typed("ls\r")},
                {2s, ti::Resize{100, 30, 800, 600}},
                {3s, ti::Applied{7}},
                {4s, ti::PrivilegeDecision{"r-1", "", true}},
                {5s, ti::Settings{controller::SshAgentSetting{true}}},
                {10100ms, ti::Resize{90, 30, 720, 600}},  // no terminal to size: dropped
                {10200ms, typed("lost")},                 // likewise
                {11s, ti::Settings{controller::ForwardsSetting{{{}, {}}}}},  // kept for the next join
                {20s, typed("pwd\r")},
                {21s, ti::Close{}}});
  EXPECT_EQ(r.names(), "Connecting Connected Interrupted Interrupted Connected Closed");
  ASSERT_EQ(steps.received.size(), 2u);
  // A terminal is first given the current settings, here the defaults, and then the page's input
  // in order.
  EXPECT_EQ(steps.received[0], (std::vector<std::string>{"agent off", "forwards 0", "input ls\r", "resize 100",
                                                          "applied 7", "decide r-1", "agent on"}));
  // The agent setting from 5 s and the forwards from the gap are both sent again ahead of any
  // typing; the resize and the keys from the gap are absent.
  EXPECT_EQ(steps.received[1], (std::vector<std::string>{"agent on", "forwards 2", "input pwd\r"}));
  EXPECT_EQ(steps.offsets, (std::vector<std::uint64_t>{0, 42})) << "the next attach continues the stream";
  EXPECT_EQ(steps.closed, (std::vector<std::string>{"s-1"}));
}

// The path to the machine is lost while the terminal runs: the page shows
// the interruption at once, keys typed meanwhile are dropped (sizes and
// acknowledgements still go), and the page is told when a new path is back.
TEST(TerminalConnection, APathLostInterruptsThePageAndDropsTypingUntilItIsBack) {
  namespace transport = virtualdesktop::transport;
  namespace tt = virtualdesktop::transport::testing;
  base::testing::TestRuntime rt;
  auto ex = rt.executor();
  // Each side's events are relayed to the other, so both ends must exist before the relays and the
  // first link are set up.
  auto [client, client_events] = tt::make_connection(ex, transport::kParticipantRole);
  auto [agent, agent_events] = tt::make_connection(ex, transport::kAnsweringRole);
  auto client_relay = tt::relay_events(ex, std::move(client_events), agent);
  auto agent_relay = tt::relay_events(ex, std::move(agent_events), client);
  auto first = tt::LoopbackLink::connect(ex, client, agent, 1);
  ASSERT_TRUE(first);

  // One attempt only: the second `Connected` has to come from the restored path, not from a new
  // join.
  ScriptedSteps steps({until_closed()});
  // Set before the task starts, since `join` copies it into the participant it returns.
  steps.connection = client;
  steps.start = rt.clock().now();
  auto [etx, erx] = base::unbounded<TerminalEvent>();
  auto [itx, irx] = base::unbounded<TerminalInput>();
  auto steps_ptr = std::shared_ptr<TerminalSteps>(&steps, [](TerminalSteps*) {});
  auto h = rt.spawn(run_terminal_connection(steps_ptr, std::string(kMachine), {std::move(etx), std::move(irx)}));
  auto at = [&](Ms t) { rt.advance_to(steps.start + t); };
  at(1s);
  itx.send_now(typed("ls\r"));
  at(2s);
  // Names the first link by the number it was connected with; its replacement at 4 s takes 2.
  client->path_lost(1);
  at(3s);
  itx.send_now(typed("rm -rf build\r"));
  // Sent together with the dropped keys to show that only typing is held back during the gap.
  itx.send_now(ti::Applied{5});
  at(4s);
  auto second = tt::LoopbackLink::connect(ex, client, agent, 2);
  ASSERT_TRUE(second);
  at(5s);
  itx.send_now(typed("pwd\r"));
  at(6s);
  itx.send_now(ti::Close{});
  rt.finish(h);
  // `struct` is needed here: inside a test body the plain name finds the `Run` member function of
  // `testing::Test` first.
  struct Run r;
  r.events = base::testing::drain_closed(erx);
  EXPECT_EQ(r.names(), "Connecting Connected Interrupted Connected Closed");
  // A single terminal took all the input, so the interruption did not end it.
  ASSERT_EQ(steps.received.size(), 1u);
  EXPECT_EQ(steps.received[0],
            (std::vector<std::string>{"agent off", "forwards 0", "input ls\r", "applied 5", "input pwd\r"}));
}

// The second attempt should stay unused. It is there so that an unwanted join would be recorded
// and fail the comparison, rather than find the script empty.
TEST(TerminalConnection, ACloseDuringAWaitClosesTheSessionAndNeverJoinsAgain) {
  for (bool by_end : {false, true}) {
    SCOPED_TRACE(by_end ? "the input queue ended" : "Close");
    ScriptedSteps steps({lost(10s), until_closed()});
    std::vector<std::pair<Ms, TerminalInput>> input;
    if (!by_end) input.emplace_back(10200ms, ti::Close{});
    // `run` closes the queue right after the last input, so the `Applied` serves to bring the
    // clock to 10.2 s, inside the wait; without it the queue would end at the very start.
    auto r = by_end ? run(steps, {{10200ms, ti::Applied{1}}}, true) : run(steps, std::move(input));
    EXPECT_EQ(r.names(), "Connecting Connected Interrupted Closed");
    EXPECT_EQ(steps.joined_at, (std::vector<Ms>{0ms}));
    EXPECT_EQ(steps.closed, (std::vector<std::string>{"s-1"}));
  }
}

// Both the exit event and the terminal's own `Finished` end could finish the run, yet exactly one
// `Exited` is expected, and it comes last.
TEST(TerminalConnection, SessionEventsReachThePageAndAnExitIsTheLastWord) {
  ::marquen::norla::terminal::v1::TerminalExit exit;
  // Code 0 is what makes the final event a success.
  exit.set_exit_code(0);
  norla::proto::privilege::PromptReceived prompt;
  prompt.request.request_id = "r-1";
  prompt.request.command_line = "sudo true";
  Attempt a = terminal(1s, ds::terminal_outcome::Ended{ds::terminal_end::Finished{}});
  // The 3 comes back as `replay` and the closing `true` as `reset` in the page's event.
  a.events = {se::TerminalAttached{5, 3, se::TerminalGrid{80, 24}, true},
              se::TerminalOutput{base::Bytes::copy_from(std::string_view("hi"))},
              se::SshAgent{ds::ssh_agent_event::Ready{"/tmp/agent"}},
              se::Privilege{se::PrivilegePrompt{std::move(prompt), true}},
              se::TerminalExited{exit}};
  ScriptedSteps steps({std::move(a)});
  auto r = run(steps);
  // An assertion rather than an expectation, because the fixed indexes below, each read with
  // `std::get`, depend on this exact order.
  ASSERT_EQ(r.names(), "Connecting Connected Attached Output Forwarding Prompt Exited");
  const auto& attached = std::get<te::Attached>(r.events[2]);
  EXPECT_EQ(attached.replay, 3u);
  EXPECT_TRUE(attached.reset);
  ASSERT_TRUE(attached.size);
  EXPECT_EQ(attached.size->columns, 80u);
  const auto& agent = std::get<controller::forwarding_report::Agent>(std::get<te::Forwarding>(r.events[4]).report);
  EXPECT_EQ(agent.state.kind, controller::SessionAgentState::Kind::in_use);
  const auto& raised = std::get<controller::PromptRaised>(std::get<te::Prompt>(r.events[5]).prompt);
  EXPECT_EQ(raised.command_line, "sudo true");
  EXPECT_TRUE(raised.approve_allowed);
  const auto& exited = std::get<te::Exited>(r.events[6]);
  EXPECT_TRUE(exited.success) << exited.text;
}

}  // namespace
}  // namespace app::connection
