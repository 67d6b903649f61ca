#pragma once

#include "rest/client.h"

namespace norla::v1 {

struct NorlaService {};

// A device-service call that got no usable answer.
using NorlaClientError = rest::ClientError<NorlaService>;

// The device service's REST client: sessions, participants, peer
// connections, machines and privilege requests under "/api/v1/". A plain
// value: callers put the project-scoped bearer token into a copy.
class NorlaClient : public rest::BasicClient<NorlaService> {
 public:
  using BasicClient::BasicClient;
};

}  // namespace norla::v1
