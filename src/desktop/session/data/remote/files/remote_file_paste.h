#pragma once

// Pastes of a session's copied files into local programs. The copy's paste
// record keeps the copy's manifest (read once, with the copy) and hands out
// one delivery per paste. Each delivery asks the session for an offer of its
// own, once, binds the copy's manifest to it and answers the target's file
// operations: until that offer is there, files are opened against the
// copied manifest and resolved again on every read; a failed fetch stays
// the answer of every later use; the delivery's own lease ends it.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/mutex.h"
#include "base/notify.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/remote/files/offer_delivery.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::filetransfer::download {
class DownloadTable;
}

namespace desktop::session::data::remote_files {

inline constexpr const char* kPasteEnded = "this file paste ended";

// Where a paste asks for its offer: the session's connection, the copy (or
// drag) the request names, and the session's download table.
struct PasteOrigin {
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  OfferSource source;
  std::weak_ptr<dl::DownloadTable> downloads;
};

// One request for the offer behind copied files, over a data channel of its
// own, raced against the copy's lease; the offer is refused when it repeats
// `previous` (the operation of the paste before), and is registered once as
// a copy with `copied` bound to it.
base::Task<base::Result<std::shared_ptr<dl::RemoteOffer>, Status>> fetch_copied_files(
    PasteOrigin origin, std::shared_ptr<const CopySource> source, virtualdesktop::filetransfer::FileManifest copied,
    std::string previous);

class PasteDelivery;

class RemoteFilePaste : public std::enable_shared_from_this<RemoteFilePaste> {
  struct PassKey {};

 public:
  // `runtime` is the session's: deliveries run there. `copied_offer` is the
  // copy's own offer, whose manifest `copied` is.
  static std::shared_ptr<RemoteFilePaste> create(base::Executor runtime, std::shared_ptr<const CopySource> source,
                                                 std::shared_ptr<DataSource> formats,
                                                 virtualdesktop::filetransfer::FileManifest copied,
                                                 std::shared_ptr<dl::RemoteOffer> copied_offer, PasteOrigin origin);
  RemoteFilePaste(PassKey, base::Executor runtime, std::shared_ptr<const CopySource> source,
                  std::shared_ptr<DataSource> formats, virtualdesktop::filetransfer::FileManifest copied,
                  std::shared_ptr<dl::RemoteOffer> copied_offer, PasteOrigin origin);

  // A delivery for one more paste; it starts ended when the copy has.
  std::shared_ptr<PasteDelivery> begin_delivery();

  const base::Executor& runtime() const { return runtime_; }
  const CopySource& source() const { return *source_; }
  const std::shared_ptr<DataSource>& formats() const { return formats_; }
  const virtualdesktop::filetransfer::FileManifest& copied() const { return copied_; }

  // The session's offer for one paste; the operation it names becomes the
  // one the next paste must not repeat.
  base::Task<base::Result<std::shared_ptr<dl::RemoteOffer>, Status>> fetch_offer();

 private:
  const base::Executor runtime_;
  const std::shared_ptr<const CopySource> source_;
  const std::shared_ptr<DataSource> formats_;
  const virtualdesktop::filetransfer::FileManifest copied_;
  const std::shared_ptr<dl::RemoteOffer> copied_offer_;
  const PasteOrigin origin_;
  std::mutex mu_;
  std::string previous_;  // the transfer id the last paste used
};

class PasteDelivery final : public DataSource, public std::enable_shared_from_this<PasteDelivery> {
 public:
  explicit PasteDelivery(std::shared_ptr<RemoteFilePaste> paste) : paste_(std::move(paste)) {}

  base::Task<FormatRead> read(std::string mime_type) override;
  base::Task<base::Result<void, Status>> files_ready() override { return prepare_remote_paste(); }
  void delivered(DeliveryOutcome outcome) override { answer_paste_delivery(outcome, std::nullopt); }
  void delivered_files(DeliveryOutcome outcome, std::vector<std::string> skipped) override {
    answer_paste_delivery(outcome, std::move(skipped));
  }
  void failed(Status outcome) override { complete_remote_paste(std::move(outcome)); }
  // The delivery's lease ends, or the offer its uses fetched ends (or could
  // not be fetched).
  base::Task<void> transfer_ended() override;
  // Until the offer is there, against the copied manifest ({5, "the file
  // was not copied"}); then against the offer, or its fetch's failure.
  base::Result<std::shared_ptr<PastedFileReader>, Status> open_file(const std::string& file_id) override;

  // The delivery's offer (fetched once, raced against the delivery's lease),
  // its manifest and the session's confirmation of the choice.
  base::Task<base::Result<void, Status>> prepare_remote_paste();
  // The target's answer: cancelled ends the delivery and cancels its offer's
  // transfer; otherwise the files it took, or took but for `skipped`, are
  // delivered. A delivery that never fetched an offer has nothing to deliver.
  void answer_paste_delivery(DeliveryOutcome outcome, std::optional<std::vector<std::string>> skipped);
  // The consumer is done with `outcome`: the delivery ends, and its offer,
  // when it has one, reports the outcome to the session as its result.
  void complete_remote_paste(Status outcome);

  const DataLease& lease() const { return lease_; }
  // The delivery's offer, fetched on first use; a failed fetch is kept.
  base::Task<base::Result<std::shared_ptr<dl::RemoteOffer>, Status>> resolve();
  // The fetch's outcome once it ran.
  std::optional<base::Result<std::shared_ptr<dl::RemoteOffer>, Status>> resolution() const;

 private:
  const std::shared_ptr<RemoteFilePaste> paste_;
  const DataLease lease_;
  base::AsyncMutex fetching_;
  mutable std::mutex mu_;
  std::optional<base::Result<std::shared_ptr<dl::RemoteOffer>, Status>> resolved_;
  base::Notifier resolved_changed_;
};

}  // namespace desktop::session::data::remote_files
