// Two Signalings of one process, one in each role, over real native peer
// connections on loopback (run in a private network namespace). The test
// plays the service: it relays the signals and issues the PeerAuthorizations.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/link/testing/carry_frame.h"
#include "virtualdesktop/peer/link/testing/signaling_pair.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/testing/peer_pair.h"
#include "virtualdesktop/peer/testing/stack_fixture.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using testing::Grant;
using transport::ConnectionEvent;

constexpr std::uint64_t kParticipant = 7;
constexpr std::string_view kSessionType = "marquen.norla.session.v1";
constexpr auto kLimit = 20s;

class NativeSignalingTest : public testing::NativeStackTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(NativeStackTest::SetUp());
    executor_ = runtime_.executor();
    service_ = std::make_shared<testing::TestService>(base::shared_clock_of(executor_));
    pair_.emplace(executor_, service_, testing::SignalingPairSetup{stack_, stack_, kParticipant});
  }
  void TearDown() override {
    if (HasFailure()) logs_.dump();
    pair_->close();
    runtime_.shutdown(2s);
    pair_.reset();
    NativeStackTest::TearDown();
  }

  // Makes the participant's offer, has the agent answer it through the
  // service, and starts both PeerConnections.
  void connect(testing::ServicePlay play = {}) {
    auto connected = run(pair_->connect(std::move(play)));
    ASSERT_TRUE(connected) << connected.error();
  }

  bool established(testing::SignalingEnd& end, std::chrono::seconds limit = kLimit) {
    auto r = run(base::timeout(limit, end.connection->wait_established()));
    return r && *r;
  }

  // One frame over a channel that `from` opens and `to` accepts.
  std::optional<base::Bytes> exchange(testing::SignalingEnd& from, testing::SignalingEnd& to) {
    const std::uint8_t frame[3] = {2, 'h', 'i'};
    auto r = run(base::timeout(kLimit, testing::carry_frame(from.connection, to.events, std::string(kSessionType),
                                                            base::Bytes::copy_from(std::span<const std::uint8_t>(frame)))));
    return r ? *r : std::nullopt;
  }

  base::testing::LogCapture logs_;
  base::Executor executor_;
  std::shared_ptr<testing::TestService> service_;
  std::optional<testing::SignalingPair> pair_;
};

TEST_F(NativeSignalingTest, GreetedPeersCarryChannelsAndRenewalsAndCloseCleanly) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(established(pair_->participant));
  ASSERT_TRUE(established(pair_->agent));
  const auto hi = base::Bytes::copy_from("hi");
  EXPECT_EQ(exchange(pair_->participant, pair_->agent), hi);
  EXPECT_EQ(exchange(pair_->agent, pair_->participant), hi);

  // A renewal from the service reaches the agent over the link itself.
  // A later lease within the same participant authorization's life.
  const auto renewed = pair_->renew(21s);
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_TRUE(eventually([&] {
    auto current = pair_->agent.signaling->hand_over_authorization();
    return current.size() == 1 && current[0] == *renewed;
  }));
  EXPECT_EQ(exchange(pair_->participant, pair_->agent), hi);

  pair_->participant.signaling->close();
  EXPECT_TRUE(eventually([&] { return pair_->participant.signaling->peer_connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return pair_->agent.signaling->peer_connection_count() == 0; }, 40s));
  EXPECT_EQ(logs_.count("PeerConnection failed", "not authorized: fingerprint"), 0u);
}

TEST_F(NativeSignalingTest, AuthorizationNamingAnotherAgentCertificateEndsThePeerConnection) {
  testing::ServicePlay play;
  play.adjust_grant = [](Grant& g) { g.agent_fingerprint[0] ^= 1; };
  ASSERT_NO_FATAL_FAILURE(connect(std::move(play)));
  EXPECT_TRUE(eventually([&] { return pair_->participant.signaling->peer_connection_count() == 0; }));
  EXPECT_EQ(logs_.count("PeerConnection failed", "not authorized: fingerprint"), 2u);  // both ends check
  EXPECT_FALSE(established(pair_->participant, 1s));
}

// The participant is given an answer and an authorization that agree on a
// certificate the agent does not have, while the agent holds an authorization
// for its real one: every check of the signaling passes on both ends, and the
// DTLS handshake is what keeps the lanes shut. (Had the lanes opened, the two
// authorizations' digests would fail the Hellos instead.)
TEST_F(NativeSignalingTest, DtlsRefusesAnAgentWithoutTheAuthorizedCertificate) {
  testing::ServicePlay play;
  play.rewrite_answer = [](std::string sdp) { return testing::with_wrong_fingerprint(std::move(sdp)); };
  play.agent_authorized_as_answered = true;
  ASSERT_NO_FATAL_FAILURE(connect(std::move(play)));
  EXPECT_TRUE(eventually([&] { return pair_->participant.signaling->peer_connection_count() == 0; }));
  EXPECT_FALSE(established(pair_->participant, 1s));
  EXPECT_EQ(logs_.count("PeerConnection failed", "not authorized: fingerprint"), 0u);
  // The stack failed the connection: the handshake, not a check of ours.
  EXPECT_GE(logs_.count("PeerConnection failed", "peer connection failed"), 1u);
  EXPECT_EQ(logs_.count("PeerConnection failed",
                         "not authorized: hello scope: authorization_sha256 is not the SHA-256 of the "
                         "PeerConnection's first PeerAuthorization bytes"),
            0u);
}

}  // namespace
}  // namespace virtualdesktop::peer
