#pragma once

// Neighbours of a seamless session for tests: each set-up step is recorded
// and gives what the test put in (nothing by default, as for a session that
// offers none of these features); incoming channels they would serve are
// kept for the test.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/watch.h"
#include "desktop/session/seamless/neighbours/neighbours.h"

namespace desktop::session::testing {

class FakeTransferTable final : public TransferTable {
 public:
  base::WatchReceiver<std::uint64_t> subscribe_progress() override { return watch_->subscribe(); }
  std::vector<TransferProgress> progress_snapshot() override;
  void handle_transfer_command(TransferCommand command) override;

  // Replaces the records and bumps the watch.
  void set_progress(std::vector<TransferProgress> records);
  // As when the session's connection ends.
  void close_events() { watch_.reset(); }

  std::vector<TransferCommand> commands;
  std::size_t snapshots = 0;

 private:
  std::mutex mu_;
  std::vector<TransferProgress> records_;
  std::uint64_t version_ = 0;
  std::unique_ptr<base::WatchSender<std::uint64_t>> watch_ =
      std::make_unique<base::WatchSender<std::uint64_t>>(0);
};

class FakeClipboardLink final : public ClipboardLink {
 public:
  std::optional<std::uint64_t> unanswered_offer() const override { return unanswered; }
  base::Task<void> publish_local_clipboard(LocalClipboardChange change) override;
  void reset_channel_slot() override { ++resets; }

  std::optional<std::uint64_t> unanswered;
  std::vector<LocalClipboardChange> published;
  std::size_t resets = 0;
};

class FakeNeighbours final : public SessionNeighbours {
 public:
  void start_port_forwarding(const std::shared_ptr<Connection>&, const Offered&,
                             std::function<void(PortForwardNotice)> events) override;
  base::Result<std::shared_ptr<TransferTable>, std::string> start_file_transfers(
      const std::shared_ptr<Connection>&, const Offered&) override;
  base::Result<std::shared_ptr<ClipboardLink>, std::string> open_clipboard_channel(
      const std::shared_ptr<Connection>&, std::shared_ptr<TransferTable>, base::Sender<ClipboardItem> events) override;
  base::Result<std::shared_ptr<DragLink>, std::string> open_drag_channel(
      const std::shared_ptr<Connection>&, const Offered&, std::shared_ptr<TransferTable>,
      std::function<void(DragSourceAnswer)>) override;
  base::Result<std::shared_ptr<RemoteTray>, std::string> open_remote_tray(const std::shared_ptr<Connection>&,
                                                                          const Offered&, bool,
                                                                          std::function<void(TrayUpdate)>) override;
  void update_ssh_agent_channel(ForwardingSetting setting) override;
  void serve_data_channel(virtualdesktop::transport::IncomingChannel channel, std::shared_ptr<ClipboardLink>,
                          std::shared_ptr<DragLink>) override;
  void serve_content_channel(virtualdesktop::transport::IncomingChannel channel,
                             std::shared_ptr<TransferTable>) override;
  void route_forwarding_channel(virtualdesktop::transport::IncomingChannel channel) override;

  std::shared_ptr<TransferTable> transfers;
  std::shared_ptr<ClipboardLink> clipboard;
  std::optional<std::string> clipboard_error;

  std::vector<std::string> calls;            // the set-up steps, in order
  std::vector<std::string> served_channels;  // labels of channels handed to a server
  std::vector<std::string> refused_channels;
  std::function<void(PortForwardNotice)> forwarding_events;
  std::vector<ForwardingSetting> forwarding_settings;  // as handed in, in order
  base::Sender<ClipboardItem> clipboard_events;
};

}  // namespace desktop::session::testing
