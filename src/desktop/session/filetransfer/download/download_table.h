#pragma once

// The download side of a session's transfer table: the session's offers
// (weak handles by transfer id), the ids of offers that ended, the choices
// waiting for the session's confirmation, and the session's storage
// allowance; with the operations that find, cancel, fail and resolve them.
// Every map has its own lock, and no lock here is held across a wait, a
// send or another record's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async.h"
#include "base/oneshot.h"
#include "base/recent_set.h"
#include "base/result.h"
#include "desktop/session/filetransfer/download/remote_offer.h"
#include "desktop/session/filetransfer/download/storage_allowance.h"
#include "desktop/session/filetransfer/progress/transfer_progress.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer::download {

inline constexpr const char* kFileChannelEnded = "the file channel ended";
// How many ended offer ids the table remembers, to refuse their repeats.
inline constexpr std::size_t kRememberedEnds = 4096;
// The progress text of every transfer when the connection ends.
inline constexpr const char* kDisconnectedText = "连接已断开";

// What the download side uses of the rest of the session's transfer table.
struct DownloadTableParts {
  using SendControl = std::function<base::Task<base::Result<void, Status>>(pb::FileTransferMessage)>;

  base::Executor executor;
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  TransferProgress progress;
  // serve_file_channel of the session's control channel, and whether that
  // channel has ended.
  SendControl send_control;
  std::function<bool()> control_ended;
  // Request ids, from the counter that also numbers local offers.
  std::function<std::uint64_t()> next_request_id;
  // An offer's id ended: later offers with it are refused and its partly
  // received control messages are dropped.
  std::function<void(const std::string& transfer_id)> offer_ended = [](const std::string&) {};
  // The ids of the session's transfer table: local offers that ended, and
  // those that are running (an offer of the session may take neither).
  std::function<bool(const std::string& transfer_id)> is_ended = [](const std::string&) { return false; };
  std::function<bool(const std::string& transfer_id)> is_local_offer = [](const std::string&) { return false; };
  StorageAllowance::Limits storage{};
};

// The outcome a choice's asker waits for.
using ChoiceReply = base::Result<void, Status>;

class DownloadTable : public std::enable_shared_from_this<DownloadTable> {
  struct PassKey {};

 public:
  static std::shared_ptr<DownloadTable> create(DownloadTableParts parts);
  DownloadTable(PassKey, DownloadTableParts parts);

  const base::Executor& executor() const { return parts_.executor; }
  const std::shared_ptr<virtualdesktop::transport::Connection>& connection() const { return parts_.connection; }
  base::Task<base::Result<void, Status>> send_control(pb::FileTransferMessage message) const {
    return parts_.send_control(std::move(message));
  }
  bool control_ended() const { return parts_.control_ended(); }
  TransferProgress& progress() { return parts_.progress; }
  const StorageAllowance& storage() const { return storage_; }
  std::uint64_t next_request_id() { return parts_.next_request_id(); }

  // Registers an offer of the session, or gives back the live one with the
  // same id when it repeats the offer exactly (never when `strict`). An
  // offer that is not `shown` gets no progress entry: a copy's own offer,
  // whose pastes each take an offer of their own, is no transfer the user
  // waits for.
  base::Result<std::shared_ptr<RemoteOffer>, Status> register_remote_offer(const pb::FileTransferOffer& offer, bool clipboard,
                                                                    bool strict = false, bool shown = true);
  // Whether a live offer of the session has this id.
  bool holds_offer(const std::string& transfer_id) const { return find_offer(transfer_id) != nullptr; }
  // The bound manifest of a live offer, or nothing.
  std::optional<Binding> lookup_download(const std::string& transfer_id) const;
  std::shared_ptr<RemoteOffer> find_offer(const std::string& transfer_id) const;
  // True when a live offer that was neither finished nor closed (its result
  // sent, or cancelled before) was found and cancelled.
  bool cancel_download(const std::string& transfer_id);
  // The user's or a target's cancel: cancel_download, then one cancel
  // notice to the session. False when nothing was cancelled.
  bool cancel_transfer(const std::string& transfer_id);
  // Once, when the control channel ends: every download fails and every
  // transfer's progress says so.
  void close_downloads();

  // A choice sent to the session; the receiver gets its outcome, or is
  // dropped unanswered when the connection ends.
  base::ReplyReceiver<ChoiceReply> await_confirmation(std::uint64_t request_id, std::string transfer_id,
                                                      std::unordered_set<std::string> chosen);
  void forget_confirmation(std::uint64_t request_id);
  // Applies the session's (joined) answer to the choice of its request id.
  void confirm_download_choice(const pb::FileTransferResponse& response);

  // Called by an ending offer (end_remote_offer).
  void offer_ended(const RemoteOffer* offer, bool closed);

 private:
  struct PendingConfirmation {
    std::string transfer_id;
    std::unordered_set<std::string> chosen;
    base::ReplySender<ChoiceReply> reply;
  };

  DownloadTableParts parts_;
  StorageAllowance storage_;
  mutable std::mutex offers_mu_;
  struct OfferHandle {
    std::weak_ptr<RemoteOffer> weak;
    const RemoteOffer* record;  // tells a newer offer under the same id apart
  };
  std::unordered_map<std::string, OfferHandle> offers_;
  mutable std::mutex ended_mu_;
  base::RecentSet<std::string> ended_{kRememberedEnds};
  mutable std::mutex confirm_mu_;
  std::unordered_map<std::uint64_t, PendingConfirmation> confirmations_;
};

// A chosen regular file of a bound offer, its stored file entered in the
// offer's map.
base::Result<ResolvedFile, Status> resolve_offered_file(const std::shared_ptr<RemoteOffer>& offer,
                                                        const std::string& file_id);
// Binds the manifest of a copy to its offer, once.
base::Result<void, Status> bind_copied_manifest(RemoteOffer& offer, const FileManifest& manifest,
                                                std::shared_ptr<const void> reference);
// The session's offer behind pasted files: registered once (strictly) as a
// copy and bound to the manifest of the files copied.
base::Result<std::shared_ptr<RemoteOffer>, Status> register_copied_offer(DownloadTable& table,
                                                                         const pb::FileTransferOffer& offer,
                                                                         const FileManifest& manifest,
                                                                         std::shared_ptr<const void> reference);

}  // namespace desktop::session::filetransfer::download
