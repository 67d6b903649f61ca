#pragma once

// The agent stand-in's side of files the participant offers: it takes the
// participant's file-transfer control channel and, asked to receive an
// offer, reads the offer's manifest on a content channel and verifies it,
// chooses every entry, reads each regular file on a content channel of its
// own, checks each file's SHA-256 against the digest the participant sent,
// and reports the result (the stored files, or the first failure) on the
// control channel.
//
// Nothing is written to disk: what it received is the list of files with
// their paths inside the offer, sizes and digests.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/mutex.h"
#include "base/notify.h"
#include "google/rpc/status.pb.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

namespace ftv1 = ::marquen::norla::filetransfer::v1;

struct ReceivedFile {
  std::uint64_t size = 0;
  std::string sha256_hex;  // of the bytes received
};

struct ReceivedOffer {
  // By path inside the offer ("dir/a.txt").
  std::map<std::string, ReceivedFile> files;
  // The first failure: the participant's error end of a file, or what the
  // agent found wrong; the result it sent carries it.
  std::optional<::google::rpc::Status> failure;
};

class FileTransferAgent final : public std::enable_shared_from_this<FileTransferAgent> {
  struct PassKey {};

 public:
  static std::shared_ptr<FileTransferAgent> create(std::shared_ptr<virtualdesktop::transport::Connection> connection);
  FileTransferAgent(PassKey, std::shared_ptr<virtualdesktop::transport::Connection> connection)
      : connection_(std::move(connection)) {}

  // Whether `type` is one of the two file-transfer channel types.
  static bool serves(std::string_view type);

  // Takes the control channel; hands any other channel back.
  std::optional<virtualdesktop::transport::IncomingChannel> serve(virtualdesktop::transport::IncomingChannel incoming);
  // Test seam: the control channel goes to `take` instead (a machine that
  // offers files itself answers on it); one already taken goes at once.
  void hand_control_to(std::function<void(virtualdesktop::transport::Channel)> take);

  // Receives the whole offer the participant announced with `offer`. One
  // offer at a time.
  base::Task<ReceivedOffer> receive_offer(ftv1::FileTransferOffer offer);

 private:
  base::Task<bool> send_control(ftv1::FileTransferMessage message);

  std::shared_ptr<virtualdesktop::transport::Connection> connection_;
  std::mutex control_mu_;
  std::optional<virtualdesktop::transport::Channel> control_;
  std::function<void(virtualdesktop::transport::Channel)> control_taker_;
  std::uint64_t next_request_ = 1;
};

}  // namespace norla::testing::agent
