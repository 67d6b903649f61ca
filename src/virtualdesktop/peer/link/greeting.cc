/*
 * Runs one end of a peer connection's greeting as a state machine that does no I/O: the caller
 * feeds in fingerprints, an attestation, the authorization and the peer's Hellos, and gets back
 * the Hellos to send. Each end sends a greeting with its challenge, then an answer that returns
 * the other's challenge. All progress lives in GreetingState, and outgoing_hellos decides from it
 * what is due, so most inputs may come in varying order; the local fingerprint must precede the
 * attestation. An input that fails is not rolled back.
 */
#include "virtualdesktop/peer/link/greeting.h"

#include <algorithm>

namespace virtualdesktop::peer {

namespace {

GreetingError malformed(std::string_view text) { return {GreetingError::Kind::malformed, text}; }
GreetingError refused(std::string_view text) { return {GreetingError::Kind::refused, text}; }

template <std::size_t N>
bool same(const base::Bytes& bytes, const std::array<std::uint8_t, N>& expected) {
  // The size is compared first, so std::equal does not read past a shorter buffer.
  return bytes.size() == N && std::equal(expected.begin(), expected.end(), bytes.data());
}

template <std::size_t N>
base::Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(a.begin(), a.end()));
}

template <std::size_t N>
std::array<std::uint8_t, N> array_of(const base::Bytes& b) {
  // Copies N bytes unchecked, so the caller must have checked the size, as verify_peer_hello does.
  std::array<std::uint8_t, N> out{};
  std::copy_n(b.data(), N, out.begin());
  return out;
}

// The authorization names fingerprints by role, not by side: a participant's own is the
// participant one, an agent's own the agent one.
const DtlsFingerprint& own_fingerprint_of(const GreetingState& s, const VerifiedPeerAuthorization& a) {
  return s.role == SignalingRole::participant ? a.participant_fingerprint_sha256 : a.agent_fingerprint_sha256;
}
const DtlsFingerprint& peer_fingerprint_of(const GreetingState& s, const VerifiedPeerAuthorization& a) {
  return s.role == SignalingRole::participant ? a.agent_fingerprint_sha256 : a.participant_fingerprint_sha256;
}

// Both fingerprints known so far must be the ones the PeerAuthorization names.
base::Result<void, GreetingError> check_fingerprints(const GreetingState& s) {
  // The authorization and the two fingerprints may arrive in any order. Whatever is still unknown
  // passes, and the setter that brings it later runs this check again.
  if (!s.first_authorization) return {};
  const auto& a = *s.first_authorization;
  if (s.local_fingerprint && *s.local_fingerprint != own_fingerprint_of(s, a)) {
    return base::make_unexpected(refused("fingerprint"));
  }
  if (s.remote_fingerprint && *s.remote_fingerprint != peer_fingerprint_of(s, a)) {
    return base::make_unexpected(refused("fingerprint"));
  }
  return {};
}

SignalingRole peer_role(SignalingRole role) {
  return role == SignalingRole::participant ? SignalingRole::agent : SignalingRole::participant;
}

}  // namespace

GreetingState::GreetingState(SignalingRole role_, const PeerConnectionId& id, std::uint64_t participant_id_,
                             base::Bytes instance_id_, std::optional<std::uint64_t> epoch_,
                             const std::array<std::uint8_t, 32>& challenge,
                             std::optional<std::array<std::uint8_t, 32>> known_peer_key_)
    : role(role_),
      peer_connection_id(id),
      participant_id(participant_id_),
      instance_id(std::move(instance_id_)),
      epoch(epoch_),
      own_challenge(challenge),
      known_peer_key(known_peer_key_) {}

bool GreetingState::all_lanes_open() const {
  return std::all_of(lane_open.begin(), lane_open.end(), [](bool b) { return b; });
}

// Needs proof in both directions: the peer returned our challenge (peer_answered) and we returned
// the peer's (answer_sent).
bool GreetingState::complete() const { return peer_hello && peer_answered && answer_sent && all_lanes_open(); }

