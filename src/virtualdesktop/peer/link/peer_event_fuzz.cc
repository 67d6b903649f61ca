// Arbitrary data-channel messages from the agent into one participant's
// PeerConnection, one after another, before and after its greeting: nothing
// may crash or trip a sanitizer, and after every message the signaling
// table, the early packets, the buffered hellos and the transport
// connection's tables stay within their limits.
//
// Input: a first byte that says after how many records the greeting is
// completed, then records of [lane byte][length u16][message bytes].
//
// The agent's end is made once per process: its key, the service's signed
// PeerAuthorization, the agent's description and its greeting Hello do not
// change between inputs. Every input gets a participant of its own (runtime,
// transport connection, signaling and PeerConnection), greeted by the
// agent's Hellos with the answer to that participant's own challenge.

#include <cstdint>
#include <optional>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/peer/link/greeting.h"
#include "virtualdesktop/peer/link/peer_connection.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/link/testing/fake_link.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/peer/trust/peer_authorization.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/testing/bounds.h"

using namespace virtualdesktop;
using namespace virtualdesktop::peer;

namespace {

constexpr std::uint64_t kParticipant = 7;
constexpr std::uint8_t kParticipantFingerprint = 0xA1;
constexpr std::uint8_t kAgentFingerprint = 0xB2;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_bounds(const Signaling& signaling, const transport::Connection& connection) {
  const auto s = signaling.sizes_for_testing();
  require(s.peer_connections <= kMaxPeerConnections);
  require(s.candidate_signals <= kMaxCandidateSignals + 1);  // the one past the limit is refused
  require(s.early_packets <= kMaxEarlyPackets);
  require(s.buffered_hellos <= kMaxBufferedHellos);
  require(!transport::testing::broken_connection_bound(connection));
}

base::Bytes filled(std::size_t n, std::uint8_t value) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(n, value));
}

tv1::Packet hello_packet(tv1::Hello hello) {
  tv1::Packet p;
  p.set_hello(std::move(hello));
  return p;
}

// What the agent's end says, the same for every participant: the service's
// clock stands still, so its PeerAuthorization holds for each of them.
struct AgentEnd {
  std::shared_ptr<base::testing::ManualClock> service_clock = std::make_shared<base::testing::ManualClock>();
  testing::TestService service{service_clock};
  std::shared_ptr<ParticipantSigner> participant_key = ParticipantSigner::generate();
  PeerConnectionId id{};
  AuthorizationDigest digest{};
  tv1::SignedPeerAuthorization grant;
  std::optional<GreetingState> greeting;

  AgentEnd() {
    id.fill(0x42);
    digest.fill(0x11);
    grant = service.grant(testing::Grant{kParticipant, id, testing::fingerprint_of(kParticipantFingerprint),
                                         testing::fingerprint_of(kAgentFingerprint), digest});
    const auto verified = verify_peer_authorization(
        grant, *service.trust(), PeerAuthorizationScope{testing::kMachine, testing::kSession, id, kParticipant, digest},
        service.trust()->service_now(), service_clock->now());
    require(verified.has_value());

    std::array<std::uint8_t, 32> challenge;
    challenge.fill(0x5A);
    greeting.emplace(SignalingRole::agent, id, kParticipant, filled(16, 2), 1, challenge, std::nullopt);
    greeting->first_authorization = *verified;
    greeting->local_fingerprint = testing::fingerprint_of(kAgentFingerprint);
    base::testing::TestRuntime rt;
    const auto agent_key = ParticipantSigner::generate();
    auto attestation = rt.run(agent_key->sign(id, kParticipant, PeerRole::agent, *greeting->local_fingerprint));
    require(attestation && attestation->has_value());
    greeting->local_attestation = **attestation;
  }

  Signal answer() const {
    return Signal{peer_connection_id_bytes(id), kParticipant, std::nullopt,
                  SignalBody{SignalBody::Description{testing::sdp_with_fingerprint(kAgentFingerprint),
                                                     DescriptionType::answer}}};
  }
  tv1::Packet greeting_hello() const { return hello_packet(build_hello(*greeting, std::nullopt)); }
  tv1::Packet answer_hello(const std::array<std::uint8_t, 32>& participant_challenge) const {
    return hello_packet(build_hello(*greeting, participant_challenge));
  }
};

const AgentEnd& agent_end() {
  static const AgentEnd agent;
  return agent;
}

// The challenge of the participant's greeting, once it went out.
std::optional<std::array<std::uint8_t, 32>> participant_challenge(const testing::FakeLink& link) {
  for (const auto& packet : link.sent(kBindingLane)) {
    const tv1::Hello* hello = packet.hello();
    if (hello && hello->response.empty() && hello->challenge.size() == 32) {
      std::array<std::uint8_t, 32> out;
      std::copy_n(hello->challenge.data(), out.size(), out.begin());
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const AgentEnd& agent = agent_end();
  base::testing::TestRuntime rt;

  std::array<std::uint8_t, 16> instance;
  instance.fill(1);
  auto [made_connection, made_events] = transport::Connection::create(
      rt.executor(), {transport::SessionChannelTypes::shared(), kParticipant,
                      base::Bytes::copy_from(std::span<const std::uint8_t>(instance)), transport::kParticipantRole});
  std::shared_ptr<transport::Connection> connection = std::move(made_connection);
  base::Receiver<transport::ConnectionEvent> events = std::move(made_events);
  auto created = Signaling::create(
      rt.executor(),
      SignalingSettings{std::string(testing::kMachine), std::string(testing::kSession), agent.service.trust(),
                        agent.participant_key, std::nullopt, instance, SignalingRole::participant,
                        agent.greeting->local_attestation->public_key},
      connection, agent.digest);
  auto& signaling = *created.signaling;

  auto made = testing::FakeLink::create();
  auto link = made.link;
  (void)signaling.insert_link(agent.id, link, std::move(made.events), {});
  link->emit(PeerConnectionEvent::LocalDescription{testing::sdp_with_fingerprint(kParticipantFingerprint), true});
  link->open_all_lanes();
  (void)signaling.handle_signal(agent.answer());
  rt.run_until_idle();

  auto deliver = [&](std::size_t lane, base::Bytes bytes) {
    link->emit(PeerConnectionEvent::Message{lane, std::move(bytes)});
    rt.run_until_idle();
    while (events.try_recv()) {
    }
    while (created.outgoing.try_recv()) {
    }
    check_bounds(signaling, *connection);
  };
  // The service's PeerAuthorization, then the agent's greeting and its
  // answer to the challenge the participant sent once it was authorized.
  auto greet = [&] {
    (void)signaling.handle_signal(testing::authorization_signal(agent.id, kParticipant, agent.grant));
    rt.run_until_idle();
    deliver(kBindingLane, agent.greeting_hello().encode());
    if (auto challenge = participant_challenge(*link)) deliver(kBindingLane, agent.answer_hello(*challenge).encode());
  };

  const std::size_t greet_after = data[0];
  std::size_t records = 0;
  std::size_t at = 1;
  while (at + 3 <= size) {
    if (records++ == greet_after) greet();
    const std::size_t lane = data[at] % kLaneCount;
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    deliver(lane, base::Bytes::copy_from(std::span(data + at + 3, length)));
    at += 3 + length;
  }
  signaling.close();
  rt.run_until_idle();
  return 0;
}
