#pragma once

#include "eventbus/v1/ticket.h"
#include "rest/client.h"

namespace eventbus::v1 {

struct EventBusService {};

// An event-bus call that got no usable answer.
using EventBusClientError = rest::ClientError<EventBusService>;

// The event bus's REST client (realtime tickets). Callers put the
// project-scoped bearer token into a copy.
class EventBusClient : public rest::BasicClient<EventBusService> {
 public:
  using BasicClient::BasicClient;

  // The bus reads its error envelope only for 400, 401, 403, 404 and 503;
  // any other failing status keeps its body as text alone.
  base::Task<Outcome<RealtimeTicket>> create_realtime_ticket(const RealtimeTicketRequest& body) const;
};

}  // namespace eventbus::v1
