#pragma once

#include <memory>

#include "desktop/session/seamless/neighbours/neighbours.h"

namespace app::connection {

// The neighbours of a seamless session in a program that has none of the
// session's optional features yet (clipboard, drag and drop, file
// transfers, remote trays, port and SSH-agent forwarding): the session runs
// its windows, input, applications, notifications and privilege prompts,
// offers none of these, and refuses the channels the peer opens for them.
class NoSessionFeatures final : public desktop::session::SessionNeighbours {
 public:
  using Connection = desktop::session::Connection;
  using Offered = desktop::session::Offered;

  void start_port_forwarding(const std::shared_ptr<Connection>&, const Offered&,
                             std::function<void(desktop::session::PortForwardNotice)>) override {}
  base::Result<std::shared_ptr<desktop::session::TransferTable>, std::string> start_file_transfers(
      const std::shared_ptr<Connection>&, const Offered&) override {
    return std::shared_ptr<desktop::session::TransferTable>();
  }
  base::Result<std::shared_ptr<desktop::session::ClipboardLink>, std::string> open_clipboard_channel(
      const std::shared_ptr<Connection>&, std::shared_ptr<desktop::session::TransferTable>,
      base::Sender<desktop::session::ClipboardItem>) override {
    return std::shared_ptr<desktop::session::ClipboardLink>();
  }
  base::Result<std::shared_ptr<desktop::session::DragLink>, std::string> open_drag_channel(
      const std::shared_ptr<Connection>&, const Offered&, std::shared_ptr<desktop::session::TransferTable>,
      std::function<void(desktop::session::DragSourceAnswer)>) override {
    return std::shared_ptr<desktop::session::DragLink>();
  }
  base::Result<std::shared_ptr<desktop::session::RemoteTray>, std::string> open_remote_tray(
      const std::shared_ptr<Connection>&, const Offered&, bool,
      std::function<void(desktop::session::TrayUpdate)>) override {
    return std::shared_ptr<desktop::session::RemoteTray>();
  }
  void update_ssh_agent_channel(bool) override {}
  // A channel released undecided is refused.
  void serve_data_channel(virtualdesktop::transport::IncomingChannel, std::shared_ptr<desktop::session::ClipboardLink>,
                          std::shared_ptr<desktop::session::DragLink>) override {}
  void serve_content_channel(virtualdesktop::transport::IncomingChannel,
                             std::shared_ptr<desktop::session::TransferTable>) override {}
  void route_forwarding_channel(virtualdesktop::transport::IncomingChannel) override {}
};

}  // namespace app::connection
