#include "app/connection/connection_task.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <deque>
#include <vector>

#include "base/clock.h"
#include "base/testing/test_runtime.h"

namespace app::connection {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

// Plays back scripted join results and session outcomes, and notes when
// each attempt opened the session (virtual time since the start).
class ScriptedSteps final : public ConnectionSteps {
 public:
  std::deque<base::Result<void, ServiceFailure>> joins;
  std::deque<SessionOutcome> sessions;
  std::optional<ServiceFailure> open_fails_at_attempt;  // with open_fail_index
  std::size_t open_fail_index = 0;
  std::vector<Ms> opened_at;
  std::vector<std::deque<HostCommand>> held;
  base::Clock::time_point start;

  base::Task<base::Result<std::string, ServiceFailure>> open_session() override {
    auto now = base::clock_of(co_await boost::asio::this_coro::executor).now();
    opened_at.push_back(std::chrono::duration_cast<Ms>(now - start));
    if (open_fails_at_attempt && opened_at.size() == open_fail_index) {
      co_return base::Result<std::string, ServiceFailure>(tl::unexpected(*open_fails_at_attempt));
    }
    co_return std::string("s-1");
  }
  base::Task<base::Result<void, ServiceFailure>> join(const std::string&) override {
    auto r = joins.front();
    joins.pop_front();
    co_return r;
  }
  base::Task<SessionOutcome> run_session(std::deque<HostCommand> h) override {
    held.push_back(std::move(h));
    auto o = sessions.front();
    sessions.pop_front();
    co_return o;
  }
  UserError service_error(const ServiceFailure& f) override {
    return UserError::with_str("service: " + f.message, f.message);
  }
};

base::Result<void, ServiceFailure> no_answer() {
  return tl::unexpected(ServiceFailure{std::nullopt, "no peer connection in time"});
}

struct Run {
  std::vector<ConnectionEvent> events;
  std::string names() const {
    std::string s;
    for (auto& e : events) {
      static const char* n[] = {"Connecting", "Connected", "Retrying", "Failed", "Ended"};
      s += n[e.value.index()];
      s += ' ';
    }
    return s;
  }
};

Run run(base::testing::TestRuntime& rt, ScriptedSteps& steps,
        std::vector<std::pair<Ms, HostCommand>> commands = {}) {
  steps.start = rt.clock().now();
  auto [etx, erx] = base::unbounded<ConnectionEvent>();
  auto [ctx, crx] = base::unbounded<HostCommand>();
  auto h = rt.spawn(run_desktop_connection(steps, std::move(etx), crx));
  for (auto& [at, cmd] : commands) {
    rt.advance_to(steps.start + at);
    ctx.send_now(cmd);
  }
  while (!h.is_finished()) {
    rt.run_until_idle();
    auto next = rt.clock().next_deadline();
    if (!next) break;
    rt.advance_to(*next);
  }
  rt.run_until_idle();
  EXPECT_TRUE(h.is_finished());
  Run r;
  while (auto e = erx.try_recv()) r.events.push_back(std::move(*e));
  return r;
}

TEST(RetryDelay, DoublesFromHalfASecondAndCapsAtFifteen) {
  const std::pair<std::uint32_t, Ms> table[] = {{0, 500ms}, {1, 1s},  {2, 2s},   {3, 4s},
                                                {4, 8s},    {5, 15s}, {6, 15s}, {40, 15s}};
  for (auto [f, d] : table) EXPECT_EQ(retry_delay(f), d) << f;
}

TEST(ConnectionTask, FiveJoinFailuresWaitOneTwoFourEightThenGiveUp) {
  base::testing::TestRuntime rt;
  ScriptedSteps steps;
  for (int i = 0; i < 5; ++i) steps.joins.push_back(no_answer());
  auto r = run(rt, steps);
  EXPECT_EQ(r.names(),
            "Connecting Retrying Connecting Retrying Connecting Retrying Connecting Retrying "
            "Connecting Failed ");
  EXPECT_EQ(steps.opened_at, (std::vector<Ms>{0ms, 1s, 3s, 7s, 15s}));
  auto& failed = std::get<ConnectionEvent::Failed>(r.events.back().value);
  EXPECT_EQ(failed.error.text, "无法连接该机器，请稍后重试。");
  EXPECT_NE(failed.error.report.find("no peer connection in time"), std::string::npos);
}

TEST(ConnectionTask, AServiceAnswerToTheJoinIsFinal) {
  base::testing::TestRuntime rt;
  ScriptedSteps steps;
  steps.joins.push_back(tl::unexpected(ServiceFailure{403, "forbidden"}));
  auto r = run(rt, steps);
  EXPECT_EQ(r.names(), "Connecting Failed ");
  EXPECT_EQ(std::get<ConnectionEvent::Failed>(r.events.back().value).error.text,
            "service: forbidden");
}

TEST(ConnectionTask, ALostParticipantIsJoinedAgainAfterHalfASecond) {
  base::testing::TestRuntime rt;
  ScriptedSteps steps;
  for (int i = 0; i < 3; ++i) {
    steps.joins.push_back({});
    steps.sessions.push_back({SessionOutcome::Kind::participant_lost, "peer gone"});
  }
  // The fourth opening is refused by the service: that ends the task.
  steps.open_fails_at_attempt = ServiceFailure{404, "no such machine"};
  steps.open_fail_index = 4;
  auto r = run(rt, steps);
  EXPECT_EQ(r.names(),
            "Connecting Connected Retrying Connecting Connected Retrying Connecting Connected "
            "Retrying Connecting Failed ");
  EXPECT_EQ(steps.opened_at, (std::vector<Ms>{0ms, 500ms, 1000ms, 1500ms}));
}

TEST(ConnectionTask, ASessionFailureWaitsOneSecondAndASuccessfulJoinResets) {
  base::testing::TestRuntime rt;
  ScriptedSteps steps;
  steps.joins = {{}, no_answer(), {}, no_answer()};
  steps.sessions = {{SessionOutcome::Kind::failed, "broken"}, {SessionOutcome::Kind::failed, "x"}};
  steps.open_fails_at_attempt = ServiceFailure{500, "down"};
  steps.open_fail_index = 5;
  auto r = run(rt, steps);
  // 1 s after the session failure, 2 s after the failed join, 1 s after the
  // second session failure (the join between reset the count), then 2 s.
  EXPECT_EQ(steps.opened_at, (std::vector<Ms>{0ms, 1s, 3s, 4s, 6s}));
  EXPECT_TRUE(std::holds_alternative<ConnectionEvent::Failed>(r.events.back().value));
}

TEST(ConnectionTask, EndsOfTheSession) {
  struct Case {
    SessionOutcome outcome;
    const char* names;
    const char* text;
  } cases[] = {
      {{SessionOutcome::Kind::ended, ""}, "Connecting Connected Ended ", nullptr},
      {{SessionOutcome::Kind::no_desktop, ""}, "Connecting Connected Failed ", "该会话未提供桌面。"},
  };
  for (auto& c : cases) {
    base::testing::TestRuntime rt;
    ScriptedSteps steps;
    steps.joins.push_back({});
    steps.sessions.push_back(c.outcome);
    auto r = run(rt, steps);
    EXPECT_EQ(r.names(), c.names);
    if (c.text) {
      EXPECT_EQ(std::get<ConnectionEvent::Failed>(r.events.back().value).error.text, c.text);
    }
  }
}

TEST(ConnectionTask, CommandsDuringTheWaitAreKeptInOrderAndInputIsDropped) {
  base::testing::TestRuntime rt;
  ScriptedSteps steps;
  steps.joins = {no_answer(), {}};
  steps.sessions = {{SessionOutcome::Kind::ended, ""}};
  auto r = run(rt, steps,
               {{100ms, {HostCommand::Kind::deliver, "launch"}},
                {200ms, {HostCommand::Kind::input, "key"}},
                {300ms, {HostCommand::Kind::deliver, "approve"}}});
  ASSERT_EQ(steps.held.size(), 1u);
  ASSERT_EQ(steps.held[0].size(), 2u);
  EXPECT_EQ(steps.held[0][0].payload, "launch");
  EXPECT_EQ(steps.held[0][1].payload, "approve");
  EXPECT_EQ(r.names(), "Connecting Retrying Connecting Connected Ended ");
}

TEST(ConnectionTask, StopDuringTheWaitEndsWithoutAnotherAttempt) {
  base::testing::TestRuntime rt;
  ScriptedSteps steps;
  steps.joins = {no_answer()};
  auto r = run(rt, steps, {{400ms, {HostCommand::Kind::stop, ""}}});
  EXPECT_EQ(r.names(), "Connecting Retrying Ended ");
  EXPECT_EQ(steps.opened_at.size(), 1u);
}

}  // namespace
}  // namespace app::connection
