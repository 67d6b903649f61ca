/*
 * Checks the converters against literal values, then runs the signal path through a Signaling on a
 * test connection. IntakeFixture owns the runtime, the signing service and the signaling, and
 * hands out offers whose FakeLink records what reaches it. A test applies a resource, drains the
 * runtime with run_until_idle, and only then looks at the link. The authorization, the offer and
 * the answer have to agree on ids and fingerprints, so the same fill bytes recur in all three.
 */
#include "desktop/session/participant/signal_intake.h"

#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/peer/link/testing/fake_link.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using Ts = ::google::protobuf::norla_pb::Timestamp;
using std::chrono::system_clock;

// Fifteen bytes and no bytes both stop at the length check; no partial text comes out.
TEST(FormatPeerConnectionId, SixteenBytesOnly) {
  std::array<std::uint8_t, 16> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(format_peer_connection_id(id), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(format_peer_connection_id(std::span(id).first(15)), "");
  EXPECT_EQ(format_peer_connection_id({}), "");
}

TEST(TimestampToSystemTime, RefusesWhatNoSystemTimeHolds) {
  EXPECT_EQ(timestamp_to_system_time(Ts{1700000000, 5}),
            system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  // Zero is the clock's epoch and a valid time, distinct from the absent value on the next line.
  EXPECT_EQ(timestamp_to_system_time(Ts{0, 0}), system_clock::time_point());
  EXPECT_FALSE(timestamp_to_system_time(std::nullopt));
  // One part is negative in each of these two cases, so each half of the sign check is exercised
  // alone.
  EXPECT_FALSE(timestamp_to_system_time(Ts{1, -1}));
  EXPECT_FALSE(timestamp_to_system_time(Ts{-1, 0}));
  // The range check has to compare the seconds before any arithmetic, as converting this value to
  // clock ticks would overflow.
  EXPECT_FALSE(timestamp_to_system_time(Ts{std::numeric_limits<std::int64_t>::max(), 999999999}));
}

TEST(RtcConfigurationFromResource, CopiesServersAndShiftsThePolicy) {
  norla::v1::RtcConfiguration resource;
  resource.expires_at = {1700000100, 7};
  // The fields run credential, urls, username, so "secret" is the credential and "user" the name.
  // The second server leaves both out.
  resource.ice_servers = {{"secret", {"turn:a", "turns:b"}, "user"}, {std::nullopt, {"stun:c"}, std::nullopt}};
  resource.ice_transport_policy = norla::v1::IceTransportPolicy::relay;
  auto config = rtc_configuration_from_resource(resource);
  ASSERT_TRUE(config.expiry);
  EXPECT_EQ(config.expiry->seconds, 1700000100);
  EXPECT_EQ(config.expiry->nanoseconds, 7u);
  ASSERT_EQ(config.ice_servers.size(), 2u);
  EXPECT_EQ(config.ice_servers[0].urls, (std::vector<std::string>{"turn:a", "turns:b"}));
  EXPECT_EQ(config.ice_servers[0].username, "user");
  EXPECT_EQ(config.ice_servers[0].credential, "secret");
  EXPECT_EQ(config.ice_servers[1].urls, (std::vector<std::string>{"stun:c"}));
  EXPECT_EQ(config.ice_servers[1].username, "");
  EXPECT_EQ(config.transport_policy, virtualdesktop::peer::kRelayTransportPolicy);
  // Only the policy changes, so the two checks pin both ends of the shift: `relay` must equal the
  // link's own constant and `all` must give 1.
  resource.ice_transport_policy = norla::v1::IceTransportPolicy::all;
  EXPECT_EQ(rtc_configuration_from_resource(resource).transport_policy, 1u);
}

}  // namespace
}  // namespace desktop::session

namespace desktop::session {
namespace {

namespace peer = virtualdesktop::peer;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

// A participant's signaling over a transport connection, with offers whose
// PeerConnections are in-memory links the test watches.
struct IntakeFixture {
  // Declared first, so it is destroyed last, after the service, connection and signaling that were
  // built on its executor.
  base::testing::TestRuntime rt;
  peer::testing::TestService service{base::shared_clock_of(rt.executor())};
  std::shared_ptr<transport::Connection> connection;
  // The receivers are obtained inside the constructor body, hence the optionals here and below. No
  // test reads them; holding them keeps the receiving ends alive as long as the fixture.
  std::optional<base::Receiver<transport::ConnectionEvent>> events;
  std::shared_ptr<peer::Signaling> signaling;
  std::optional<base::Receiver<peer::Signal>> outgoing;

