#pragma once

// The agent's end of the session channel: takes the client's hello, answers
// with a ServerHello naming the granted channel types, answers pings, and
// closes when told to.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

namespace sv1 = ::marquen::norla::session::v1;

struct SessionBehaviour {
  // The types the ServerHello grants; nothing: every type the client asked
  // for but the withheld ones.
  std::optional<std::vector<std::string>> granted_types;
  std::vector<std::string> withheld_types;
  bool read_only = false;
  // Sent instead of the ServerHello.
  std::optional<sv1::Close> close_instead_of_hello;
  // A Ping before the ServerHello.
  bool ping_before_hello = false;
  // A Ping carrying this reading right after the ServerHello.
  std::optional<std::uint64_t> ping_after_hello;
  // Sent after the ServerHello (and its ping); the session then ends.
  std::optional<sv1::Close> close_after_hello;
};

// What the agent saw on one session channel, for the tests to read.
struct SessionReport {
  struct Hello {
    sv1::ClientHello hello;
  };
  struct Pong {
    std::uint64_t monotonic_ms = 0;
  };
  struct ClientClose {
    sv1::Close close;
  };
  // The session channel ended; `error` tells why when it was not a close.
  struct Ended {
    std::optional<std::string> error;
  };
  std::variant<Hello, Pong, ClientClose, Ended> event;
};

// Serves one accepted session channel until it ends.
base::Task<void> serve_session(virtualdesktop::transport::Channel channel, std::uint64_t participant_id,
                               SessionBehaviour behaviour, std::function<void(SessionReport)> report);

}  // namespace norla::testing::agent
