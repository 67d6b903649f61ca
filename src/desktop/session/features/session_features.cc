/*
 * Turns the set of offered channel types into a session's running forwardings, and later sorts
 * incoming channels by the state that leaves behind. SessionFeatures carries this state:
 * route_forwarding_channel() reads its port_forwarding pointer and ssh_agent_channel handle as
 * switches. create() sets only the first of them, so SSH-agent connections are refused until a
 * handle is stored in the second.
 */
#include "desktop/session/features/session_features.h"

#include "base/log.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;

namespace {

constexpr std::string_view kLog = "desktop_session::features";
constexpr std::string_view kPortForward = "marquen.norla.portforward.v1";
constexpr std::string_view kPortForwardService = "marquen.norla.portforward.v1.PortForwardService";
constexpr std::string_view kPortForwardTcp = "marquen.norla.portforward.v1.tcp";
constexpr std::string_view kPortForwardUdp = "marquen.norla.portforward.v1.udp";

bool offers(const std::unordered_set<std::string>& offered, std::string_view type) {
  return offered.count(std::string(type)) != 0;
}

}  // namespace

SessionFeatures SessionFeatures::create(std::shared_ptr<transport::Connection> connection,
                                        const std::unordered_set<std::string>& offered,
                                        std::shared_ptr<ForwardingServices> services) {
  SessionFeatures out;
  out.ssh_agent_offered = offers(offered, norla::proto::sshagent::kProviderChannelType) &&
                          offers(offered, norla::proto::sshagent::kConnectionChannelType);
  // The UDP type is not required: without it forwarding still starts, while a missing TCP type
  // means open_portforward_channels() is not even called.
  if (offers(offered, kPortForward) && offers(offered, kPortForwardService) && offers(offered, kPortForwardTcp)) {
    auto started = services->open_portforward_channels(connection);
    if (started) {
      out.port_forwarding = std::move(*started);
    } else {
      base::log::info(kLog, "port forwarding did not start", {{"error", started.error()}});
    }
  }
  // Moved only here, because the call above still needs both pointers.
  out.connection = std::move(connection);
  out.services = std::move(services);
  return out;
}

void route_forwarding_channel(SessionFeatures& features, transport::IncomingChannel channel) {
  const std::string type = channel.channel_type();
  // ssh_agent_offered plays no part here; an offered agent without a stored handle falls through
  // to the refusal at the end.
  if (type == norla::proto::sshagent::kConnectionChannelType && features.ssh_agent_channel) {
    features.services->serve_ssh_agent_connection(std::move(channel));
    return;
  }
  if ((type == kPortForwardTcp || type == kPortForwardUdp) && features.port_forwarding) {
    features.services->serve_port_forward_connection(features.port_forwarding, std::move(channel));
    return;
  }
  channel.refuse(transport::OpenFailureReason::AdministrativelyProhibited);
}

}  // namespace desktop::session
