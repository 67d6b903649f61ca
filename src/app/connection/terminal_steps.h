#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "app/connection/service_steps.h"
#include "app/connection/terminal_connection.h"
#include "desktop/session/portforward/portforward_service.h"

namespace app::connection {

// The steps through the device service: a new session on the machine, the
// participant join of the desktop connection's steps, and the session side
// of the terminal with this program's port forwarding.
class ServiceTerminalSteps final : public TerminalSteps {
 public:
  ServiceTerminalSteps(base::Executor executor, desktop_service::NorlaApi api, std::string machine_id,
                       std::array<std::uint8_t, 32> machine_key, SessionServices services);

  base::Task<desktop_service::ApiResult<std::string>> create_session() override;
  base::Task<base::Result<desktop::session::Participant, desktop::session::ParticipantError>> join(
      std::string session_id) override;
  base::Task<desktop::session::TerminalOutcome> run_terminal(
      desktop::session::Participant participant, std::shared_ptr<std::uint64_t> output_offset,
      desktop::session::SessionEventCallback events,
      base::Receiver<desktop::session::TerminalCommand> commands) override;
  base::Task<desktop_service::ApiResult<void>> close_session(std::string session_id) override;

 private:
  desktop_service::NorlaApi api_;
  std::string machine_id_;
  ServiceSteps joins_;
  std::shared_ptr<const desktop::session::SessionPortForwardService> port_service_;
};

}  // namespace app::connection
