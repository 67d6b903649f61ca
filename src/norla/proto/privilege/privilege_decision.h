#pragma once

// Building, signing and checking the participant's answer to a privilege
// prompt. The agent on the machine trusts a decision only when it verifies
// with the participant's registered Ed25519 key over the exact bytes below,
// so the signer and the verifier here share one definition of those bytes.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"

namespace norla::proto::privilege {

namespace pb = ::marquen::norla::privilege::v1;

inline constexpr std::string_view kChannelType = "marquen.norla.privilege.v1";

// Names the message type the signature covers, so a signature over a decision
// can never be replayed as a signature over some other message of ours.
inline constexpr std::string_view kDecisionSigningScope =
    "marquen.norla.privilege.v1.PrivilegeDecision";

// A denial carries at most this many characters (Unicode scalar values) of
// the user's reason.
inline constexpr std::size_t kMaxReasonChars = 200;

// Seconds and nanoseconds since 1970-01-01 UTC; a time before that is 0, 0.
::google::protobuf::norla_pb::Timestamp decision_timestamp(
    std::chrono::system_clock::time_point at);

// The first `max_chars` characters of valid UTF-8 text, never cut inside one.
std::string first_chars(std::string_view text, std::size_t max_chars);

// The decision on the prompt whose request arrived as `request_bytes`: the
// digest is over those bytes exactly as received. An approval never carries a
// reason, whatever the caller passed.
pb::PrivilegeDecision make_privilege_decision(std::span<const std::uint8_t> request_bytes,
                                              bool approved, std::string_view reason,
                                              std::chrono::system_clock::time_point decided_at);

// Scope text, one zero byte, then the encoded decision.
base::Bytes decision_signing_message(std::span<const std::uint8_t> encoded_decision);

// The client message carrying `decision`, encoded once, and its signature.
pb::ClientMessage sign_privilege_decision(const pb::PrivilegeDecision& decision,
                                          const crypto::Ed25519KeyPair& key);

// Whether `signed_decision` carries a 64-byte signature that verifies under
// `public_key` over its own decision bytes.
bool verify_privilege_decision(const pb::SignedPrivilegeDecision& signed_decision,
                               const crypto::Ed25519PublicKey& public_key);

// The outcome of a closed request as the client knows it: values outside
// 0 to 4 are taken as unspecified.
pb::PrivilegeOutcome known_outcome(pb::PrivilegeOutcome outcome);

}  // namespace norla::proto::privilege
