#pragma once

#include <functional>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/service/realtime/events.h"
#include "desktop/service/realtime/socket.h"
#include "eventbus/v1/ticket.h"
#include "http/connector.h"

// The realtime task: one websocket subscription to the event bus for the
// selected project, kept alive across failures, feeding `RealtimeEvent`s to
// the controller.
namespace desktop_service::realtime {

inline constexpr const char* kLogTarget = "desktop_norla::realtime";

// Asks the event bus for a ticket for the project (scoped token and ticket
// request); the error is a display text.
using TicketSource =
    std::function<base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>>()>;

// Sixteen bytes of the secure random source.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;
void secure_random_bytes(std::span<std::uint8_t> out);

// A random version-4 UUID in the lower-case hyphenated form.
std::string make_client_id(const RandomBytes& random);

// The controller dropped its end of the event queue.
struct Finished {
  friend bool operator==(const Finished&, const Finished&) = default;
};

struct ConnectionInputs {
  std::string endpoint;  // the "eventbus_realtime" setting
  std::string client_id;
  TicketSource tickets;
  SocketOpener open;
};

// One connection, from ticket to its end: `Finished`, or why it ended.
base::Task<std::variant<Finished, std::string>> run_realtime_connection(
    const ConnectionInputs& inputs, base::Sender<RealtimeEvent>& events);

// Connections one after another with a growing randomised pause between
// them, until the controller drops its end of the queue.
base::Task<void> run_realtime_task(ConnectionInputs inputs, base::Sender<RealtimeEvent> events,
                                   RandomBytes random);

// Starts the task for one project on `executor` and hands back the receiving
// end of its event queue; dropping that is how the task is ended.
base::Receiver<RealtimeEvent> spawn_realtime_connection(base::Executor executor,
                                                        std::string realtime_endpoint,
                                                        TicketSource tickets,
                                                        const http::Connector& connector);

}  // namespace desktop_service::realtime
