#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "marquen/norla/control/v1/control.pb.h"
#include "norla/v1/signing.h"
#include "virtualdesktop/peer/trust/service_keys.h"
#include "virtualdesktop/peer/trust/wall_time.h"

// The check of the session authorization that the service signs for a
// participant when it joins and on every renewal.
namespace virtualdesktop::peer {

namespace cv1 = ::marquen::norla::control::v1;

inline constexpr std::string_view kAuthorizationScope = "marquen.norla.control.v1.Authorization";
// Larger signed authorizations are refused before any signature work.
inline constexpr std::size_t kMaxAuthorizationSize = 65536;
// How far the two clocks may disagree about the validity window, each way.
inline constexpr std::int64_t kAuthorizationClockTolerance = 300 * WallTime::kTicksPerSecond;
inline constexpr std::size_t kMaxClientNameSize = 64;

// What the caller knows the authorization must be for.
struct ExpectedAuthorization {
  std::optional<std::uint64_t> participant_id;
  std::string machine_id;
  std::string session_id;
};

struct AuthorizationError {
  enum class Kind : std::uint8_t {
    signature_invalid,  // "the signature does not verify"
    malformed,          // "malformed: <label>"
    for_another,        // "for another <label>"
    not_valid_yet,      // "not valid yet"
    expired,            // "expired"
    other_transport,    // "the authorization is for another transport"
  };
  Kind kind;
  // malformed: "encoding", "client label", "policies", "time", "lifetime",
  // "participant key"; for_another: "issuer", "machine", "session", "connection".
  std::string_view label;

  std::string text() const;
  friend bool operator==(const AuthorizationError&, const AuthorizationError&) = default;
};

struct VerifiedAuthorization {
  cv1::Authorization authorization;
  norla::v1::SignedMessage signed_message;
  // SHA-256 of the message bytes exactly as received.
  std::array<std::uint8_t, 32> authorization_sha256{};
  WallTime issued_at;
  WallTime expires_at;

  // Its length was checked by the verification.
  crypto::Ed25519PublicKey participant_key() const;
};

// Signature, encoding, identity, field limits and validity window, in that
// order; the first failure is the result. `now` is the caller's reckoning of
// the current wall-clock time; nothing here reads a clock.
base::Result<VerifiedAuthorization, AuthorizationError> verify_authorization(
    const norla::v1::SignedMessage& signed_message, const ServiceKeys& keys,
    const ExpectedAuthorization& expected, WallTime now);

}  // namespace virtualdesktop::peer
