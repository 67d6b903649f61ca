#pragma once

// Test-only: a control channel sender for tests that run without a session's
// transfer table (and for the agent stand-in's answers), cutting messages
// into parts the way serve_file_channel does, one frame at a time under its
// lock; any transport failure is {14, "the file channel ended"}.

#include <atomic>

#include "base/async.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer::download::testing {

namespace pb = ::marquen::norla::filetransfer::v1;

class ControlSender {
 public:
  explicit ControlSender(virtualdesktop::transport::ChannelSender sender) : sender_(std::move(sender)) {}

  base::Task<base::Result<void, data::Status>> send(pb::FileTransferMessage message);

  // Set by the transfer task once the channel has ended.
  void mark_ended() { ended_.store(true, std::memory_order_release); }
  bool ended() const { return ended_.load(std::memory_order_acquire); }

 private:
  base::Task<base::Result<void, data::Status>> write_part(const pb::FileTransferMessage& part);

  virtualdesktop::transport::ChannelSender sender_;
  base::AsyncMutex lock_;
  std::atomic<bool> ended_{false};
};

}  // namespace desktop::session::filetransfer::download::testing