tv1::Hello build_hello(const GreetingState& s, const std::optional<std::array<std::uint8_t, 32>>& response) {
  tv1::Hello h;
  h.peer_connection_id = bytes_of(s.peer_connection_id);
  h.participant_id = s.participant_id;
  h.epoch = s.epoch.value_or(0);
  h.challenge = bytes_of(s.own_challenge);
  // An empty response is what marks a Hello as a greeting; verify_peer_hello tells the two kinds
  // apart by it.
  if (response) h.response = bytes_of(*response);
  if (s.first_authorization) h.authorization_sha256 = bytes_of(s.first_authorization->authorization_sha256);
  if (s.local_attestation) {
    h.public_key = bytes_of(s.local_attestation->public_key);
    h.dtls_attestation = bytes_of(s.local_attestation->signature);
  }
  h.max_message_size = kHelloMaxMessageSize;
  h.initial_max_data = kHelloInitialMaxData;
  h.max_datagram_size = kHelloMaxDatagramSize;
  h.instance_id = s.instance_id;
  return h;
}

// Returns nothing until all that a Hello carries is known and the binding lane is open. Nothing
// here sets lane_open, so opening that lane yields a greeting only at the next call.
Hellos outgoing_hellos(GreetingState& s) {
  Hellos out;
  if (!s.first_authorization || !s.local_attestation || !s.lane_open[kBindingLane] || !s.epoch ||
      !s.local_fingerprint) {
    return out;
  }
  // The flags make each kind go out once. The greeting comes first because the peer refuses an
  // answer whose challenge it has not yet seen; if the peer's greeting was taken early, one call
  // returns both.
  if (!s.greeting_sent) {
    s.greeting_sent = true;
    out.push_back(build_hello(s, std::nullopt));
  }
  if (s.peer_challenge && !s.answer_sent) {
    s.answer_sent = true;
    out.push_back(build_hello(s, s.peer_challenge));
  }
  return out;
}

base::Result<Hellos, GreetingError> set_local_fingerprint(GreetingState& s, const DtlsFingerprint& fingerprint) {
  // Setting the same value again is accepted; only a different one is refused.
  if (s.local_fingerprint && *s.local_fingerprint != fingerprint) {
    return base::make_unexpected(refused("local fingerprint changed"));
  }
  s.local_fingerprint = fingerprint;
  if (auto ok = check_fingerprints(s); !ok) return base::make_unexpected(ok.error());
  return outgoing_hellos(s);
}

base::Result<void, GreetingError> set_remote_fingerprint(GreetingState& s, const DtlsFingerprint& fingerprint) {
  if (s.remote_fingerprint && *s.remote_fingerprint != fingerprint) {
    return base::make_unexpected(refused("remote fingerprint changed"));
  }
  s.remote_fingerprint = fingerprint;
  // Returns no Hellos, since outgoing_hellos does not wait for the remote fingerprint.
  return check_fingerprints(s);
}

base::Result<Hellos, GreetingError> set_local_attestation(GreetingState& s, const Attestation& attestation) {
  // The peer checks the attestation against this end's fingerprint, so that must be fixed first.
  if (!s.local_fingerprint) return base::make_unexpected(refused("attestation before description"));
  if (s.local_attestation) return base::make_unexpected(refused("second attestation"));
  s.local_attestation = attestation;
  return outgoing_hellos(s);
}

base::Result<Hellos, GreetingError> accept_peer_authorization(GreetingState& s,
                                                              const VerifiedPeerAuthorization& record) {
  // Takes only the first authorization, as every Hello must carry its SHA-256; a second one is
  // refused here.
  if (s.first_authorization || record.peer_connection_id != s.peer_connection_id) {
    return base::make_unexpected(refused("authorization"));
  }
  s.first_authorization = record;
  if (auto ok = check_fingerprints(s); !ok) return base::make_unexpected(ok.error());
  // Our own greeting is collected before the replay, so an answer that a buffered Hello triggers
  // lands behind it in the result.
  Hellos out = outgoing_hellos(s);
  // Moved out before the loop because verify_peer_hello works on the same state; with
  // first_authorization set, it now checks these Hellos and no longer buffers them.
  std::vector<tv1::Hello> buffered = std::move(s.buffered_hellos);
  s.buffered_hellos.clear();
  for (const auto& hello : buffered) {
    auto more = verify_peer_hello(s, hello);
    if (!more) return base::make_unexpected(more.error());
    for (auto& h : *more) out.push_back(std::move(h));
  }
  return out;
}

