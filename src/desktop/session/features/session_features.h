#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/result.h"
#include "base/task.h"
#include "norla/proto/sshagent/agent_provider.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// The running port forwarding of a session; made by the forwarding itself.
class PortForwarding;

// What the forwarding of ports and of the local SSH agent does for a session:
// it opens the forwarding channels, and serves each connection channel the
// agent opens towards this client in a task of its own. It reports its
// events to the session through the callback it was made with.
class ForwardingServices {
 public:
  virtual ~ForwardingServices() = default;

  // Opens the port-forwarding channel and its rpc channel and starts the
  // forwarding; the failure's text otherwise.
  virtual base::Result<std::shared_ptr<PortForwarding>, std::string> open_portforward_channels(
      const std::shared_ptr<virtualdesktop::transport::Connection>& connection) = 0;
  // Relays one SSH-agent connection between the channel and the local agent.
  virtual void serve_ssh_agent_connection(virtualdesktop::transport::IncomingChannel channel) = 0;
  // Carries one forwarded TCP or UDP connection.
  virtual void serve_port_forward_connection(std::shared_ptr<PortForwarding> forwarding,
                                             virtualdesktop::transport::IncomingChannel channel) = 0;
};

// The forwarding features of one session, as the agent offered them.
struct SessionFeatures {
  // Starts port forwarding when the session offers its three channel types,
  // and notes whether the SSH agent can be forwarded. Never fails: port
  // forwarding that does not start is logged and left out.
  static SessionFeatures create(std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                const std::unordered_set<std::string>& offered,
                                std::shared_ptr<ForwardingServices> services);

  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  std::shared_ptr<ForwardingServices> services;
  // The running SSH-agent channel, while the user has the agent forwarded.
  std::optional<base::JoinHandle<void>> ssh_agent_channel;
  std::shared_ptr<PortForwarding> port_forwarding;  // null: not running
  bool ssh_agent_offered = false;
};

// Hands a channel the agent opened to the feature that serves it, or refuses
// it ("administratively prohibited") when that feature is not running.
void route_forwarding_channel(SessionFeatures& features, virtualdesktop::transport::IncomingChannel channel);

// The name under which this computer's SSH agent is offered.
inline std::string ssh_agent_label() {
  return norla::proto::sshagent::agent_display_name(norla::proto::sshagent::ProcessEnvironment{});
}

// What the agent's provider status means for the session.
using AgentStatusEvent = norla::proto::sshagent::ProviderReport;
inline AgentStatusEvent agent_event_from_result(const norla::proto::sshagent::pb::ProviderStatus& status) {
  return norla::proto::sshagent::provider_report(status);
}

}  // namespace desktop::session
