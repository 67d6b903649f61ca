#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/connection/connection_task.h"
#include "desktop/service/api/norla_api.h"
#include "desktop/session/participant/offers.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/shared_port/shared_port.h"

namespace app::connection {

// What the steps need of the program besides one connection's inputs: how
// new peer connections make their offers, and the neighbouring services
// each seamless session sets up.
struct SessionServices {
  std::shared_ptr<const desktop::session::OfferMaker> offers;
  std::function<std::shared_ptr<desktop::session::SessionNeighbours>()> neighbours;
};

// This program's services: peer connections of the process's WebRTC stack,
// over the shared UDP port when one is open, and sessions with the features
// this program has (session_features.h).
SessionServices native_session_services(base::Executor executor,
                                        std::shared_ptr<virtualdesktop::peer::NativeStack> stack,
                                        std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port);

// The steps through the device service: `open_session` for the account on
// the machine, the participant join with the machine's signing key, and the
// seamless session, which leaves the session at a stop.
class ServiceSteps final : public ConnectionSteps {
 public:
  ServiceSteps(desktop_service::NorlaApi api, std::string machine_id, std::string account,
               std::array<std::uint8_t, 32> machine_key, SessionServices services);

  base::Task<desktop_service::ApiResult<std::string>> open_session() override;
  base::Task<base::Result<desktop::session::Participant, desktop::session::ParticipantError>> join(
      std::string session_id) override;
  base::Task<base::Result<void, desktop::session::SessionError>> run_session(
      desktop::session::Participant participant, SharedCanvases canvases, desktop::session::SeamlessEventSink sink,
      base::Receiver<HostEvent> host_events) override;

 private:
  desktop_service::NorlaApi api_;
  std::string machine_id_;
  std::string account_;
  std::array<std::uint8_t, 32> machine_key_;
  SessionServices services_;
};

}  // namespace app::connection
