/*
 * Decides whether a signed session authorization may be used, and returns its decoded form with
 * the signed original and its digest. Size and signature are settled on the raw bytes before
 * anything is decoded, so the later checks read only fields covered by a verified signature. The
 * first failure returns at once, so reordering the checks changes which error a caller sees. Keys,
 * expectations and the time come from the caller, and no state is kept between calls.
 */
#include "virtualdesktop/peer/trust/authorization.h"

#include <algorithm>
#include <limits>
#include <set>

#include "virtualdesktop/peer/trust/sha256.h"

namespace virtualdesktop::peer {

namespace {

using Kind = AuthorizationError::Kind;

// The error keeps the label as a view, so pass string literals, which outlive it.
base::unexpected<AuthorizationError> refuse(Kind kind, std::string_view label = {}) {
  return base::make_unexpected(AuthorizationError{kind, label});
}

// Adding the tolerance to a time within five minutes of the count's end
// would overflow; such a time is beyond every window, so it saturates.
WallTime plus_tolerance(WallTime t) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (t.ticks > kMax - kAuthorizationClockTolerance) return WallTime{kMax};
  return WallTime{t.ticks + kAuthorizationClockTolerance};
}

// Only the type URL counts: one URL with two different values is a repeat. The set holds views
// into the strings of `policies`, which must stay unchanged meanwhile.
bool policies_distinct(const std::vector<::google::protobuf::Any>& policies) {
  std::set<std::string_view> seen;
  for (const auto& p : policies) {
    if (!seen.insert(p.type_url).second) return false;
  }
  return true;
}

}  // namespace

std::string AuthorizationError::text() const {
  switch (kind) {
    case Kind::signature_invalid:
      return "the signature does not verify";
    case Kind::malformed:
      return "malformed: " + std::string(label);
    case Kind::for_another:
      return "for another " + std::string(label);
    case Kind::not_valid_yet:
      return "not valid yet";
    case Kind::expired:
      return "expired";
    case Kind::other_transport:
      return "the authorization is for another transport";
  }
  return "the signature does not verify";
}

crypto::Ed25519PublicKey VerifiedAuthorization::participant_key() const {
  crypto::Ed25519PublicKey key{};
  const auto& pk = authorization.participant_public_key;
  // The smaller size bounds the copy, so a record filled in without the verification cannot cause
  // a read past a short key; the rest stays zero.
  std::copy_n(pk.begin(), std::min(pk.size(), key.size()), key.begin());
  return key;
}

base::Result<VerifiedAuthorization, AuthorizationError> verify_authorization(
    const norla::v1::SignedMessage& signed_message, const ServiceKeys& keys,
    const ExpectedAuthorization& expected, WallTime now) {
  const base::Bytes& message = signed_message.message;
  // Shares the signature error, although no signature has been looked at yet.
  if (message.size() > kMaxAuthorizationSize) return refuse(Kind::signature_invalid);
  if (!find_service_key(keys, signed_message.key_id, kAuthorizationScope, message, signed_message.signature)) {
    return refuse(Kind::signature_invalid);
  }
  auto decoded = cv1::Authorization::decode(message);
  if (!decoded) return refuse(Kind::malformed, "encoding");
  const cv1::Authorization& a = *decoded;

  if (a.issuer != keys.issuer()) return refuse(Kind::for_another, "issuer");
  if (a.machine_id != expected.machine_id) return refuse(Kind::for_another, "machine");
  if (a.session_id != expected.session_id) return refuse(Kind::for_another, "session");
  // Zero is refused even when the caller expects no particular participant.
  if (a.participant_id == 0 || (expected.participant_id && a.participant_id != *expected.participant_id)) {
    return refuse(Kind::for_another, "connection");
  }
  if (a.client_name.size() > kMaxClientNameSize) return refuse(Kind::malformed, "client label");
  if (!policies_distinct(a.policies)) return refuse(Kind::malformed, "policies");
  const auto issued_at = wall_time_from_timestamp(a.issued_at);
  if (!issued_at) return refuse(Kind::malformed, "time");
  const auto expires_at = wall_time_from_timestamp(a.expires_at);
  if (!expires_at) return refuse(Kind::malformed, "time");
  if (*expires_at <= *issued_at) return refuse(Kind::malformed, "lifetime");
  // Both ends are inclusive: with now at second 1000, an issue time of 1300 or an expiry of 700
  // still passes, and one tick further fails.
  if (*issued_at > plus_tolerance(now)) return refuse(Kind::not_valid_yet);
  if (now > plus_tolerance(*expires_at)) return refuse(Kind::expired);
  // Comes after the window, so an expired control-only authorization reports "expired".
  if (a.control_only) return refuse(Kind::other_transport);
  if (a.participant_public_key.size() != crypto::kEd25519PublicKeySize) {
    return refuse(Kind::malformed, "participant key");
  }

  // `a` refers into *decoded and must not be read once this has moved it; the times come from the
  // locals.
  VerifiedAuthorization out{
      .authorization = std::move(*decoded),
      .signed_message = signed_message,
      .authorization_sha256 = sha256(message),
      .issued_at = *issued_at,
      .expires_at = *expires_at,
  };
  return out;
}

}  // namespace virtualdesktop::peer
