// Arbitrary data-channel messages from the agent into one participant's
// PeerConnection, one after another, before and after its greeting: nothing
// may crash or trip a sanitizer, and after every message the signaling
// table, the early packets, the buffered hellos and the transport
// connection's tables stay within their limits.
//
// Input: a first byte that says after how many records the greeting is
// completed (by a real agent end over an in-memory link), then records of
// [lane byte][length u16][message bytes].

#include <cstdint>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/peer/link/peer_connection.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/link/testing/fake_link.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/testing/bounds.h"

using namespace virtualdesktop;
using namespace virtualdesktop::peer;

namespace {

constexpr std::uint64_t kParticipant = 7;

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

struct End {
  std::shared_ptr<transport::Connection> connection;
  base::Receiver<transport::ConnectionEvent> events;
  std::shared_ptr<Signaling> signaling;
  base::Receiver<Signal> outgoing;
};

End make(base::testing::TestRuntime& rt, const testing::TestService& service, SignalingRole role,
         const std::shared_ptr<ParticipantSigner>& agent_key, const AuthorizationDigest& digest) {
  const bool p = role == SignalingRole::participant;
  std::array<std::uint8_t, 16> instance;
  instance.fill(p ? 1 : 2);
  auto [c, ev] = transport::Connection::create(
      rt.executor(), {transport::SessionChannelTypes::shared(), kParticipant,
                      base::Bytes::copy_from(std::span<const std::uint8_t>(instance)),
                      p ? transport::kParticipantRole : transport::kAnsweringRole});
  auto created = Signaling::create(
      rt.executor(),
      SignalingSettings{std::string(testing::kMachine), std::string(testing::kSession), service.trust(),
                        p ? ParticipantSigner::generate() : agent_key, std::nullopt, instance, role,
                        p ? std::optional(agent_key->public_key()) : std::nullopt},
      c, digest);
  return {std::move(c), std::move(ev), std::move(created.signaling), std::move(created.outgoing)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  base::testing::TestRuntime rt;
  testing::TestService service(base::shared_clock_of(rt.executor()));
  static const auto agent_key = ParticipantSigner::generate();
  AuthorizationDigest digest;
  digest.fill(0x11);
  End participant = make(rt, service, SignalingRole::participant, agent_key, digest);
  End agent = make(rt, service, SignalingRole::agent, agent_key, digest);
  PeerConnectionId id;
  id.fill(0x42);

  auto [a, b] = testing::FakeLink::pair();
  auto participant_link = a.link;
  (void)participant.signaling->insert_link(id, a.link, std::move(a.events), {});
  (void)agent.signaling->insert_link(id, b.link, std::move(b.events), {});
  a.link->emit(PeerConnectionEvent::LocalDescription{testing::sdp_with_fingerprint(0xA1), true});
  b.link->emit(PeerConnectionEvent::LocalDescription{testing::sdp_with_fingerprint(0xB2), false});
  a.link->open_all_lanes();
  b.link->open_all_lanes();
  auto relay = [&] {
    for (bool any = true; any;) {
      rt.run_until_idle();
      any = false;
      while (auto s = participant.outgoing.try_recv()) any = true, (void)agent.signaling->handle_signal(std::move(*s));
      while (auto s = agent.outgoing.try_recv()) any = true, (void)participant.signaling->handle_signal(std::move(*s));
    }
  };
  relay();

  const std::size_t greet_after = data[0];
  std::size_t records = 0;
  auto greet = [&] {
    const auto g = service.grant(testing::Grant{kParticipant, id, testing::fingerprint_of(0xA1),
                                                testing::fingerprint_of(0xB2), digest});
    (void)participant.signaling->handle_signal(testing::authorization_signal(id, kParticipant, g));
    (void)agent.signaling->handle_signal(testing::authorization_signal(id, kParticipant, g));
    relay();
  };

  std::size_t at = 1;
  while (at + 3 <= size) {
    if (records++ == greet_after) greet();
    const std::size_t lane = data[at] % kLaneCount;
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    participant_link->emit(
        PeerConnectionEvent::Message{lane, base::Bytes::copy_from(std::span(data + at + 3, length))});
    at += 3 + length;
    rt.run_until_idle();
    while (participant.events.try_recv()) {
    }
    check_bounds(*participant.signaling, *participant.connection);
  }
  participant.signaling->close();
  agent.signaling->close();
  rt.run_until_idle();
  return 0;
}
