#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/trust/service_trust.h"
#include "virtualdesktop/peer/trust/wall_time.h"
#include "virtualdesktop/transport/errors.h"

// The check of a PeerAuthorization: the service's signed statement that one
// PeerConnection, with these two DTLS certificates, belongs to a participant
// of a session until its lease runs out.
namespace virtualdesktop::peer {

namespace tv1 = ::marquen::norla::transport::v1;

inline constexpr std::string_view kPeerAuthorizationScope = "marquen.norla.transport.v1.PeerAuthorization";
inline constexpr std::size_t kMaxPeerAuthorizationSize = 65536;
// Timestamps must lie before the year 10000.
inline constexpr std::int64_t kPeerAuthorizationSecondsEnd = 253'402'300'800;
// How far ahead of now an authorization may have been issued.
inline constexpr std::int64_t kIssuedAtAllowance = 5 * WallTime::kTicksPerSecond;
inline constexpr std::int64_t kMaxLease = 30 * WallTime::kTicksPerSecond;

// What the caller knows the authorization must be for; borrowed for the call.
struct PeerAuthorizationScope {
  std::string_view machine_id;
  std::string_view session_id;
  std::span<const std::uint8_t> peer_connection_id;  // 16 bytes
  std::uint64_t participant_id = 0;                  // not 0
  // The authorization_sha256 of the participant's VerifiedAuthorization.
  std::span<const std::uint8_t, 32> participant_authorization_sha256;
};

struct VerifiedPeerAuthorization {
  std::array<std::uint8_t, 16> peer_connection_id{};
  // When the lease runs out, on the monotonic clock.
  base::Clock::time_point lease_deadline{};
  std::array<std::uint8_t, 32> participant_fingerprint_sha256{};
  std::array<std::uint8_t, 32> agent_fingerprint_sha256{};
  std::array<std::uint8_t, 32> participant_authorization_sha256{};
  // SHA-256 of the authorization bytes exactly as signed.
  std::array<std::uint8_t, 32> authorization_sha256{};
  WallTime expires_at;
  WallTime lease_expires_at;
  friend bool operator==(const VerifiedPeerAuthorization&, const VerifiedPeerAuthorization&) = default;
};

// Refusals are not authorized with the detail "authorization scope",
// "authorization signature", "authorization encoding", "time", "lease" or
// "fingerprint", the first failing check in that order deciding. `now` is the
// service time (ServiceTrust::service_now) and `monotonic_now` the monotonic
// clock at the same moment, from which the lease deadline is reckoned;
// nothing here reads a clock or keeps state, so it may run under a lock.
base::Result<VerifiedPeerAuthorization, transport::TransportError> verify_peer_authorization(
    const tv1::SignedPeerAuthorization& signed_authorization, const ServiceTrust& trust,
    const PeerAuthorizationScope& scope, WallTime now, base::Clock::time_point monotonic_now);

}  // namespace virtualdesktop::peer
