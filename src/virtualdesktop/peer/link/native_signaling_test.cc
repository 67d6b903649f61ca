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

struct End {
  std::shared_ptr<transport::Connection> connection;
  base::Receiver<ConnectionEvent> events;
  std::shared_ptr<Signaling> signaling;
};

// What the test's service does with the agent's answer before the
// participant sees it, and which fingerprints it authorizes.
struct ServicePlay {
  std::function<std::string(std::string)> rewrite_answer = [](std::string s) { return s; };
  std::function<void(Grant&)> adjust_grant = [](Grant&) {};
  // The agent's own PeerAuthorization names the certificate of its real
  // answer, so that only the participant believes the rewritten one.
  bool agent_authorized_as_answered = false;
};

class NativeSignalingTest : public testing::NativeStackTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(NativeStackTest::SetUp());
    executor_ = runtime_.executor();
    service_ = std::make_unique<testing::TestService>(base::shared_clock_of(executor_));
  }
  void TearDown() override {
    if (HasFailure()) logs_.dump();
    for (auto* e : {&participant_, &agent_}) {
      if (e->signaling) e->signaling->close();
    }
    relays_.clear();
    runtime_.shutdown(2s);
    participant_ = {};
    agent_ = {};
    NativeStackTest::TearDown();
  }

  End make(SignalingRole role, base::Receiver<Signal>& outgoing) {
    const bool p = role == SignalingRole::participant;
    std::array<std::uint8_t, 16> instance;
    instance.fill(p ? 0x31 : 0x32);
    auto [connection, events] = transport::Connection::create(
        executor_, transport::ConnectionSettings{transport::SessionChannelTypes::shared(), kParticipant,
                                                 base::Bytes::copy_from(std::span<const std::uint8_t>(instance)),
                                                 p ? transport::kParticipantRole : transport::kAnsweringRole});
    SignalingSettings settings{std::string(testing::kMachine),
                               std::string(testing::kSession),
                               service_->trust(),
                               p ? ParticipantSigner::generate() : agent_key_,
                               p ? std::nullopt : std::optional(NativePeerConnector(stack_)),
                               instance,
                               role,
                               p ? std::optional(agent_key_->public_key()) : std::nullopt};
    auto created = Signaling::create(executor_, std::move(settings), connection, digest_);
    outgoing = std::move(created.outgoing);
    return End{std::move(connection), std::move(events), std::move(created.signaling)};
  }

  Grant grant_for(const std::string& offer, const std::string& answer) const {
    Grant g{kParticipant, id_, sdp_fingerprint(offer).value(), sdp_fingerprint(answer).value(), digest_};
    return g;
  }

  // The service's part, both ways, until the Signalings are gone.
  static base::Task<void> relay_to_agent(base::Receiver<Signal> from, std::weak_ptr<Signaling> to) {
    while (auto s = co_await from.recv()) {
      auto target = to.lock();
      if (!target) co_return;
      // The offer reached the service with the PeerConnection's creation;
      // the participant's outgoing signals carry only candidates and ends.
      if (std::holds_alternative<SignalBody::Description>(s->body->kind)) continue;
      (void)target->handle_signal(std::move(*s));
    }
  }
  static base::Task<void> relay_to_participant(base::Receiver<Signal> from, std::weak_ptr<Signaling> to,
                                               std::weak_ptr<Signaling> agent, std::string offer,
                                               const testing::TestService* service, ServicePlay play,
                                               Grant base_grant) {
    while (auto s = co_await from.recv()) {
      auto target = to.lock();
      if (!target) co_return;
      if (auto* d = std::get_if<SignalBody::Description>(&s->body->kind)) {
        const std::string d_sdp = d->sdp;
        const std::string answer = play.rewrite_answer(d->sdp);
        Grant g = base_grant;
        g.participant_fingerprint = sdp_fingerprint(offer).value();
        g.agent_fingerprint = sdp_fingerprint(answer).value();
        play.adjust_grant(g);
        d->sdp = answer;
        const auto id = peer_connection_id_from(s->peer_connection_id).value();
        (void)target->handle_signal(std::move(*s));
        const auto authorization = service->grant(g);
        (void)target->handle_signal(testing::authorization_signal(id, kParticipant, authorization));
        // One signed authorization for both ends, unless the play wants them
        // apart: each end's Hellos carry the digest of its bytes, and a second
        // signing a second later would carry other times.
        auto agent_authorization = authorization;
        if (play.agent_authorized_as_answered) {
          Grant agent_grant = g;
          agent_grant.agent_fingerprint = sdp_fingerprint(d_sdp).value();
          agent_authorization = service->grant(agent_grant);
        }
        if (auto a = agent.lock()) {
          (void)a->handle_signal(testing::authorization_signal(id, kParticipant, std::move(agent_authorization)));
        }
        continue;
      }
      (void)target->handle_signal(std::move(*s));
    }
  }

  // Makes the participant's offer, has the agent answer it through the
  // service, and starts both PeerConnections.
  void connect(ServicePlay play = {}) {
    base::Receiver<Signal> participant_out, agent_out;
    participant_ = make(SignalingRole::participant, participant_out);
    agent_ = make(SignalingRole::agent, agent_out);

    NativePeerConnector connector(stack_);
    auto parts = connector.create(executor_, true, RtcConfiguration{});
    ASSERT_TRUE(parts) << parts.error().text;
    PendingOffer pending;
    pending.peer_connection = std::move(*parts);
    auto offer = run(base::timeout(15s, watch_peer_connection(pending.peer_connection->events, pending.events)));
    ASSERT_TRUE(offer && *offer);
    pending.sdp = **offer;
    offer_ = pending.sdp;

    Grant base_grant{kParticipant, id_, {}, {}, digest_, 20s, 300s};
    relays_.push_back(runtime_.spawn(relay_to_participant(std::move(agent_out), participant_.signaling,
                                                          agent_.signaling, offer_, service_.get(), std::move(play),
                                                          base_grant)));
    relays_.push_back(runtime_.spawn(relay_to_agent(std::move(participant_out), agent_.signaling)));
    ASSERT_TRUE(agent_.signaling->handle_signal(
        Signal{peer_connection_id_bytes(id_), kParticipant, RtcConfiguration{},
               SignalBody{SignalBody::Description{offer_, DescriptionType::offer}}}));
    ASSERT_TRUE(participant_.signaling->start_peer_connection_from_offer(id_, pending));
  }

  bool established(End& end, std::chrono::seconds limit = kLimit) {
    auto r = run(base::timeout(limit, end.connection->wait_established()));
    return r && *r;
  }

  // One frame over a channel that `from` opens and `to` accepts.
  std::optional<base::Bytes> exchange(End& from, End& to) {
    const std::uint8_t frame[3] = {2, 'h', 'i'};
    auto r = run(base::timeout(kLimit, testing::carry_frame(from.connection, to.events, std::string(kSessionType),
                                                            base::Bytes::copy_from(std::span<const std::uint8_t>(frame)))));
    return r ? *r : std::nullopt;
  }

  base::testing::LogCapture logs_;
  base::Executor executor_;
  std::unique_ptr<testing::TestService> service_;
  std::shared_ptr<ParticipantSigner> agent_key_ = ParticipantSigner::generate();
  AuthorizationDigest digest_ = [] {
    AuthorizationDigest d;
    d.fill(0x11);
    return d;
  }();
  PeerConnectionId id_ = [] {
    PeerConnectionId id;
    for (std::uint8_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    return id;
  }();
  std::string offer_;
  End participant_, agent_;
  std::vector<base::JoinHandle<void>> relays_;
};

