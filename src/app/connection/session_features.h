#pragma once

// The neighbours of a seamless session in this program: the session data
// exchange's clipboard channel, drag channel and the serving of the data
// reads of this client's offers, the session's port and SSH-agent
// forwarding (session_features_forwarding.cc), its remote tray
// (session_features_tray.cc) and the file transfers of local files
// (session_features_files.cc).

#include <memory>
#include <mutex>
#include <optional>

#include "app/connection/drag_link.h"
#include "base/async.h"
#include "desktop/session/data/clipboard/session_clipboard.h"
#include "desktop/session/data/drag/drag_channel.h"
#include "desktop/session/filetransfer/table/transfer_table.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "desktop/session/sshagent/session_forwarding.h"

namespace app::connection {

class SessionFeatures final : public desktop::session::SessionNeighbours {
 public:
  using Connection = desktop::session::Connection;
  using Offered = desktop::session::Offered;

  explicit SessionFeatures(base::Executor executor) : executor_(std::move(executor)) {}

  void start_port_forwarding(const std::shared_ptr<Connection>& connection, const Offered& offered,
                             std::function<void(desktop::session::PortForwardNotice)> events) override;
  base::Result<std::shared_ptr<desktop::session::TransferTable>, std::string> start_file_transfers(
      const std::shared_ptr<Connection>& connection, const Offered& offered) override;
  base::Result<std::shared_ptr<desktop::session::ClipboardLink>, std::string> open_clipboard_channel(
      const std::shared_ptr<Connection>& connection, std::shared_ptr<desktop::session::TransferTable> transfers,
      base::Sender<desktop::session::ClipboardItem> events) override;
  base::Result<std::shared_ptr<desktop::session::DragLink>, std::string> open_drag_channel(
      const std::shared_ptr<Connection>& connection, const Offered& offered,
      std::shared_ptr<desktop::session::TransferTable> transfers,
      std::function<void(desktop::session::DragSourceAnswer)> events) override;
  base::Result<std::shared_ptr<desktop::session::RemoteTray>, std::string> open_remote_tray(
      const std::shared_ptr<Connection>& connection, const Offered& offered, bool read_only,
      std::function<void(desktop::session::TrayUpdate)> events) override;
  void update_ssh_agent_channel(desktop::session::ForwardingSetting setting) override;
  void serve_data_channel(virtualdesktop::transport::IncomingChannel channel,
                          std::shared_ptr<desktop::session::ClipboardLink> clipboard,
                          std::shared_ptr<desktop::session::DragLink> drag) override;
  void serve_content_channel(virtualdesktop::transport::IncomingChannel channel,
                             std::shared_ptr<desktop::session::TransferTable> transfers) override;
  void route_forwarding_channel(virtualdesktop::transport::IncomingChannel channel) override;

  // --- file transfers (session_features_files.cc) ---
  // The session's table, null until the session started it
  // or when it offers none; drops of local files become its drag offers
  // (`filetransfer::offer_dropped_files`).
  std::shared_ptr<desktop::session::filetransfer::TransferTable> file_transfers();

 private:
  base::Executor executor_;
  // The session's clipboard channel, whose current offer the data reads are
  // answered from.
  std::mutex mu_;
  std::weak_ptr<desktop::session::data::SessionClipboard> clipboard_;

  // --- forwarding (session_features_forwarding.cc) ---
  // Made by start_port_forwarding; like the calls that use it, touched only
  // from the session's loop, so it needs no lock.
  std::optional<desktop::session::SessionForwarding> forwarding_;

  // --- file transfers (session_features_files.cc) ---
  // Copied local files offered through the session's table when `transfers`
  // is it; none otherwise.
  std::shared_ptr<desktop::session::data::CopyOffers> copy_offers(
      const std::shared_ptr<desktop::session::TransferTable>& transfers);
  // Local files dropped on the session's windows offered through its table
  // when `transfers` is it; none otherwise.
  DragFileOffer dropped_file_offers(const std::shared_ptr<desktop::session::TransferTable>& transfers);
  // The session's table, whose local offers copies and drops of local files
  // become; under `mu_`.
  std::weak_ptr<desktop::session::filetransfer::TransferTable> transfers_;

  // --- the files of the session's drags and copies (session_features_offered_files.cc) ---
  // Opens a drag's or a copy's file offer through the download side of
  // `transfers` when it is the session's table; null otherwise.
  OfferFilesOpener offered_files(const std::shared_ptr<desktop::session::TransferTable>& transfers,
                                 std::shared_ptr<Connection> connection);
};

}  // namespace app::connection
