// The session's forwarding of ports and of this computer's SSH agent, over
// the forwarding components; what they report goes to the session as its
// forwarding events.

#include <utility>

#include "app/connection/session_features.h"
#include "desktop/session/portforward/portforward_service.h"

namespace app::connection {

namespace ds = desktop::session;

void SessionFeatures::start_port_forwarding(const std::shared_ptr<Connection>& connection, const Offered& offered,
                                            std::function<void(ds::PortForwardNotice)> events) {
  auto callback = std::make_shared<const std::function<void(ds::SessionEvent)>>(
      [events = std::move(events)](ds::SessionEvent event) {
        if (events) events(ds::PortForwardNotice{std::move(event)});
      });
  // Without an environment of its own the agent is looked up in this
  // process's environment at each connection.
  forwarding_ = ds::start_port_forwarding(executor_, connection, offered, std::move(callback),
                                          std::make_shared<const ds::SessionPortForwardService>(executor_), nullptr);
}

void SessionFeatures::update_ssh_agent_channel(ds::ForwardingSetting setting) {
  // Settings come through the loop's host events, which it reads only after
  // its set-up, so the forwarding is there unless the set-up ended first.
  if (forwarding_) ds::update_ssh_agent_channel(*forwarding_, std::move(setting));
}

void SessionFeatures::route_forwarding_channel(virtualdesktop::transport::IncomingChannel channel) {
  if (!forwarding_) {
    channel.refuse(virtualdesktop::transport::OpenFailureReason::AdministrativelyProhibited);
    return;
  }
  ds::route_forwarding_channel(*forwarding_, std::move(channel));
}

}  // namespace app::connection