base::Result<Hellos, GreetingError> verify_peer_hello(GreetingState& s, const tv1::Hello& hello) {
  // An agent without an epoch takes it from the first Hello to arrive, even one that is only
  // buffered. Without that, outgoing_hellos would hold back the agent's greeting when the
  // authorization comes.
  if (s.role == SignalingRole::agent && !s.epoch) s.epoch = hello.epoch;
  if (!s.first_authorization) {
    // Hellos that overtake the authorization wait here unchecked, up to a fixed number; one more
    // ends in an error.
    if (s.buffered_hellos.size() < kMaxBufferedHellos) {
      s.buffered_hellos.push_back(hello);
      return Hellos{};
    }
    return base::make_unexpected(malformed("hellos before authorization"));
  }
  const auto& auth = *s.first_authorization;
  const DtlsFingerprint& expected_fingerprint = peer_fingerprint_of(s, auth);
  if (!same(hello.peer_connection_id, s.peer_connection_id)) {
    return base::make_unexpected(refused("hello scope: peer_connection_id"));
  }
  if (hello.participant_id != s.participant_id) return base::make_unexpected(refused("hello scope: participant_id"));
  if (!s.epoch || *s.epoch != hello.epoch) return base::make_unexpected(refused("hello scope: epoch"));
  if (!same(hello.authorization_sha256, auth.authorization_sha256)) {
    return base::make_unexpected(refused(
        "hello scope: authorization_sha256 is not the SHA-256 of the PeerConnection's first PeerAuthorization "
        "bytes"));
  }
  // These sizes must be checked before array_of copies 32 bytes from the key and the challenge.
  if (hello.challenge.size() != 32) return base::make_unexpected(malformed("challenge"));
  if (hello.public_key.size() != 32) return base::make_unexpected(malformed("public key"));
  if (hello.instance_id.size() != 16) return base::make_unexpected(malformed("owner"));
  const auto public_key = array_of<32>(hello.public_key);
  if (s.known_peer_key && *s.known_peer_key != public_key) return base::make_unexpected(refused("peer key"));
  // Verified for the other end's role and the fingerprint the authorization gives it;
  // check_fingerprints ties that one to the fingerprint the caller reported.
  if (auto ok = verify_dtls_attestation(hello.public_key.span(), hello.dtls_attestation.span(), s.peer_connection_id,
                                        hello.participant_id, peer_role_of(peer_role(s.role)), expected_fingerprint);
      !ok) {
    return base::make_unexpected(ok.error());
  }
  if (hello.max_message_size == 0 || hello.initial_max_data == 0) {
    return base::make_unexpected(malformed("hello limits"));
  }
  // The peer's answer repeats its greeting's key and instance. The limits may differ, and the
  // later Hello's are kept.
  if (s.peer_hello && (s.peer_hello->public_key != public_key || s.peer_hello->instance_id != hello.instance_id)) {
    return base::make_unexpected(malformed("hello changed"));
  }
  s.peer_hello = PeerHelloSummary{public_key, hello.instance_id, hello.max_message_size, hello.initial_max_data,
                                  hello.max_datagram_size};
  const auto challenge = array_of<32>(hello.challenge);
  // With P as the peer's challenge and O as ours, the greeting has challenge P and no response,
  // and the answer has challenge P and response O. An answer before the greeting, a repeat of
  // either, or a changed P is an error.
  if (hello.response.empty()) {
    if (s.peer_challenge) return base::make_unexpected(malformed("second greeting"));
    s.peer_challenge = challenge;
  } else {
    if (s.peer_answered || !s.peer_challenge || *s.peer_challenge != challenge ||
        !same(hello.response, s.own_challenge)) {
      return base::make_unexpected(refused("challenge answer"));
    }
    s.peer_answered = true;
  }
  // Accepting the peer's greeting is what makes our answer due, so it usually leaves from here.
  return outgoing_hellos(s);
}

}  // namespace virtualdesktop::peer
