#pragma once

// The agent stand-in's side of files the participant offers: it takes the
// participant's file-transfer control channel and, asked to receive an
// offer, reads the offer's manifest on a content channel and verifies it,
// chooses every entry, reads each regular file on a content channel of its
// own, checks each file's SHA-256 against the digest the participant sent,
// and reports the result (the stored files, or the first failure) on the
// control channel.
//
// The same control channel carries the participant's choices and results of
// the machine's own offers (copied or dragged files): those go to the offer
// agent that gave out the transfer id, among `machine_offers`.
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
#include "base/queue.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "google/rpc/status.pb.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "testing/agent/file_offer_agent.h"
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
  // The machine's offers that are current, looked up for each message about
  // an offer the participant did not make.
  using MachineOffers = std::function<std::vector<std::shared_ptr<testing_agent::FileOfferAgent>>()>;

  static std::shared_ptr<FileTransferAgent> create(const base::Executor& executor,
                                                   std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                                   MachineOffers machine_offers = {});
  FileTransferAgent(PassKey, const base::Executor& executor,
                    std::shared_ptr<virtualdesktop::transport::Connection> connection, MachineOffers machine_offers);

  // Whether `type` is one of the two file-transfer channel types.
  static bool serves(std::string_view type);

  // Takes the control channel; hands any other channel back.
  std::optional<virtualdesktop::transport::IncomingChannel> serve(virtualdesktop::transport::IncomingChannel incoming);

  // Receives the whole offer the participant announced with `offer`; offers
  // are received one after the other.
  base::Task<ReceivedOffer> receive_offer(ftv1::FileTransferOffer offer);

 private:
  // The control channel once taken: its sender, and the responses to this
  // agent's choices, read by the offer being received.
  struct Control {
    ::desktop::session::filetransfer::download::testing::ControlSender out;
    base::Receiver<ftv1::FileTransferMessage> responses;
  };
  // Reads the control channel: responses go to the offer being received,
  // the rest to the machine's offers.
  static base::Task<void> read_control(virtualdesktop::transport::ChannelReceiver receiver,
                                       std::shared_ptr<Control> control,
                                       base::Sender<ftv1::FileTransferMessage> responses, MachineOffers offers);
  std::shared_ptr<Control> control() const;

  const base::Executor executor_;
  const std::shared_ptr<virtualdesktop::transport::Connection> connection_;
  const MachineOffers machine_offers_;
  mutable std::mutex control_mu_;
  std::shared_ptr<Control> control_;
  base::AsyncMutex receiving_;  // one offer at a time
  std::uint64_t next_request_ = 1;
};

}  // namespace norla::testing::agent
