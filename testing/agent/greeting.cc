/*
 * Runs one end of a mutual Hello exchange as a state machine that sends nothing itself: inputs
 * update the state, and the Hellos that have become due are returned. Inputs may arrive in
 * different orders, because outgoing_hellos is tried again after each accepted one and holds back
 * until its conditions are met. Peer Hellos that come before the authorization are buffered and
 * verified once it is accepted. The caller must send what it is given, in that order, since a
 * Hello is marked as sent when it is returned.
 */
#include "testing/agent/greeting.h"

#include <algorithm>

#include "testing/agent/attestation.h"

namespace norla::testing::agent {

namespace {

using Kind = GreetingError::Kind;

GreetingError refused(std::string_view text) { return {Kind::refused, text}; }
GreetingError malformed(std::string_view text) { return {Kind::malformed, text}; }

// The length is compared first, so std::equal can't read past the end of a shorter `bytes`.
template <std::size_t N>
bool equals(const base::Bytes& bytes, const std::array<std::uint8_t, N>& want) {
  return bytes.size() == N && std::equal(want.begin(), want.end(), bytes.begin());
}

// Copies N bytes without looking at the length, so the caller must have checked that `bytes` holds
// at least N.
template <std::size_t N>
std::array<std::uint8_t, N> array_of(const base::Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

template <std::size_t N>
base::Bytes bytes_of(const std::array<std::uint8_t, N>& a) {
  return base::Bytes::copy_from(std::span<const std::uint8_t>(a));
}

void append(Greeting::Hellos& to, Greeting::Hellos more) {
  for (auto& h : more) to.push_back(std::move(h));
}

}  // namespace

// Compares whichever fingerprints are known with those in the authorization, and passes while
// there is nothing to compare. It runs after either fingerprint or the authorization is set, so a
// mismatch shows whichever comes last.
base::Result<void, GreetingError> Greeting::check_fingerprints() const {
  if (!authorization_) return {};
  const bool participant = scope_.role == GreetingRole::participant;
  const auto& own = participant ? authorization_->participant_fingerprint : authorization_->agent_fingerprint;
  const auto& other = participant ? authorization_->agent_fingerprint : authorization_->participant_fingerprint;
  if ((local_fingerprint_ && *local_fingerprint_ != own) || (remote_fingerprint_ && *remote_fingerprint_ != other)) {
    return base::make_unexpected(refused("fingerprint"));
  }
  return {};
}

// Setting the same fingerprint again is accepted; a different one is refused, as the attestation
// and the authorization are bound to the first.
Greeting::Step Greeting::set_local_fingerprint(const DtlsFingerprint& fingerprint) {
  if (local_fingerprint_ && *local_fingerprint_ != fingerprint) {
    return base::make_unexpected(refused("local fingerprint changed"));
  }
  local_fingerprint_ = fingerprint;
  if (auto r = check_fingerprints(); !r) return base::make_unexpected(r.error());
  return outgoing_hellos();
}

Greeting::Step Greeting::set_remote_fingerprint(const DtlsFingerprint& fingerprint) {
  if (remote_fingerprint_ && *remote_fingerprint_ != fingerprint) {
    return base::make_unexpected(refused("fingerprint"));
  }
  remote_fingerprint_ = fingerprint;
  if (auto r = check_fingerprints(); !r) return base::make_unexpected(r.error());
  return outgoing_hellos();
}

Greeting::Step Greeting::accept_peer_authorization(const AuthorizationRecord& record) {
  if (authorization_ || record.peer_connection_id != scope_.peer_connection_id) {
    return base::make_unexpected(refused("authorization"));
  }
  authorization_ = record;
  if (auto r = check_fingerprints(); !r) return base::make_unexpected(r.error());
  // Our own greeting is collected before the buffered Hellos are verified, so it stands ahead of
  // any answer they make due. With authorization_ now set, verify_peer_hello checks them in full
  // instead of buffering them again.
  Hellos due = outgoing_hellos();
  auto buffered = std::exchange(buffered_, {});
  for (const auto& hello : buffered) {
    auto more = verify_peer_hello(hello);
    if (!more) return more;
    append(due, std::move(*more));
  }
  return due;
}

Greeting::Hellos Greeting::set_local_attestation(const LocalAttestation& attestation) {
  attestation_ = attestation;
  return outgoing_hellos();
}

Greeting::Hellos Greeting::lane_open(std::size_t lane) {
  // std::bitset::set throws for an index out of range, so an unknown lane is ignored here.
  if (lane < lanes_.size()) lanes_.set(lane);
  return outgoing_hellos();
}

Greeting::Step Greeting::verify_peer_hello(const tv1::Hello& hello) {
  // An agent without an epoch takes it from the first Hello, even one that is about to be
  // buffered; later Hellos must carry the same value. outgoing_hellos waits for it, so an agent
  // can't greet before it has heard from the participant.
  if (scope_.role == GreetingRole::agent && !scope_.epoch) scope_.epoch = hello.epoch;
  if (!authorization_) {
    // Two is what one peer sends in a whole exchange, its greeting and its answer; a third Hello
    // before the authorization is an error.
    if (buffered_.size() < 2) {
      buffered_.push_back(hello);
      return Hellos{};
    }
    return base::make_unexpected(malformed("hellos before authorization"));
  }
  const bool participant = scope_.role == GreetingRole::participant;
  const auto& expected_fingerprint =
      participant ? authorization_->agent_fingerprint : authorization_->participant_fingerprint;
  if (!equals(hello.peer_connection_id, scope_.peer_connection_id)) {
    return base::make_unexpected(refused("hello scope: peer_connection_id"));
  }
  if (hello.participant_id != scope_.participant_id) {
    return base::make_unexpected(refused("hello scope: participant_id"));
  }
  if (!scope_.epoch || *scope_.epoch != hello.epoch) return base::make_unexpected(refused("hello scope: epoch"));
  if (!equals(hello.authorization_sha256, authorization_->authorization_sha256)) {
    return base::make_unexpected(refused(
        "hello scope: authorization_sha256 is not the SHA-256 of the PeerConnection's first PeerAuthorization "
        "bytes"));
  }
  // These lengths must be checked before array_of copies 32 or 16 bytes further down.
  if (hello.challenge.size() != 32) return base::make_unexpected(malformed("challenge"));
  if (hello.public_key.size() != 32) return base::make_unexpected(malformed("public key"));
  if (hello.instance_id.size() != 16) return base::make_unexpected(malformed("owner"));
  if (scope_.known_peer_key && !equals(hello.public_key, *scope_.known_peer_key)) {
    return base::make_unexpected(refused("peer key"));
  }
  const auto sender = participant ? GreetingRole::agent : GreetingRole::participant;
  // The attestation is checked for the opposite role and that end's authorized fingerprint, so a
  // Hello made for our own role does not pass as the peer's.
  if (auto r = verify_dtls_attestation(hello.public_key, hello.dtls_attestation, scope_.peer_connection_id,
                                       hello.participant_id, sender, expected_fingerprint);
      !r) {
    return base::make_unexpected(r.error());
  }
  if (hello.max_message_size == 0 || hello.initial_max_data == 0) {
    return base::make_unexpected(malformed("hello limits"));
  }
  // Greeting and answer must come from the same key and instance. The limits are not compared;
  // those of the latest Hello are kept.
  if (peer_ && (!equals(hello.public_key, peer_->public_key) || !equals(hello.instance_id, peer_->instance_id))) {
    return base::make_unexpected(malformed("hello changed"));
  }
  peer_ = PeerHelloSummary{array_of<32>(hello.public_key), array_of<16>(hello.instance_id), hello.max_message_size,
                           hello.initial_max_data, hello.max_datagram_size};
  // An empty response marks the greeting, whose challenge is remembered. Otherwise it is the
  // answer: it must follow the greeting, repeat that challenge, return ours as its response, and
  // come only once.
  if (hello.response.empty()) {
    if (peer_challenge_) return base::make_unexpected(malformed("second greeting"));
    peer_challenge_ = array_of<32>(hello.challenge);
  } else {
    if (peer_answered_ || !peer_challenge_ || !equals(hello.challenge, *peer_challenge_) ||
        !equals(hello.response, scope_.challenge)) {
      return base::make_unexpected(refused("challenge answer"));
    }
    peer_answered_ = true;
  }
  return outgoing_hellos();
}

Greeting::Hellos Greeting::outgoing_hellos() {
  Hellos due;
  // The binding lane alone is enough to send; the other lanes matter only to complete(). The
  // remote fingerprint is not waited for either.
  if (!authorization_ || !attestation_ || !lanes_.test(virtualdesktop::peer::kBindingLane) || !scope_.epoch ||
      !local_fingerprint_) {
    return due;
  }
  if (!greeting_sent_) {
    greeting_sent_ = true;
    due.push_back(build_hello(false));
  }
  // If the peer's greeting was already accepted when the last condition is met, one call returns
  // two Hellos, the greeting and then the answer.
  if (peer_challenge_ && !answer_sent_) {
    answer_sent_ = true;
    due.push_back(build_hello(true));
  }
  return due;
}

tv1::Hello Greeting::build_hello(bool answer) const {
  tv1::Hello h;
  h.peer_connection_id = bytes_of(scope_.peer_connection_id);
  h.participant_id = scope_.participant_id;
  h.epoch = scope_.epoch.value_or(0);
  // The same challenge goes into both Hellos, because the receiving end compares the answer's
  // challenge with the one it remembered from the greeting.
  h.challenge = bytes_of(scope_.challenge);
  if (answer && peer_challenge_) h.response = bytes_of(*peer_challenge_);
  if (authorization_) h.authorization_sha256 = bytes_of(authorization_->authorization_sha256);
  if (attestation_) {
    h.public_key = bytes_of(attestation_->public_key);
    h.dtls_attestation = bytes_of(attestation_->signature);
  }
  h.max_message_size = kHelloMaxMessageSize;
  h.initial_max_data = kHelloInitialMaxData;
  h.max_datagram_size = kHelloMaxDatagramSize;
  h.instance_id = bytes_of(scope_.instance_id);
  return h;
}

bool Greeting::complete() const { return peer_ && peer_answered_ && answer_sent_ && lanes_.all(); }

}  // namespace norla::testing::agent
