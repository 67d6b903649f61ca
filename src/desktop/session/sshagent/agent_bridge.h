#pragma once

#include <string>

#include "base/async.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

inline constexpr std::string_view kAgentUnreachableText = "the SSH agent of this computer is not reachable";
inline constexpr std::string_view kAgentFailedText = "the SSH agent of this computer failed a request";

// Relays one agent connection that a program on the machine opened: the
// channel gets a connection of its own to the local agent at `socket_path`
// and carries one request at a time. Requests the filter refuses are
// answered with the agent protocol's failure byte and never reach the
// agent. An agent that cannot be reached refuses the channel (code 2); a
// request of unusable length closes it with 4, an agent that fails with 2,
// the channel's end with 1.
base::Task<void> bridge_agent_connection(virtualdesktop::transport::IncomingChannel incoming, std::string socket_path);

}  // namespace desktop::session
