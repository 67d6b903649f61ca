#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <variant>

#include "app/user_error.h"
#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"

namespace app::connection {

// The wait before the next attempt: 500 ms doubled per failure, capped at 15 s.
std::chrono::milliseconds retry_delay(std::uint32_t failures);

// More join failures than this in a row end the connection.
inline constexpr std::uint32_t kJoinFailureLimit = 4;

// A failed service call: `status` is set when the service answered.
struct ServiceFailure {
  std::optional<int> status;
  std::string message;
  std::string text() const { return message; }
};

// How a seamless session ended.
struct SessionOutcome {
  enum class Kind { ended, participant_lost, no_desktop, failed } kind = Kind::ended;
  std::string detail;  // the loss reason or the failure's text
};

// A request from the controller or the window host that the task keeps
// across attempts (a launch request or a privilege decision) or acts on.
struct HostCommand {
  enum class Kind { deliver, input, stop } kind = Kind::deliver;
  std::string payload;
};

// The neighbours of the task: the service API, the participant join and the
// seamless session, narrowed so that the retry rules run in virtual time.
class ConnectionSteps {
 public:
  virtual ~ConnectionSteps() = default;
  // Opens or takes over the machine's desktop session; yields its id.
  virtual base::Task<base::Result<std::string, ServiceFailure>> open_session() = 0;
  virtual base::Task<base::Result<void, ServiceFailure>> join(const std::string& session_id) = 0;
  // Runs the joined session until it ends; `held` are the commands that
  // waited for a session, in arrival order.
  virtual base::Task<SessionOutcome> run_session(std::deque<HostCommand> held) = 0;
  // The text of a failure the service answered.
  virtual UserError service_error(const ServiceFailure& f) = 0;
};

struct ConnectionEvent {
  struct Connecting {};
  struct Connected { std::string session_id; };
  struct Retrying {};
  struct Failed { UserError error; };
  struct Ended {};
  std::variant<Connecting, Connected, Retrying, Failed, Ended> value;
};

inline constexpr const char* kLogTarget = "marquen_norla_desktop::connection";

// Opens, joins and runs the machine's session until it ends, is stopped or
// the task gives up. Every step is reported on `events`; the last event is
// exactly one Failed or Ended.
base::Task<void> run_desktop_connection(ConnectionSteps& steps,
                                        base::Sender<ConnectionEvent> events,
                                        base::Receiver<HostCommand>& commands);

}  // namespace app::connection
