#pragma once

// Test support: the service's side of peer authorizations. It holds a signing
// key, lends the peer link a ServiceTrust over it, and issues signed
// PeerAuthorizations with times relative to its own clock. Never linked into
// the program.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "crypto/ed25519.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "virtualdesktop/peer/link/signal.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/trust/service_trust.h"

namespace virtualdesktop::peer::testing {

inline constexpr std::string_view kIssuer = "https://service.test";
inline constexpr std::string_view kMachine = "machine-1";
inline constexpr std::string_view kSession = "session-1";
inline constexpr std::string_view kKeyId = "key-1";

struct Grant {
  std::uint64_t participant_id = 0;
  PeerConnectionId id{};
  DtlsFingerprint participant_fingerprint{};
  DtlsFingerprint agent_fingerprint{};
  AuthorizationDigest participant_digest{};
  std::chrono::seconds lease{20};   // from now
  std::chrono::seconds expiry{20};  // from now
};

class TestService {
 public:
  explicit TestService(std::shared_ptr<base::Clock> clock);

  const std::shared_ptr<ServiceTrust>& trust() const { return trust_; }

  tv1::PeerAuthorization authorization(const Grant& grant) const;
  tv1::SignedPeerAuthorization sign(const tv1::PeerAuthorization& authorization) const;
  tv1::SignedPeerAuthorization grant(const Grant& g) const { return sign(authorization(g)); }

 private:
  std::shared_ptr<base::Clock> clock_;
  crypto::Ed25519KeyPair key_;
  std::shared_ptr<ServiceTrust> trust_;
};

Signal authorization_signal(const PeerConnectionId& id, std::uint64_t participant_id,
                            tv1::SignedPeerAuthorization authorization);

}  // namespace virtualdesktop::peer::testing
