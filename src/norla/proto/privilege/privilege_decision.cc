/*
 * Builds the answer to a privilege prompt, signs it and checks such signatures. The raw request
 * bytes are hashed into a decision, the decision is encoded once, and the signature is made over
 * the scoped form of that encoding. Signing and verifying both go through
 * decision_signing_message, so a change there alters both sides together and breaks agreement with
 * peers using the old form.
 */
#include "norla/proto/privilege/privilege_decision.h"

#include <openssl/sha.h>

#include <utility>
#include <vector>

#include "crypto/scoped_signing.h"

namespace norla::proto::privilege {

::google::protobuf::norla_pb::Timestamp decision_timestamp(
    std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  ::google::protobuf::norla_pb::Timestamp ts;
  const auto since_epoch = duration_cast<nanoseconds>(at.time_since_epoch());
  // Without this return, a time before the epoch would give negative seconds or nanos.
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
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte starts a character. The
    // cut happens at the start of the character after the last one allowed: for "a\xc3\xa9" and a
    // limit of 1, the byte c3 at index 1 ends the result as "a".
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
  return crypto::scoped_signing_message(kDecisionSigningScope, encoded_decision);
}

pb::ClientMessage sign_privilege_decision(const pb::PrivilegeDecision& decision,
                                          const crypto::Ed25519KeyPair& key) {
  pb::ClientMessage msg;
  auto& signed_decision = msg.set_decision();
  // The encoded bytes are stored first and then signed from the message itself, so what is sent
  // and what is signed cannot differ.
  signed_decision.decision = decision.encode();
  signed_decision.signature = base::Bytes::copy_from(key.sign(decision_signing_message(signed_decision.decision)));
  return msg;
}

bool verify_privilege_decision(const pb::SignedPrivilegeDecision& signed_decision,
                               const crypto::Ed25519PublicKey& public_key) {
  // The check runs over the decision bytes as carried, with no decoding and encoding again, which
  // could change them.
  return crypto::ed25519_verify(public_key, decision_signing_message(signed_decision.decision),
                                signed_decision.signature);
}

pb::PrivilegeOutcome known_outcome(pb::PrivilegeOutcome outcome) {
  const auto v = static_cast<std::int32_t>(outcome);
  return (v >= 0 && v <= 4) ? outcome : pb::PrivilegeOutcome::Unspecified;
}

}  // namespace norla::proto::privilege
