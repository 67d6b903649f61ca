#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/signin/oidc/login.h"
#include "desktop/service/realtime/connection.h"
#include "eventbus/v1/client.h"
#include "eventbus/v1/ticket.h"
#include "http/connector.h"

// The realtime task's tickets: a project-scoped token from the Login's
// cache, then one ticket request at the event bus.
namespace desktop_service::realtime {

// The events a ticket is asked for, in this order.
inline constexpr std::array<std::string_view, 3> kTicketEvents = {
    "marquen.norla.privilege.requested",
    "marquen.norla.privilege.decided",
    "marquen.norla.participant.ended",
};

// One ticket for the project, or the display text of why there is none (the
// token's failure, or the event bus's service error). Never retries; an
// answer outside the event bus's contract is logged as a warning.
base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>> obtain_realtime_ticket(
    std::string project_id, eventbus::v1::EventBusClient client, std::shared_ptr<desktop_signin::Login> login);

// The ticket source of the realtime task for one project.
TicketSource realtime_ticket_source(std::shared_ptr<desktop_signin::Login> login, std::string project_id,
                                    eventbus::v1::EventBusClient client);

// Starts the realtime task for the project: tickets from the event bus at
// `eventbus_api` over the shared HTTP client, the websocket at
// `realtime_endpoint`. Dropping the returned receiver ends the task.
base::Receiver<RealtimeEvent> spawn_project_realtime(base::Executor executor, std::string realtime_endpoint,
                                                     std::string_view eventbus_api, std::string project_id,
                                                     std::shared_ptr<desktop_signin::Login> login,
                                                     const http::Connector& connector);

}  // namespace desktop_service::realtime
