#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "base/timestamp.h"
#include "json/codec.h"

// The event bus's ticket, which opens the realtime websocket.
namespace eventbus::v1 {

struct RealtimeTicketRequest {
  std::vector<std::string> events;  // the event names the ticket is to cover
  friend bool operator==(const RealtimeTicketRequest&, const RealtimeTicketRequest&) = default;
};

constexpr auto describe(std::type_identity<RealtimeTicketRequest>) {
  return json::record("RealtimeTicketRequest",
                             json::field("events", &RealtimeTicketRequest::events));
}

struct RealtimeTicket {
  base::Timestamp expires_at;  // the ticket is renewed before this moment
  std::string ticket;
  std::vector<std::string> topics;  // subscribed to exactly, in this order
  friend bool operator==(const RealtimeTicket&, const RealtimeTicket&) = default;
};

constexpr auto describe(std::type_identity<RealtimeTicket>) {
  using json::field;
  return json::record("RealtimeTicket", field("expires_at", &RealtimeTicket::expires_at),
                             field("ticket", &RealtimeTicket::ticket),
                             field("topics", &RealtimeTicket::topics));
}

}  // namespace eventbus::v1

NORLA_JSON_EXTERN_CODEC(eventbus::v1::RealtimeTicketRequest);
NORLA_JSON_EXTERN_CODEC(eventbus::v1::RealtimeTicket);
