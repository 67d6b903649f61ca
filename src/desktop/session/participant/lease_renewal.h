#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "crypto/ed25519.h"
#include "desktop/session/participant/participant_context.h"
#include "virtualdesktop/peer/trust/service_trust.h"

namespace desktop::session {

inline constexpr auto kRenewalInterval = std::chrono::seconds(15);
inline constexpr auto kRenewalRetry = std::chrono::seconds(3);

struct RenewalInputs {
  std::shared_ptr<const ParticipantApi> api;
  std::string session_id;
  std::string machine_id;
  std::int64_t participant_id = 0;
  crypto::Ed25519PublicKey participant_key{};
  std::shared_ptr<virtualdesktop::peer::Signaling> signaling;
  std::string issuer;
  std::shared_ptr<virtualdesktop::peer::ServiceKeysSlot> service_keys;
  std::shared_ptr<virtualdesktop::peer::ServiceClock> service_clock;
  std::shared_ptr<RtcConfigurationSlot> rtc_configuration;
  std::shared_ptr<EndReasonSender> end_reason;
};

// Keeps the participant's lease at the service: renews it every 15 seconds
// (3 seconds after a failed attempt), handing back the PeerConnections'
// current peer authorizations, and applies what the answer renews: the
// service keys, the participant's own authorization (its digest for the peer
// link; its time for the service clock only once it holds as at the join),
// the RTC configuration and the peer authorizations. Ends
// only when the service says the session or the participant is gone,
// recording the participant's end first.
base::Task<void> renew_participant(RenewalInputs inputs);

}  // namespace desktop::session
