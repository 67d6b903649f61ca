/*
 * Asks the event bus for a realtime ticket, posting the request as JSON, naming 201 as the
 * operation's status and decoding the answer as JSON.
 */
#include "eventbus/v1/client.h"

#include "rest/json_operation.h"

namespace eventbus::v1 {

base::Task<EventBusClient::Outcome<RealtimeTicket>> EventBusClient::create_realtime_ticket(
    const RealtimeTicketRequest& body) const {
  auto op = rest::make_operation("POST", "/api/v1/realtime/tickets", 201);
  op.json_body = rest::json_body(body);
  op.envelope_statuses = {400, 401, 403, 404, 503};
  return call<RealtimeTicket>(std::move(op), rest::json_answer<RealtimeTicket>());
}

}  // namespace eventbus::v1
