#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/greeting_error.h"
#include "virtualdesktop/peer/lanes.h"
#include "virtualdesktop/peer/link/signal.h"
#include "virtualdesktop/peer/link/trust_types.h"
#include "virtualdesktop/peer/sdp_text.h"

// The greeting of one PeerConnection as a pure state machine: it is fed the
// local fingerprint, the remote fingerprint, the own attestation, the first
// verified PeerAuthorization, the lane openings and each Hello of the peer,
// and it yields the Hellos that are due. The owner sends what it yields.
namespace virtualdesktop::peer {

// What this end announces in its Hellos.
inline constexpr std::uint32_t kHelloMaxMessageSize = 1048576;
inline constexpr std::uint64_t kHelloInitialMaxData = 65536;
inline constexpr std::uint32_t kHelloMaxDatagramSize = 1100;
// Peer Hellos kept while no PeerAuthorization is known.
inline constexpr std::size_t kMaxBufferedHellos = 2;

struct PeerHelloSummary {
  std::array<std::uint8_t, 32> public_key{};
  base::Bytes instance_id;
  std::uint32_t max_message_size = 0;
  std::uint64_t initial_max_data = 0;
  std::uint32_t max_datagram_size = 0;
};

struct GreetingState {
  GreetingState(SignalingRole role, const PeerConnectionId& id, std::uint64_t participant_id,
                base::Bytes instance_id, std::optional<std::uint64_t> epoch,
                const std::array<std::uint8_t, 32>& challenge,
                std::optional<std::array<std::uint8_t, 32>> known_peer_key);

  SignalingRole role;
  PeerConnectionId peer_connection_id;
  std::uint64_t participant_id;
  base::Bytes instance_id;
  // The participant's is set at creation; the agent adopts the peer's.
  std::optional<std::uint64_t> epoch;
  std::array<std::uint8_t, 32> own_challenge;
  std::optional<std::array<std::uint8_t, 32>> known_peer_key;

  std::optional<PeerHelloSummary> peer_hello;
  std::vector<tv1::Hello> buffered_hellos;
  std::optional<VerifiedPeerAuthorization> first_authorization;
  std::array<bool, kLaneCount> lane_open{};
  std::optional<DtlsFingerprint> local_fingerprint;
  std::optional<DtlsFingerprint> remote_fingerprint;
  std::optional<Attestation> local_attestation;
  std::optional<std::array<std::uint8_t, 32>> peer_challenge;
  bool greeting_sent = false;
  bool answer_sent = false;
  bool peer_answered = false;

  bool all_lanes_open() const;
  // The peer greeted and answered our challenge, our answer went out and
  // every lane is open: transport packets may flow.
  bool complete() const;
};

using Hellos = std::vector<tv1::Hello>;

// The Hellos now due (possibly none); each of the greeting and the answer is
// handed out once per PeerConnection.
Hellos outgoing_hellos(GreetingState& state);
tv1::Hello build_hello(const GreetingState& state, const std::optional<std::array<std::uint8_t, 32>>& response);

base::Result<Hellos, GreetingError> set_local_fingerprint(GreetingState& state, const DtlsFingerprint& fingerprint);
// The fingerprint of the peer's description: the DTLS handshake holds the
// peer to the certificate it names, and this binds that certificate to the
// PeerAuthorization.
base::Result<void, GreetingError> set_remote_fingerprint(GreetingState& state, const DtlsFingerprint& fingerprint);
base::Result<Hellos, GreetingError> set_local_attestation(GreetingState& state, const Attestation& attestation);
base::Result<Hellos, GreetingError> accept_peer_authorization(GreetingState& state,
                                                              const VerifiedPeerAuthorization& record);
base::Result<Hellos, GreetingError> verify_peer_hello(GreetingState& state, const tv1::Hello& hello);

}  // namespace virtualdesktop::peer
