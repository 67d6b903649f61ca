#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "app/controller/session_types.h"
#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/service/api/norla_api.h"
#include "desktop/session/participant/participant.h"
#include "desktop/session/seamless/events/seamless_events.h"
#include "desktop/session/seamless/loop/seamless_session.h"

// The task that owns one desktop connection to one machine: it opens (or
// takes over) the machine's desktop session, joins it, runs the seamless
// session until it ends and tries again after a lost participant or a
// failed session, reporting every step to the controller.
namespace app::connection {

using controller::ConnectionEvent;
using controller::EventLoopCallback;
using controller::HostEvent;
using controller::SeamlessEvent;
using controller::SharedCanvases;

inline constexpr const char* kLogTarget = "marquen_norla_desktop::connection";

// The wait before the next attempt: 500 ms doubled per failure, capped at 15 s.
std::chrono::milliseconds retry_delay(std::uint32_t failures);

// More failures than this in a row end the connection.
inline constexpr std::uint32_t kFailureLimit = 4;

// A session that ends (lost or failed) sooner than this after its join is
// an interruption: consecutive interruptions back off like join failures,
// so a session that breaks right after every join does not keep the
// service busy. A session that ran at least this long starts the count anew.
inline constexpr std::chrono::seconds kSteadySession{30};

// The three steps of an attempt, as the service, the participant and the
// seamless session carry them out; a seam so that the retry rules run in
// virtual time.
class ConnectionSteps {
 public:
  virtual ~ConnectionSteps() = default;
  // Opens or takes over the machine's desktop session; yields its id.
  virtual base::Task<desktop_service::ApiResult<std::string>> open_session() = 0;
  virtual base::Task<base::Result<desktop::session::Participant, desktop::session::ParticipantError>> join(
      std::string session_id) = 0;
  // Runs the joined session until it ends. Its end notice reaches `sink`
  // before it returns.
  virtual base::Task<base::Result<void, desktop::session::SessionError>> run_session(
      desktop::session::Participant participant, SharedCanvases canvases, desktop::session::SeamlessEventSink sink,
      base::Receiver<HostEvent> host_events) = 0;
};

// What the task is started with besides its steps.
struct ConnectionChannels {
  SharedCanvases canvases;
  // Sends a seamless event to the event loop, tagged with the machine.
  EventLoopCallback event_loop;
  // Read by the controller's relay; the task drops it when it ends.
  base::Sender<ConnectionEvent> events;
  // From the controller and the window host.
  base::Receiver<HostEvent> host_events;
};

// Reports `Connecting` first and exactly one `Failed` or `Ended` last.
base::Task<void> run_desktop_connection(std::shared_ptr<ConnectionSteps> steps, ConnectionChannels channels);

// Where one event of a running seamless session goes: the kinds the
// controller handles become `Session` reports on `events`, the session's end
// notice is dropped (the session returns it as its outcome as well), the
// machine's reachability goes to both, and every other kind goes boxed to
// the event loop.
void route_seamless_event(base::Sender<ConnectionEvent>& events, const EventLoopCallback& event_loop,
                          SeamlessEvent event);

}  // namespace app::connection
