/*
 * Stands in for the services around a seamless session, so that tests can see what the session
 * asked for and feed events back. The set-up methods of FakeNeighbours note their name in `calls`,
 * then return what the test stored beforehand or a null pointer. Event callbacks and senders that
 * tests need are kept in public members. Only the progress records of the transfer table are
 * guarded by a mutex; the other recorded fields are plain members.
 */
#include "desktop/session/seamless/testing/fake_neighbours.h"

#include <utility>

namespace desktop::session::testing {

// Returns a copy made under the lock and counts the call, so a test can tell how often the records
// were read.
std::vector<TransferProgress> FakeTransferTable::progress_snapshot() {
  std::lock_guard lock(mu_);
  ++snapshots;
  return records_;
}

void FakeTransferTable::handle_transfer_command(TransferCommand command) { commands.push_back(std::move(command)); }

// The records are in place before the version is sent, so a subscriber woken by it reads the new
// ones. The lock is released first, so that subscriber can take it in progress_snapshot. Versions
// start at 0, and the first call sends 1. Call it only before close_events, which drops the sender
// used here.
void FakeTransferTable::set_progress(std::vector<TransferProgress> records) {
  {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
  }
  watch_->send(++version_);
}

base::Task<void> FakeClipboardLink::publish_local_clipboard(LocalClipboardChange change) {
  published.push_back(std::move(change));
  co_return;
}

void FakeNeighbours::start_port_forwarding(const std::shared_ptr<Connection>&, const Offered&,
                                           std::function<void(PortForwardNotice)> events) {
  calls.push_back("start_port_forwarding");
  forwarding_events = std::move(events);
}

base::Result<std::shared_ptr<TransferTable>, std::string> FakeNeighbours::start_file_transfers(
    const std::shared_ptr<Connection>&, const Offered&) {
  calls.push_back("start_file_transfers");
  // Without a table set by the test this is a success holding null, not an error.
  return transfers;
}

base::Result<std::shared_ptr<ClipboardLink>, std::string> FakeNeighbours::open_clipboard_channel(
    const std::shared_ptr<Connection>&, std::shared_ptr<TransferTable>, base::Sender<ClipboardItem> events) {
  calls.push_back("open_clipboard_channel");
  // An error set by the test wins over `clipboard`, and clipboard_events then keeps its former
  // value.
  if (clipboard_error) return base::make_unexpected(*clipboard_error);
  clipboard_events = std::move(events);
  return clipboard;
}

base::Result<std::shared_ptr<DragLink>, std::string> FakeNeighbours::open_drag_channel(
    const std::shared_ptr<Connection>&, const Offered&, std::shared_ptr<TransferTable>,
    std::function<void(DragSourceAnswer)>) {
  calls.push_back("open_drag_channel");
  // A success with a null link; the answer callback is dropped, so no drag answers can come from
  // here.
  return std::shared_ptr<DragLink>();
}

base::Result<std::shared_ptr<RemoteTray>, std::string> FakeNeighbours::open_remote_tray(
    const std::shared_ptr<Connection>&, const Offered&, bool, std::function<void(TrayUpdate)>) {
  calls.push_back("open_remote_tray");
  return std::shared_ptr<RemoteTray>();
}

void FakeNeighbours::update_ssh_agent_channel(ForwardingSetting setting) {
  forwarding_settings.push_back(std::move(setting));
}

void FakeNeighbours::serve_data_channel(virtualdesktop::transport::IncomingChannel channel,
                                        std::shared_ptr<ClipboardLink>, std::shared_ptr<DragLink>) {
  // Only the label is kept; the channel itself is let go when this returns.
  served_channels.push_back(channel.channel_type());
}

void FakeNeighbours::serve_content_channel(virtualdesktop::transport::IncomingChannel channel,
                                           std::shared_ptr<TransferTable>) {
  served_channels.push_back(channel.channel_type());
}

void FakeNeighbours::route_forwarding_channel(virtualdesktop::transport::IncomingChannel channel) {
  // The label is recorded before the channel is refused, so the test sees it whatever the refusal
  // does to the channel.
  refused_channels.push_back(channel.channel_type());
  channel.refuse(virtualdesktop::transport::OpenFailureReason{1});
}

}  // namespace desktop::session::testing
