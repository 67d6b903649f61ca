/*
 * Runs run_migration_step on a simulated clock with a scripted service and a loopback connection.
 * The fixture's relay() sends one step and returns when it is done; the tests then compare the
 * calls, the time passed, the log, the end reason and whether the connection is still open.
 */
#include "desktop/session/participant/migration_relay.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/participant/testing/scripted_api.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
using testing::network_error;
using testing::service_error;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
using Kind = transport::ContinuityStepKind;

struct RelayFixture {
  TestRuntime rt;
  std::shared_ptr<testing::ScriptedParticipantApi> api = std::make_shared<testing::ScriptedParticipantApi>();
  ParticipantContext context;
  std::optional<base::Receiver<transport::ConnectionEvent>> events;
  base::testing::LogCapture logs{base::log::Level::info};

  // The context gets a real connection and end reason sender, so a test can observe a participant
  // being ended instead of just a call being made.
  RelayFixture() {
    auto [connection, ev] = tt::make_connection(rt.executor(), transport::kParticipantRole, 5);
    events.emplace(std::move(ev));
    context.api = api;
    context.session_id = "s1";
    context.participant_id = 5;
    context.connection = connection;
    context.end_reason = std::make_shared<EndReasonSender>();
  }

  void relay(Kind kind, transport::tv1::Checkpoint checkpoint = {}) {
    rt.run(run_migration_step(context, transport::ContinuityStep{kind, std::move(checkpoint)}));
  }
};

// Empty calls and an empty log show that such steps are dropped silently, not treated as failures.
TEST(MigrationRelay, StepsOfTheAgentAreNotRelayed) {
  RelayFixture f;
  f.relay(Kind::prepared);
  f.relay(Kind::committed);
  EXPECT_TRUE(f.api->calls().empty());
  EXPECT_TRUE(f.logs.lines().empty());
}

TEST(MigrationRelay, AnUnavailableSessionIsAskedThirtyTimes) {
  RelayFixture f;
  f.api->on_commit = [] { return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE")); };
  const auto start = f.rt.clock().now();
  f.relay(Kind::commit);
  EXPECT_EQ(f.api->count("commit s1/5 {\"checkpoint\":\"\"}"), 30u);
  // Thirty calls with a one-second pause between them make 29 pauses; there is none after the last
  // call.
  EXPECT_EQ(f.rt.clock().now() - start, std::chrono::seconds(29));
  const auto failed = f.logs.with_message("the migration step failed");
  // The retries themselves do not log this message; it appears once, when the relay gives up.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].ends_with("prepare=false")) << failed[0];
  // Running out of attempts does not mean that the session is gone, so no end is recorded and the
  // connection stays open.
  EXPECT_EQ(f.context.end_reason->current(), std::nullopt);
  EXPECT_FALSE(f.context.connection->is_closed());
}

TEST(MigrationRelay, TheServicesRetryDelayPacesTheAttempts) {
  RelayFixture f;
  int calls = 0;
  f.api->on_prepare = [&]() -> ApiResult<norla::v1::MigrationStep> {
    // The 5 s named here take the place of the usual second. The next call fails with a network
    // error, which ends the relay at once, so the total is exactly 5 s.
    if (++calls == 1) return base::make_unexpected(service_error(503, "SESSION_UNAVAILABLE", std::chrono::seconds(5)));
    return base::make_unexpected(network_error());
  };
  const auto start = f.rt.clock().now();
  f.relay(Kind::prepare, transport::tv1::Checkpoint{.epoch = 3});
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(f.rt.clock().now() - start, std::chrono::seconds(5));
  // A network failure is not retried and leaves the participant be.
  const auto failed = f.logs.with_message("the migration step failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].ends_with("prepare=true")) << failed[0];
  EXPECT_FALSE(f.context.connection->is_closed());
}

// The service's verdict is final: one call, no retry, then the error's text becomes the end reason
// and the connection is closed.
TEST(MigrationRelay, AGoneParticipantEndsIt) {
  RelayFixture f;
  const auto gone = service_error(404, "PARTICIPANT_NOT_FOUND");
  f.api->on_prepare = [&]() -> ApiResult<norla::v1::MigrationStep> { return base::make_unexpected(gone); };
  f.relay(Kind::prepare);
  EXPECT_EQ(f.api->count("prepare"), 1u);
  EXPECT_EQ(f.context.end_reason->current(), EndReason(ParticipantEnd{gone.text()}));
  EXPECT_TRUE(f.context.connection->is_closed());
}

// The call itself succeeds, so the fault is found only on decoding. The log must hold just the one
// warning.
TEST(MigrationRelay, AnAnswerThatIsNoCheckpointReachesNothing) {
  RelayFixture f;
  f.api->on_prepare = []() -> ApiResult<norla::v1::MigrationStep> {
    return norla::v1::MigrationStep{base::Bytes::copy_from(std::string_view("\xff\xff"))};
  };
  f.relay(Kind::prepare);
  EXPECT_EQ(f.logs.lines(), std::vector<std::string>{"WARN desktop_session::participant the session's migration step is malformed"});
  EXPECT_FALSE(f.context.connection->is_closed());
}

}  // namespace
}  // namespace desktop::session
