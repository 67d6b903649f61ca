/*
 * Turns a signed PeerAuthorization into a record of which connection and certificates it covers
 * and until when on the monotonic clock. The size and the caller's own scope are checked first,
 * then the signature over the raw bytes, and only then is the message decoded and compared with
 * the scope. Timestamps are converted before the lease arithmetic, which relies on their bounds.
 * The record owns copies of its identifiers and digests, so it does not depend on the borrowed
 * scope after the call.
 */
#include "virtualdesktop/peer/trust/peer_authorization.h"

#include <algorithm>
#include <limits>

#include "virtualdesktop/peer/trust/sha256.h"

namespace virtualdesktop::peer {

namespace {

using transport::TransportError;

base::unexpected<TransportError> refuse(std::string_view detail) {
  return base::make_unexpected(TransportError::not_authorized(detail));
}

// The four-iterator form compares lengths as well, so spans of different sizes are unequal and
// neither is read past its end.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// Narrower than the general conversion: before the year 10000 only.
std::optional<WallTime> bounded_time(const std::optional<::google::protobuf::Timestamp>& ts) {
  // A missing time is refused here like one that is too late; the conversion then judges the rest,
  // such as the nanos.
  if (!ts || ts->seconds >= kPeerAuthorizationSecondsEnd) return std::nullopt;
  return wall_time_from_timestamp(ts);
}

// Short input is padded with zeros and long input is cut, both silently, so lengths must be
// checked before the call.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), N), out.begin());
  return out;
}

}  // namespace

base::Result<VerifiedPeerAuthorization, TransportError> verify_peer_authorization(
    const tv1::SignedPeerAuthorization& signed_authorization, const ServiceTrust& trust,
    const PeerAuthorizationScope& scope, WallTime now, base::Clock::time_point monotonic_now) {
  const base::Bytes& bytes = signed_authorization.authorization;
  // Nothing has been verified yet at this point: a bad size or an incomplete scope from the caller
  // gets the same detail as a mismatch found after decoding.
  if (bytes.empty() || bytes.size() > kMaxPeerAuthorizationSize || scope.participant_id == 0 ||
      scope.peer_connection_id.size() != 16) {
    return refuse("authorization scope");
  }
  if (!verify_service_signature(trust, signed_authorization.key_id, kPeerAuthorizationScope, bytes,
                                signed_authorization.signature)) {
    return refuse("authorization signature");
  }
  auto decoded = tv1::PeerAuthorization::decode(bytes);
  if (!decoded) return refuse("authorization encoding");
  const tv1::PeerAuthorization& a = *decoded;

  // All identity mismatches share one detail, so the error does not tell which field differed. The
  // digest ties this authorization to one particular session authorization, not merely to the
  // participant.
  if (a.issuer != trust.issuer() || a.machine_id != scope.machine_id || a.session_id != scope.session_id ||
      a.participant_id != scope.participant_id || a.peer_connection_id.size() != 16 ||
      !equal(a.peer_connection_id, scope.peer_connection_id) || a.participant_authorization_sha256.size() != 32 ||
      !equal(a.participant_authorization_sha256, scope.participant_authorization_sha256)) {
    return refuse("authorization scope");
  }

  const auto issued_at = bounded_time(a.issued_at);
  const auto expires_at = bounded_time(a.expires_at);
  const auto lease_expires_at = bounded_time(a.lease_expires_at);
  if (!issued_at || !expires_at || !lease_expires_at) return refuse("time");

  // The three counts lie between 1970 and the year 10000, so their
  // differences cannot overflow; `now` is the caller's and may lie anywhere,
  // so the allowance saturates. Once the checks pass, the lease ends at most
  // 35 seconds after now.
  const std::int64_t lease = lease_expires_at->ticks - issued_at->ticks;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // With now at second 1000, an issue time up to and including 1005 is accepted.
  const std::int64_t latest_issue =
      now.ticks > kMax - kIssuedAtAllowance ? kMax : now.ticks + kIssuedAtAllowance;
  // A lease from 999 to 1029 lasts exactly 30 s and passes; one ending exactly now has already run
  // out. The expiry needs no comparison with now, because it may not come before the lease end,
  // which must lie after now.
  if (lease <= 0 || lease > kMaxLease || issued_at->ticks > latest_issue ||
      *lease_expires_at > *expires_at || !(now < *lease_expires_at)) {
    return refuse("lease");
  }

  if (a.participant_fingerprint_sha256.size() != 32 || a.agent_fingerprint_sha256.size() != 32) {
    return refuse("fingerprint");
  }

  // The lease ends as far after the monotonic now as it does after the
  // service now, so later changes of the wall clock do not move it.
  const auto remaining = std::chrono::duration<std::int64_t, std::ratio<1, WallTime::kTicksPerSecond>>(
      lease_expires_at->ticks - now.ticks);
  // The remaining time is above zero and at most 35 s here, because the lease checks bound `now`
  // on both sides; that also keeps the subtraction from overflowing for an extreme `now`.
  return VerifiedPeerAuthorization{
      .peer_connection_id = to_array<16>(a.peer_connection_id),
      .lease_deadline = monotonic_now + std::chrono::duration_cast<base::Clock::duration>(remaining),
      .participant_fingerprint_sha256 = to_array<32>(a.participant_fingerprint_sha256),
      .agent_fingerprint_sha256 = to_array<32>(a.agent_fingerprint_sha256),
      .participant_authorization_sha256 = to_array<32>(scope.participant_authorization_sha256),
      .authorization_sha256 = sha256(bytes),
      .expires_at = *expires_at,
      .lease_expires_at = *lease_expires_at,
  };
}

}  // namespace virtualdesktop::peer