  IntakeFixture() {
    // The tests pass the same 5 as participant id when they grant an authorization and apply a
    // resource.
    auto [c, e] = tt::make_connection(rt.executor(), transport::kParticipantRole, 5);
    connection = c;
    events.emplace(std::move(e));
    peer::SignalingSettings settings;
    settings.machine_id = std::string(peer::testing::kMachine);
    settings.session_id = std::string(peer::testing::kSession);
    // Ties the signaling to the same service whose grant() issues the authorizations in the tests.
    settings.service_trust = service.trust();
    settings.signer = peer::ParticipantSigner::generate();
    auto created = peer::Signaling::create(rt.executor(), std::move(settings), connection, {});
    signaling = created.signaling;
    outgoing.emplace(std::move(created.outgoing));
  }
  // One test closes the signaling itself, so this can be the second close() on the same object.
  ~IntakeFixture() { signaling->close(); }

  // Returns the link beside the offer, because the offer is moved into the code under test and the
  // link must stay watchable. The same SDP text serves as the offer's description and as its kept
  // event.
  std::pair<LocalOffer, std::shared_ptr<peer::testing::FakeLink>> offer() {
    auto made = peer::testing::FakeLink::create();
    const auto sdp = peer::testing::sdp_with_fingerprint(0xA1);
    std::vector<peer::PeerConnectionEvent> kept;
    kept.push_back({peer::PeerConnectionEvent::LocalDescription{sdp, true}});
    LocalOffer o{sdp, made.link, std::move(made.events), std::move(kept)};
    return {std::move(o), made.link};
  }
};

TEST(ApplyPeerConnectionResource, TheAnswerComesFirstThenTheCandidatesInOrder) {
  IntakeFixture f;
  auto [offer, link] = f.offer();
  norla::v1::PeerConnection resource;
  resource.id = *base::Uuid::parse("01234567-89ab-cdef-0123-456789abcdef");
  resource.answer = peer::testing::sdp_with_fingerprint(0xB2);
  // The grant has to match the rest of the setup: participant 5, the resource's id, 0xA1 as in the
  // SDP from offer(), and 0xB2 as in the answer above.
  auto granted = f.service.grant({.participant_id = 5,
                                  .id = resource.id.bytes(),
                                  .participant_fingerprint = peer::testing::fingerprint_of(0xA1),
                                  .agent_fingerprint = peer::testing::fingerprint_of(0xB2)});
  resource.authorization = {granted.key_id, granted.authorization, granted.signature};
  resource.candidates = {{"candidate:1 1 udp 1 127.0.0.1 1 typ host", "0"},
                         {"candidate:2 1 udp 1 127.0.0.1 2 typ host", std::nullopt}};
  ASSERT_TRUE(apply_peer_connection_resource(*f.signaling, 5, std::move(offer), resource));
  f.rt.run_until_idle();
  EXPECT_EQ(link->descriptions(), (std::vector<std::pair<std::string, bool>>{{resource.answer, false}}));
  // The candidate without an sdp_mid reaches the link with an empty one, and list order is kept.
  EXPECT_EQ(link->candidates(), (std::vector<std::pair<std::string, std::string>>{
                                    {"candidate:1 1 udp 1 127.0.0.1 1 typ host", "0"},
                                    {"candidate:2 1 udp 1 127.0.0.1 2 typ host", ""}}));
  EXPECT_EQ(f.signaling->peer_connection_count(), 1u);

  // Later candidates go to the same PeerConnection.
  send_remote_candidates(*f.signaling, 5, resource.id.bytes(), {{"candidate:3 1 udp 1 127.0.0.1 3 typ host", "0"}});
  f.rt.run_until_idle();
  // Two candidates came with the resource and one was sent afterwards, which makes three.
  EXPECT_EQ(link->candidates().size(), 3u);
}

// Closing the signaling beforehand makes insert_link refuse the offer. The answer text is never
// parsed as SDP, because the early return comes before any signal; the empty description list
// proves that.
TEST(ApplyPeerConnectionResource, AnOfferThatCannotStartIsClosed) {
  IntakeFixture f;
  f.signaling->close();
  auto [offer, link] = f.offer();
  norla::v1::PeerConnection resource;
  resource.answer = "v=0 answer";
  EXPECT_FALSE(apply_peer_connection_resource(*f.signaling, 5, std::move(offer), resource));
  f.rt.run_until_idle();
  EXPECT_TRUE(link->closed());
  EXPECT_TRUE(link->descriptions().empty());
}

}  // namespace
}  // namespace desktop::session
