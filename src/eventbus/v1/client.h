#pragma once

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
};

}  // namespace eventbus::v1