TEST_F(NativeSignalingTest, GreetedPeersCarryChannelsAndRenewalsAndCloseCleanly) {
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(established(participant_));
  ASSERT_TRUE(established(agent_));
  const auto hi = base::Bytes::copy_from("hi");
  EXPECT_EQ(exchange(participant_, agent_), hi);
  EXPECT_EQ(exchange(agent_, participant_), hi);

  // A renewal from the service reaches the agent over the link itself.
  // A later lease within the same participant authorization's life.
  Grant renewal{kParticipant, id_, sdp_fingerprint(offer_).value(), {}, digest_, 21s};
  const auto agent_current = agent_.signaling->hand_over_authorization();
  ASSERT_EQ(agent_current.size(), 1u);
  const auto first = tv1::PeerAuthorization::decode(agent_current[0].authorization).value();
  std::copy_n(first.agent_fingerprint_sha256.data(), 32, renewal.agent_fingerprint.begin());
  auto renewed_record = service_->authorization(renewal);
  renewed_record.expires_at = first.expires_at;
  const auto renewed = service_->sign(renewed_record);
  ASSERT_TRUE(participant_.signaling->handle_signal(testing::authorization_signal(id_, kParticipant, renewed)));
  EXPECT_TRUE(eventually([&] {
    auto current = agent_.signaling->hand_over_authorization();
    return current.size() == 1 && current[0] == renewed;
  }));
  EXPECT_EQ(exchange(participant_, agent_), hi);

  participant_.signaling->close();
  EXPECT_TRUE(eventually([&] { return participant_.signaling->peer_connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return agent_.signaling->peer_connection_count() == 0; }, 40s));
  EXPECT_EQ(logs_.count("PeerConnection failed", "not authorized: fingerprint"), 0u);
}

TEST_F(NativeSignalingTest, AuthorizationNamingAnotherAgentCertificateEndsThePeerConnection) {
  ServicePlay play;
  play.adjust_grant = [](Grant& g) { g.agent_fingerprint[0] ^= 1; };
  ASSERT_NO_FATAL_FAILURE(connect(std::move(play)));
  EXPECT_TRUE(eventually([&] { return participant_.signaling->peer_connection_count() == 0; }));
  EXPECT_EQ(logs_.count("PeerConnection failed", "not authorized: fingerprint"), 2u);  // both ends check
  EXPECT_FALSE(established(participant_, 1s));
}

// The participant is given an answer and an authorization that agree on a
// certificate the agent does not have, while the agent holds an authorization
// for its real one: every check of the signaling passes on both ends, and the
// DTLS handshake is what keeps the lanes shut. (Had the lanes opened, the two
// authorizations' digests would fail the Hellos instead.)
TEST_F(NativeSignalingTest, DtlsRefusesAnAgentWithoutTheAuthorizedCertificate) {
  ServicePlay play;
  play.rewrite_answer = [](std::string sdp) { return testing::with_wrong_fingerprint(std::move(sdp)); };
  play.agent_authorized_as_answered = true;
  ASSERT_NO_FATAL_FAILURE(connect(std::move(play)));
  EXPECT_TRUE(eventually([&] { return participant_.signaling->peer_connection_count() == 0; }));
  EXPECT_FALSE(established(participant_, 1s));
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
