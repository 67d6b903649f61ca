#pragma once

// The file transfers of one session: local offers (files of this desktop
// offered to the session, ids "upload-N") and weak handles to the session's
// offers being downloaded, the joiner of control message parts, the ids of
// ended local offers, the progress table and the control channel behind its
// lock. Each map has its own plain mutex, held only for map work and never
// across a wait, a send or a completion.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/async.h"
#include "base/mutex.h"
#include "base/recent_set.h"
#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/data/status.h"
#include "desktop/session/filetransfer/offers/drag_completion.h"
#include "desktop/session/filetransfer/preparation/prepared_entry.h"
#include "desktop/session/filetransfer/progress/transfer_progress.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/control_parts.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer {

namespace vft = ::virtualdesktop::filetransfer;
namespace transport = ::virtualdesktop::transport;

struct LocalOffer {
  FileSources sources;                                // by file id, regular files only
  vft::FileIdSet chosen;                              // everything the session was granted
  data::DataLease lease;                              // ends when the offer ends
  std::optional<vft::FileManifest> manifest;          // absent while preparing
  std::optional<data::DataOperationGuard> operation;  // from the first granted choice
  OfferCompletion completion;                         // empty: nobody waits
  bool choice_granted = false;
};

// What the transfer task uses of the download side, which installs it.
class DownloadSide {
 public:
  virtual ~DownloadSide() = default;
  // The manifest bound to the live download of that id.
  virtual std::optional<vft::FileManifest> lookup_download(const std::string& transfer_id) = 0;
  virtual void confirm_download_choice(pb::FileTransferResponse response) = 0;
  // True when a live, unfinished download was cancelled.
  virtual bool cancel_download(const std::string& transfer_id) = 0;
  // The control channel ended: every unfinished download fails.
  virtual void close_downloads() = 0;
  // A control part of that transfer could not be joined: a live download
  // reports `status` to the session.
  virtual base::Task<void> report_part_failure(std::string transfer_id, Status status) = 0;
  // Whether a live offer of the session has this id.
  virtual bool holds_offer(const std::string& transfer_id) = 0;
};

class TransferTable final : public ::desktop::session::TransferTable,
                            public std::enable_shared_from_this<TransferTable> {
  struct PassKey {};

 public:
  // `runtime` runs the cancel notices; `control` is the sending side of the
  // opened control channel.
  static std::shared_ptr<TransferTable> create(base::Executor runtime,
                                               std::shared_ptr<transport::Connection> connection,
                                               transport::ChannelSender control, TransferProgress progress);
  TransferTable(PassKey, base::Executor runtime, std::shared_ptr<transport::Connection> connection,
                transport::ChannelSender control, TransferProgress progress);

  const base::Executor& runtime() const { return runtime_; }
  const std::shared_ptr<transport::Connection>& connection() const { return connection_; }
  TransferProgress& progress() { return progress_; }
  // The control channel; frames are written on it only under its lock.
  base::AsyncMutex& control_lock() { return control_lock_; }
  const transport::ChannelSender& control() const { return control_; }

  // A new local id, "upload-" and a number no offer of either side uses.
  std::string new_upload_id();
  // The counter behind local ids; the download side numbers its requests from it too.
  std::uint64_t take_number() { return next_upload_.fetch_add(1); }

  // Ends a local offer with `status`: its lease ends, its progress turns
  // cancelled (code 1) or failed, its completion hears the status. The id is
  // recorded as ended and its pending parts dropped even when unknown.
  bool end_local_offer(const std::string& transfer_id, Status status);
  // The user's or a neighbour's cancel of any transfer; tells the session.
  bool cancel(const std::string& transfer_id);
  // A newer local copy replaced this one; an offer the session already
  // chose from keeps running.
  void supersede_copy(const std::string& transfer_id);
  // The prepared entries of a ready local offer, for offering them again.
  base::Result<std::vector<PreparedEntry>, Status> lookup_local_offer_entries(const std::string& transfer_id);
  // Registers an offer of already prepared files as ready.
  void insert_local_offer(const std::string& transfer_id, LocalOffer offer);

  // Map work under each member's own lock.
  template <typename F>
  decltype(auto) with_local_offers(F&& f) {
    std::lock_guard lock(local_mu_);
    return f(local_offers_);
  }
  // Joins one received control message (see join_control_parts).
  base::Result<std::optional<pb::FileTransferMessage>, vft::TransferError> join_part(pb::FileTransferMessage message,
                                                                                     const vft::FileManifest* manifest);
  void drop_pending_parts(const std::string& transfer_id);
  // The control channel ended: every partly received message goes.
  void reset_pending_parts();
  void mark_ended(const std::string& transfer_id);
  bool is_ended(const std::string& transfer_id) const;

  // The session's content channels being served: at most kMaxContentChannels
  // at once, so one session cannot take every thread and descriptor the
  // files it reads need. A slot is given back when its holder lets go.
  static constexpr std::size_t kMaxContentChannels = 64;
  class ContentChannelSlot {
   public:
    explicit ContentChannelSlot(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) {}
    ContentChannelSlot(ContentChannelSlot&&) noexcept = default;
    ContentChannelSlot& operator=(ContentChannelSlot&&) = delete;
    ~ContentChannelSlot() {
      if (count_) count_->fetch_sub(1);
    }

   private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
  };
  std::optional<ContentChannelSlot> take_content_channel();

  // Set once the control channel ended; read under the remote offers' lock.
  bool closed() const { return closed_.load(); }
  void set_closed() { closed_.store(true); }

  void set_download_side(std::shared_ptr<DownloadSide> side);
  std::shared_ptr<DownloadSide> download_side() const;

  // The seamless session's view.
  base::WatchReceiver<std::uint64_t> subscribe_progress() override { return progress_.subscribe_changes(); }
  std::vector<::desktop::session::TransferProgress> progress_snapshot() override { return progress_.snapshot(); }
  void handle_transfer_command(TransferCommand command) override;

 private:
  void spawn_cancel_notice(const std::string& transfer_id);

  const base::Executor runtime_;
  const std::shared_ptr<transport::Connection> connection_;
  TransferProgress progress_;
  base::AsyncMutex control_lock_;
  const transport::ChannelSender control_;

  std::mutex local_mu_;
  std::unordered_map<std::string, LocalOffer> local_offers_;
  std::mutex parts_mu_;
  vft::ControlPartJoiner pending_parts_;
  mutable std::mutex ended_mu_;
  // The latest ended ids: enough for any repeat a session sends, not a
  // record of every transfer of a long session.
  base::RecentSet<std::string> ended_{4096};
  std::atomic<std::uint64_t> next_upload_{1};
  std::atomic<bool> closed_{false};
  const std::shared_ptr<std::atomic<std::size_t>> content_channels_ = std::make_shared<std::atomic<std::size_t>>(0);
  mutable std::mutex side_mu_;
  std::shared_ptr<DownloadSide> downloads_;
};

// Sends one control message through the control channel lock, cut into
// parts where its ids need several. Any transport failure is
// {14, "the file channel ended"}; a message that cannot be cut is the
// split's own status (code 3, "FILE_TRANSFER_PART_INVALID").
base::Task<base::Result<void, Status>> serve_file_channel(pb::FileTransferMessage message, TransferTable& table);

// Tells the session that a transfer was cancelled here; the outcome is dropped.
base::Task<void> send_transfer_cancel(std::shared_ptr<TransferTable> table, std::string transfer_id);

}  // namespace desktop::session::filetransfer
