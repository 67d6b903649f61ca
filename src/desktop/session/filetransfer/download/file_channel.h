#pragma once

// The session's file-transfer control channel as every sender of the session
// shares it. A message that lists file ids goes out in parts; each part is
// one frame written whole under the channel's lock, so frames of two senders
// never interleave (their parts may alternate; the receiver joins them).
// Nothing is retried and the channel is never closed here; whatever goes
// wrong in the transport comes back as {14, "the file channel ended"}.

#include <atomic>

#include "base/async.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer::download {

namespace pb = ::marquen::norla::filetransfer::v1;

inline constexpr const char* kFileChannelEnded = "the file channel ended";

class FileChannel {
 public:
  explicit FileChannel(virtualdesktop::transport::ChannelSender sender) : sender_(std::move(sender)) {}

  // serve_file_channel: sends `message`, in parts where it needs them.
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

}  // namespace desktop::session::filetransfer::download
