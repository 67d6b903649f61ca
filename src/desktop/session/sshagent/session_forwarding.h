#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "desktop/session/events/session_events.h"
#include "desktop/session/portforward/forward_state.h"
#include "desktop/session/portforward/portforward_service.h"
#include "norla/proto/sshagent/agent_provider.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// The forwarding of one session (ports and this computer's SSH agent), owned
// and touched only by the session's main loop.
struct SessionForwarding {
  base::Executor executor;
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  SessionEventCallback events;
  // The sending side of the running provider's stop signal: present exactly
  // while a provider runs (or ran and was not switched off).
  std::optional<base::Sender<base::Unit>> agent;
  std::shared_ptr<const SessionPortForwardService> port_service;
  std::shared_ptr<PortForwarding> port_forwarding;  // null: no port forwarding
  bool agent_offered = false;
  // Read anew for every agent connection: where this computer's agent is.
  std::shared_ptr<const norla::proto::sshagent::Environment> env;
};

// Builds the session's forwarding: the SSH agent counts as offered when both
// of its channel types are; port forwarding starts when its three types are
// offered and a service is given, and a start that fails is logged ("port
// forwarding did not start") and left out. Without `env` the agent is found
// through this process's environment.
SessionForwarding start_port_forwarding(const base::Executor& executor,
                                        std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                        const std::unordered_set<std::string>& offered, SessionEventCallback events,
                                        std::shared_ptr<const SessionPortForwardService> port_service,
                                        std::shared_ptr<const norla::proto::sshagent::Environment> env);

// Opens the provider channel and starts its task; the task reports through
// `events` and stops when the returned sender is dropped.
base::Result<base::Sender<base::Unit>, virtualdesktop::transport::TransportError> open_sshagent_channel(
    SessionForwarding& forwarding, SessionEventCallback events);

// Applies one setting change at once: switches the agent's provider on or
// off (reporting Stopped or NotOffered), or hands a list of wanted forwards
// to the port forwarding (ForwardsUnavailable when there is none).
void update_ssh_agent_channel(SessionForwarding& forwarding, ForwardingSetting setting);

// A channel the machine opened: an agent connection while the provider runs,
// a TCP or UDP connection while port forwarding runs (each in a task of its
// own); anything else is refused as administratively prohibited.
void route_forwarding_channel(SessionForwarding& forwarding, virtualdesktop::transport::IncomingChannel channel);

}  // namespace desktop::session
