/*
 * Carries one terminal through the device service: creates a session on a fixed machine, joins it
 * as a participant, runs the terminal over that participant and closes the session by its id. The
 * id from the creation is what the join and the close take, and the joined participant is moved
 * into the run. Joining is delegated to the steps that desktop connections use, while creating and
 * closing go straight to the API, whose errors reach the caller unchanged.
 */
#include "app/connection/terminal_steps.h"

#include <utility>

#include "base/uuid.h"
#include "desktop/session/participant/participant_api.h"

namespace app::connection {

namespace ds = desktop::session;

// The members copy the API and the machine id because the same parameters are moved into the join
// steps right after; moving them sooner would hand those steps moved-from values.
ServiceTerminalSteps::ServiceTerminalSteps(base::Executor executor, desktop_service::NorlaApi api,
                                           std::string machine_id, std::array<std::uint8_t, 32> machine_key,
                                           SessionServices services)
    : api_(api),
      machine_id_(machine_id),
      joins_(std::move(api), std::move(machine_id), {}, machine_key, std::move(services)),
      port_service_(std::make_shared<ds::SessionPortForwardService>(std::move(executor))) {}

base::Task<desktop_service::ApiResult<std::string>> ServiceTerminalSteps::create_session() {
  norla::v1::CreateSessionRequest request;
  // An id that does not parse as a UUID ends here as a 400 rejection in the same error type as a
  // service answer, and no request is sent.
  auto machine = base::Uuid::parse(machine_id_);
  if (!machine) {
    co_return base::make_unexpected(desktop_service::NorlaApiError(
        rest::ServiceError(rest::ServiceError::Rejected{400, "invalid machine id", {}, {}, {}})));
  }
  request.machine_id = *machine;
  auto session = co_await api_.create_session(std::move(request));
  if (!session) co_return base::make_unexpected(std::move(session.error()));
  co_return std::move(session->id);
}

base::Task<base::Result<ds::Participant, ds::ParticipantError>> ServiceTerminalSteps::join(std::string session_id) {
  co_return co_await joins_.join(std::move(session_id));
}

base::Task<ds::TerminalOutcome> ServiceTerminalSteps::run_terminal(ds::Participant participant,
                                                                   std::shared_ptr<std::uint64_t> output_offset,
                                                                   ds::SessionEventCallback events,
                                                                   base::Receiver<ds::TerminalCommand> commands) {
  // Everything the session side holds by reference lives in this frame.
  ds::TerminalSessionInputs inputs{participant,
                                   *output_offset,
                                   std::move(events),
                                   commands,
                                   [](ds::Participant p) { return ds::leave_participant(std::move(p)); },
                                   port_service_,
                                   nullptr};
  // Awaited here rather than returned as a task, so that the participant, the command receiver and
  // the offset's owner stay alive until the session has ended.
  co_return co_await ds::run_terminal_session(std::move(inputs));
}

base::Task<desktop_service::ApiResult<void>> ServiceTerminalSteps::close_session(std::string session_id) {
  auto closed = co_await api_.close_session(std::move(session_id));
  if (!closed) co_return base::make_unexpected(std::move(closed.error()));
  co_return desktop_service::ApiResult<void>{};
}

}  // namespace app::connection
