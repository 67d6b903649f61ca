#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "desktop/session/participant/end_reason.h"
#include "desktop/session/participant/participant_api.h"
#include "virtualdesktop/peer/rtc_configuration.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer {
class Signaling;
}

namespace desktop::session {

class OfferMaker;

// The RTC configuration for the next PeerConnection: renewals replace it,
// new PeerConnections copy it. The lock is held only to copy or replace.
class RtcConfigurationSlot {
 public:
  explicit RtcConfigurationSlot(virtualdesktop::peer::RtcConfiguration config) : config_(std::move(config)) {}

  virtualdesktop::peer::RtcConfiguration get() const {
    std::lock_guard lock(mu_);
    return config_;
  }
  void replace(virtualdesktop::peer::RtcConfiguration config) {
    std::lock_guard lock(mu_);
    config_ = std::move(config);
  }

 private:
  mutable std::mutex mu_;
  virtualdesktop::peer::RtcConfiguration config_;
};

// What the participant's long-lived work shares: the service calls, the
// identity of the participant, its peer link and its end reason.
struct ParticipantContext {
  std::shared_ptr<const ParticipantApi> api;
  std::string session_id;
  std::int64_t participant_id = 0;
  std::shared_ptr<virtualdesktop::peer::Signaling> signaling;
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  std::shared_ptr<const OfferMaker> offers;
  std::shared_ptr<RtcConfigurationSlot> rtc_configuration;
  std::shared_ptr<EndReasonSender> end_reason;
};

// Records the end that a terminal API failure means (unless an end is
// recorded already) and closes the transport connection, which ends the
// participant's task.
void end_participant_with_error(const ParticipantContext& participant, const desktop_service::NorlaApiError& error);

}  // namespace desktop::session
