#pragma once

// The clipboard channel of one seamless session: opens the channel, reads
// the session's messages, applies the channel's rules, writes the client's
// messages, keeps the local offer that the session's data reads are served
// from, and turns the session's offers into local data sources.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "desktop/session/data/clipboard/clipboard_rules.h"
#include "desktop/session/data/remote/remote_source.h"
#include "desktop/session/data/serve/offered_data.h"
#include "desktop/session/seamless/neighbours/neighbours.h"

namespace desktop::session::data {

inline constexpr const char* kClipboardChannelType = "marquen.norla.virtualdesktop.datatransfer.v1.clipboard";

// The session's clipboard content, ready to be put on the local clipboard.
struct SessionOfferReady {
  std::vector<std::string> mime_types;
  std::shared_ptr<RemoteSource> source;
  DataLease lease;
  std::uint64_t sequence = 0;
  // The session's copied files, read through the session's file transfers.
  std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer> file_offer;
};
using ClipboardNotice = std::variant<ClipboardAccess, SessionOfferReady>;

class SessionClipboard final : public ClipboardLink, public std::enable_shared_from_this<SessionClipboard> {
  struct PassKey {};

 public:
  // `events` receives every server message as it came and the channel's
  // end; `application` the access changes and the session's offers.
  // `copies` offers copied local files through the session's transfers
  // (none: copied files are not offered).
  static base::Result<std::shared_ptr<SessionClipboard>, std::string> open(
      const base::Executor& executor, const std::shared_ptr<virtualdesktop::transport::Connection>& connection, bool has_transfers,
      base::Sender<ClipboardItem> events, std::function<void(ClipboardNotice)> application,
      FormatBudget budget = FormatBudget(), std::shared_ptr<CopyOffers> copies = nullptr);

  SessionClipboard(PassKey, base::Executor executor, std::shared_ptr<virtualdesktop::transport::Connection> connection,
                   virtualdesktop::transport::Channel channel, bool has_transfers,
                   std::function<void(ClipboardNotice)> application, FormatBudget budget,
                   std::shared_ptr<CopyOffers> copies);
  ~SessionClipboard() override;

  std::optional<std::uint64_t> unanswered_offer() const override;
  base::Task<void> publish_local_clipboard(LocalClipboardChange change) override;
  void reset_channel_slot() override;

  // The offer slot the session's data reads are answered from.
  const std::shared_ptr<ClipboardOfferSlot>& offer_slot() const { return slot_; }

 private:
  static base::Task<void> read_channel(std::weak_ptr<SessionClipboard> self,
                                       virtualdesktop::transport::ChannelReceiver rx, base::Sender<ClipboardItem> events);
  base::Task<void> carry_out(ClipboardActions actions);
  // The files task of one local offer: its outcome goes back through the rules.
  static base::Task<void> prepare_files(std::weak_ptr<SessionClipboard> self, std::shared_ptr<CopyOffers> copies,
                                        PrepareCopiedFiles files);
  void offer_to_application(const StartSessionOffer& start);
  // Withdrawing only ends leases; nothing is sent.
  static void end_leases(ClipboardActions actions);

  base::Executor executor_;
  std::shared_ptr<virtualdesktop::transport::Connection> connection_;
  virtualdesktop::transport::ChannelSender sender_;
  std::shared_ptr<ClipboardOfferSlot> slot_;
  std::function<void(ClipboardNotice)> application_;
  FormatBudget budget_;
  const bool has_transfers_;
  mutable std::mutex mu_;  // the rules; never held across a wait
  ClipboardRules rules_;
  std::shared_ptr<CopyOffers> copies_;
  // The preparation of the latest local offer's files; a newer offer
  // replaces (and so aborts) it.
  std::mutex files_mu_;
  base::JoinHandle<void> files_task_;
  base::JoinHandle<void> reader_;
};

}  // namespace desktop::session::data
