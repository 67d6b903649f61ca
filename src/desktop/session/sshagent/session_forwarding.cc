/*
 * Turns offered channel types, setting changes and machine-opened channels into running port
 * forwarding and SSH agent tasks. start_port_forwarding builds the SessionForwarding state that
 * the other functions work on, so it has to run first. Switching the agent on or off fills or
 * clears `agent`, and route_forwarding_channel accepts agent connections only while it is filled.
 * A feature that fails to start is logged and left out, and the session goes on.
 */
#include "desktop/session/sshagent/session_forwarding.h"

#include <utility>
#include <variant>

#include "base/log.h"
#include "base/task.h"
#include "desktop/session/sshagent/agent_bridge.h"
#include "desktop/session/sshagent/agent_provider.h"
#include "desktop/session/sshagent/local_agent.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace agent = norla::proto::sshagent;

namespace {

constexpr std::string_view kFeatures = "desktop_session::features";
constexpr std::string_view kPortForward = "marquen.norla.portforward.v1";
constexpr std::string_view kPortForwardService = "marquen.norla.portforward.v1.PortForwardService";
constexpr std::string_view kPortForwardTcp = "marquen.norla.portforward.v1.tcp";
constexpr std::string_view kPortForwardUdp = "marquen.norla.portforward.v1.udp";

bool offers(const std::unordered_set<std::string>& offered, std::string_view type) {
  return offered.count(std::string(type)) != 0;
}

// A null callback drops the event here, so callers need no check of their own.
void emit(const SessionEventCallback& events, SessionEvent event) {
  if (events) (*events)(std::move(event));
}

// The closing std::get relies on the two checks before it; a further alternative in ProviderReport
// would make it throw.
SshAgentEvent agent_event(agent::ProviderReport report) {
  if (std::holds_alternative<agent::ProviderNotReady>(report)) return ssh_agent_event::Waiting{};
  if (auto* ready = std::get_if<agent::ProviderReady>(&report)) {
    return ssh_agent_event::Ready{std::move(ready->auth_sock_path)};
  }
  return ssh_agent_event::Failed{std::move(std::get<agent::ProviderFailed>(report).message)};
}

}  // namespace

SessionForwarding start_port_forwarding(const base::Executor& executor,
                                        std::shared_ptr<transport::Connection> connection,
                                        const std::unordered_set<std::string>& offered, SessionEventCallback events,
                                        std::shared_ptr<const SessionPortForwardService> port_service,
                                        std::shared_ptr<const agent::Environment> env) {
  SessionForwarding out;
  out.executor = executor;
  // Both are needed: this side opens the provider channel, while the machine opens one connection
  // channel per agent connection.
  out.agent_offered = offers(offered, agent::kProviderChannelType) && offers(offered, agent::kConnectionChannelType);
  // UDP is not required: a machine offering only the other three types still gets port forwarding.
  if (port_service && offers(offered, kPortForward) && offers(offered, kPortForwardService) &&
      offers(offered, kPortForwardTcp)) {
    auto started = port_service->open_portforward_channels(connection, events);
    if (started) {
      out.port_forwarding = std::move(*started);
    } else {
      base::log::info(kFeatures, "port forwarding did not start", {{"error", started.error()}});
    }
  }
  // Moved only now, because open_portforward_channels above still uses all three.
  out.connection = std::move(connection);
  out.events = std::move(events);
  out.port_service = std::move(port_service);
  // Never null from here on; later code dereferences it unchecked.
  out.env = env ? std::move(env) : std::make_shared<const agent::ProcessEnvironment>();
  return out;
}

// A failed open returns before anything is spawned. The caller must keep the sender, since
// dropping it stops the provider.
base::Result<base::Sender<base::Unit>, transport::TransportError> open_sshagent_channel(
    SessionForwarding& forwarding, SessionEventCallback events) {
  auto opened = forwarding.connection->open_channel(agent::kProviderChannelType);
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  auto [stop_tx, stop_rx] = base::bounded<base::Unit>(1);
  // The sink owns its callback and holds no reference to `forwarding`, as the detached task is not
  // tied to its lifetime.
  AgentReportSink reports = [events = std::move(events)](agent::ProviderReport report) {
    emit(events, session_event::SshAgent{agent_event(std::move(report))});
  };
  base::spawn_detached(forwarding.executor, run_agent_provider(std::move(*opened), std::move(stop_rx),
                                                               std::move(reports),
                                                               agent::make_provider_request(*forwarding.env)));
  return std::move(stop_tx);
}

void update_ssh_agent_channel(SessionForwarding& forwarding, ForwardingSetting setting) {
  if (auto* forwards = std::get_if<forwarding_setting::Forwards>(&setting)) {
    if (forwarding.port_forwarding) {
      forwarding.port_forwarding->set_wanted(std::move(forwards->specs));
    } else if (!forwards->specs.empty()) {
      // An empty list asks for nothing, so without port forwarding it passes silently.
      emit(forwarding.events, session_event::ForwardsUnavailable{});
    }
    return;
  }
  const bool enabled = std::get<forwarding_setting::SshAgent>(setting).enabled;
  if (!enabled) {
    // Switching off twice reports Stopped once.
    if (forwarding.agent) {
      forwarding.agent.reset();
      emit(forwarding.events, session_event::SshAgent{ssh_agent_event::Stopped{}});
    }
    return;
  }
  // Also true after a provider ended by itself, since only switching off clears `agent`;
  // restarting takes off, then on.
  if (forwarding.agent) return;
  if (!forwarding.agent_offered) {
    emit(forwarding.events, session_event::SshAgent{ssh_agent_event::NotOffered{}});
    return;
  }
  auto opened = open_sshagent_channel(forwarding, forwarding.events);
  if (!opened) {
    // `agent` stays empty here, so the next switch-on tries again.
    base::log::info(kFeatures, "the SSH agent was not offered", {{"error", opened.error().text()}});
    return;
  }
  forwarding.agent = std::move(*opened);
}

void route_forwarding_channel(SessionForwarding& forwarding, transport::IncomingChannel channel) {
  const std::string type = channel.channel_type();
  // With the agent off, this type matches neither branch and ends in the refusal below.
  if (type == agent::kConnectionChannelType && forwarding.agent) {
    base::spawn_detached(forwarding.executor,
                         bridge_agent_connection(std::move(channel), local_agent_socket_path(*forwarding.env)));
    return;
  }
  if ((type == kPortForwardTcp || type == kPortForwardUdp) && forwarding.port_forwarding && forwarding.port_service) {
    forwarding.port_service->serve_remote_forward_channel(forwarding.port_forwarding, std::move(channel));
    return;
  }
  channel.refuse(transport::OpenFailureReason::AdministrativelyProhibited);
}

}  // namespace desktop::session
