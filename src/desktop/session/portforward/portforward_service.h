#pragma once

// The session end of port forwarding: opening the feature's two channels
// with their reader and forward manager, and serving each connection
// channel the machine opens for a remote forward.

#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/events/session_events.h"
#include "desktop/session/portforward/forward_state.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

inline constexpr auto kRemoteOpenLimit = std::chrono::seconds(15);
inline constexpr auto kCreatingLimit = std::chrono::seconds(40);
inline constexpr auto kTcpConnectLimit = std::chrono::seconds(60);

// Opens the control and service channels and starts their reader and the
// forward manager on `executor`; the open failure's text otherwise.
base::Result<std::shared_ptr<PortForwarding>, std::string> open_portforward_channels(
    const base::Executor& executor, const std::shared_ptr<virtualdesktop::transport::Connection>& connection,
    SessionEventCallback events);

// Passes every Forward the machine reports to the callback; ends with the
// channel or at a message that does not decode.
base::Task<void> read_portforward_control(virtualdesktop::transport::Channel channel, SessionEventCallback events);

// One channel the machine opened for a remote forward ("...tcp" or "...udp"):
// finds the forward, connects to its target and relays. Refused with 1 when
// it names no remote forward of its protocol, with 2 when the target cannot
// be reached; dropped unanswered when no open message comes in time.
base::Task<void> serve_remote_forward_channel(std::shared_ptr<PortForwardShared> shared,
                                              virtualdesktop::transport::IncomingChannel channel);

// Port forwarding for the sessions of one runtime: what a session's
// forwarding calls when the session offers port forwarding and when the
// machine opens a connection channel.
class SessionPortForwardService {
 public:
  explicit SessionPortForwardService(base::Executor executor) : executor_(std::move(executor)) {}

  base::Result<std::shared_ptr<PortForwarding>, std::string> open_portforward_channels(
      const std::shared_ptr<virtualdesktop::transport::Connection>& connection, SessionEventCallback events) const {
    return session::open_portforward_channels(executor_, connection, std::move(events));
  }
  // Serves the channel in a task of its own.
  void serve_remote_forward_channel(const std::shared_ptr<PortForwarding>& forwarding,
                                    virtualdesktop::transport::IncomingChannel channel) const;

 private:
  base::Executor executor_;
};

}  // namespace desktop::session
