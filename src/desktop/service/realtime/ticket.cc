/*
 * Obtains a realtime ticket in two steps, a project-scoped token from the login and then a request
 * to the event bus made with that token. The steps are wrapped in a callable source, which is
 * handed to the realtime connection together with the executor, endpoint and connector. Either
 * step's failure becomes plain text and ends that attempt.
 */
#include "desktop/service/realtime/ticket.h"

#include <utility>

#include "desktop/signin/iam/scoped_tokens.h"
#include "rest/service_result.h"

namespace desktop_service::realtime {

// The parameters are taken by value so that the coroutine owns them while it is suspended.
base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>> obtain_realtime_ticket(
    std::string project_id, eventbus::v1::EventBusClient client, std::shared_ptr<desktop_signin::Login> login) {
  auto token = co_await desktop_signin::obtain_scoped_token(*login, std::move(project_id));
  // Without a token the event bus is not contacted.
  if (!token) co_return base::make_unexpected(token.error().text());
  // The scoped token replaces whatever bearer the given client carried.
  client.bearer_token = std::move(token->token);
  eventbus::v1::RealtimeTicketRequest request;
  request.events.assign(kTicketEvents.begin(), kTicketEvents.end());
  auto ticket = rest::into_service_result(co_await client.create_realtime_ticket(request), kLogTarget);
  if (!ticket) co_return base::make_unexpected(ticket.error().text());
  co_return std::move(*ticket);
}

TicketSource realtime_ticket_source(std::shared_ptr<desktop_signin::Login> login, std::string project_id,
                                    eventbus::v1::EventBusClient client) {
  // Each call copies the captures, so the source can be called repeatedly and a bearer token set
  // during one call does not carry over to the next.
  return [login = std::move(login), project_id = std::move(project_id), client = std::move(client)] {
    return obtain_realtime_ticket(project_id, client, login);
  };
}

base::Receiver<RealtimeEvent> spawn_project_realtime(base::Executor executor, std::string realtime_endpoint,
                                                     std::string_view eventbus_api, std::string project_id,
                                                     std::shared_ptr<desktop_signin::Login> login,
                                                     const http::Connector& connector) {
  eventbus::v1::EventBusClient client(connector.http, eventbus_api);
  return spawn_realtime_connection(std::move(executor), std::move(realtime_endpoint),
                                   realtime_ticket_source(std::move(login), std::move(project_id), std::move(client)),
                                   connector);
}

}  // namespace desktop_service::realtime
