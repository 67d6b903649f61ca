#include "norla/proto/privilege/privilege_decision.h"

#include <openssl/sha.h>
#include <sodium.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace norla::proto::privilege {

namespace {

// libsodium picks its implementations in sodium_init; it is safe to call more
// than once and from several threads. It only fails when the system offers no
// randomness, and signing cannot go on without libsodium at all.
void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

}  // namespace

::google::protobuf::norla_pb::Timestamp decision_timestamp(
    std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  ::google::protobuf::norla_pb::Timestamp ts;
  const auto since_epoch = duration_cast<nanoseconds>(at.time_since_epoch());
  if (since_epoch.count() < 0) return ts;
  const auto secs = duration_cast<seconds>(since_epoch);
  ts.seconds = secs.count();
  ts.nanos = static_cast<std::int32_t>((since_epoch - secs).count());
  return ts;
}

std::string first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each character begins with a byte that is not a continuation byte.
    const auto b = static_cast<std::uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

pb::PrivilegeDecision make_privilege_decision(std::span<const std::uint8_t> request_bytes,
                                              bool approved, std::string_view reason,
                                              std::chrono::system_clock::time_point decided_at) {
  pb::PrivilegeDecision d;
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(request_bytes.data(), request_bytes.size(), digest.data());
  d.request_sha256 = base::Bytes::from_vector(std::move(digest));
  d.approved = approved;
  d.decided_at = decision_timestamp(decided_at);
  if (!approved) d.reason = first_chars(reason, kMaxReasonChars);
  return d;
}

base::Bytes decision_signing_message(std::span<const std::uint8_t> encoded_decision) {
  base::BytesMut out(kDecisionSigningScope.size() + 1 + encoded_decision.size());
  out.append(kDecisionSigningScope);
  out.push_back(0x00);
  out.append(encoded_decision);
  return std::move(out).freeze();
}

pb::ClientMessage sign_privilege_decision(const pb::PrivilegeDecision& decision,
                                          const Ed25519SecretKey& key) {
  ensure_sodium();
  pb::ClientMessage msg;
  auto& signed_decision = msg.set_decision();
  signed_decision.decision = decision.encode();
  const base::Bytes message = decision_signing_message(signed_decision.decision);
  std::vector<std::uint8_t> signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.data());
  signed_decision.signature = base::Bytes::from_vector(std::move(signature));
  return msg;
}

bool verify_privilege_decision(const pb::SignedPrivilegeDecision& signed_decision,
                               const Ed25519PublicKey& public_key) {
  ensure_sodium();
  if (signed_decision.signature.size() != crypto_sign_BYTES) return false;
  const base::Bytes message = decision_signing_message(signed_decision.decision);
  return crypto_sign_verify_detached(signed_decision.signature.data(), message.data(),
                                     message.size(), public_key.data()) == 0;
}

pb::PrivilegeOutcome known_outcome(pb::PrivilegeOutcome outcome) {
  const auto v = static_cast<std::int32_t>(outcome);
  return (v >= 0 && v <= 4) ? outcome : pb::PrivilegeOutcome::Unspecified;
}

}  // namespace norla::proto::privilege
