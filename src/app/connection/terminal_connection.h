#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/session_types.h"
#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/service/api/norla_api.h"
#include "desktop/session/events/session_events.h"
#include "desktop/session/participant/participant.h"
#include "desktop/session/terminal/terminal_session.h"

// The task behind one terminal page: it opens a fresh session on the
// machine, joins it, runs the terminal there while it relays the page's
// input, joins again after a lost participant or a failed terminal, and
// reports every step as a `TerminalEvent`, ending after exactly one final
// event: `Failed`, `Exited` (the remote process's exit, or the session's
// end) or `Closed`.
namespace app::connection {

using controller::TerminalEvent;
using controller::TerminalInput;

inline constexpr const char* kTerminalLogTarget = "marquen_norla_desktop::terminal";

// Commands waiting for the session side of one join; the relay waits for
// room, leaving later input in the page's queue.
inline constexpr std::size_t kTerminalCommandQueue = 64;

// The four steps of a terminal, as the service, the participant and the
// session side carry them out; a seam so that the retry rules run in
// virtual time.
class TerminalSteps {
 public:
  virtual ~TerminalSteps() = default;
  // Creates a new session on the machine (never an existing one); yields its id.
  virtual base::Task<desktop_service::ApiResult<std::string>> create_session() = 0;
  virtual base::Task<base::Result<desktop::session::Participant, desktop::session::ParticipantError>> join(
      std::string session_id) = 0;
  // Runs the terminal on the joined participant until it ends. The offset
  // is the terminal's, kept across joins; the end of `commands` closes the
  // terminal and leaves the participant.
  virtual base::Task<desktop::session::TerminalOutcome> run_terminal(
      desktop::session::Participant participant, std::shared_ptr<std::uint64_t> output_offset,
      desktop::session::SessionEventCallback events, base::Receiver<desktop::session::TerminalCommand> commands) = 0;
  virtual base::Task<desktop_service::ApiResult<void>> close_session(std::string session_id) = 0;
};

struct TerminalChannels {
  // Read by the controller's relay; the task drops it when it ends.
  base::Sender<TerminalEvent> events;
  // From the page and the controller; its end counts as `Close`.
  base::Receiver<TerminalInput> input;
};

// `machine_id` must be a UUID; the steps are only used once it is.
base::Task<void> run_terminal_connection(std::shared_ptr<TerminalSteps> steps, std::string machine_id,
                                         TerminalChannels channels);

}  // namespace app::connection
