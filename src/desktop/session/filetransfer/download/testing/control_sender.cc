/*
 * Cuts one control message into parts and writes each as its own frame, fetching the next part
 * only after the last was written.
 */
#include "desktop/session/filetransfer/download/testing/control_sender.h"

#include <optional>
#include <utility>

#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/framing.h"

namespace desktop::session::filetransfer::download::testing {

namespace ft = virtualdesktop::filetransfer;

namespace {
base::unexpected<data::Status> channel_ended() {
  return base::make_unexpected(data::new_status(data::Code::unavailable, "the file channel ended"));
}
}  // namespace

// The lock is held until this part's frame is written and taken anew for the next, so parts of two
// concurrent sends may interleave but their frames cannot.
base::Task<base::Result<void, data::Status>> ControlSender::write_part(const pb::FileTransferMessage& part) {
  auto turn = co_await lock_.lock();
  auto max = sender_.max_message_size();
  if (!max) co_return channel_ended();
  // The limit applies to the message itself, not to its length prefix.
  auto frame = virtualdesktop::transport::encode_frame(part, *max);
  // An encoding failure is reported as an ended channel too.
  if (!frame) co_return channel_ended();
  if (!co_await sender_.write_frame(std::move(*frame))) co_return channel_ended();
  co_return base::Result<void, data::Status>{};
}

base::Task<base::Result<void, data::Status>> ControlSender::send(pb::FileTransferMessage message) {
  // The ids must be taken out before the next line moves the message away.
  auto ids = ft::take_part_file_ids(message);
  ft::ControlPartSplitter splitter(std::move(message), std::move(ids));
  for (;;) {
    // Splitting a long list runs outside the lock.
    auto part = ft::split_control_message(splitter);
    // A splitting error keeps its own status, unlike the transport failures from write_part.
    if (!part) co_return base::make_unexpected(virtualdesktop::rpc::make_rpc_status(part.error()));
    if (!*part) co_return base::Result<void, data::Status>{};
    // Parts written before a failure stay sent.
    if (auto wrote = co_await write_part(**part); !wrote) co_return wrote;
  }
}

}  // namespace desktop::session::filetransfer::download::testing
