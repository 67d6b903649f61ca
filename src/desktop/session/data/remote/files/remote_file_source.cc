/*
 * Routes the file operations of a copy or drag to what stands behind it: a paste, through a
 * delivery made on first use, or an offer, through the offer's own tasks. The factories set at
 * most one of the two, and the paste is tested first. With neither, preparing succeeds, the
 * answers do nothing and opening a file fails. Preparing and opening first check the source's
 * lease, while the target's answers are passed on without that check.
 */
#include "desktop/session/data/remote/files/remote_file_source.h"

#include <algorithm>
#include <utility>

#include "base/race.h"
#include "desktop/session/data/remote/files/remote_file_paste.h"
#include "desktop/session/filetransfer/download/offer_tasks.h"

namespace desktop::session::data::remote_files {

std::shared_ptr<RemoteFileSource> RemoteFileSource::for_offer(std::shared_ptr<DataSource> formats,
                                                              std::shared_ptr<const CopySource> source,
                                                              std::shared_ptr<dl::RemoteOffer> offer) {
  return std::make_shared<RemoteFileSource>(std::move(formats), std::move(source), std::move(offer), nullptr);
}

std::shared_ptr<RemoteFileSource> RemoteFileSource::for_paste(std::shared_ptr<DataSource> formats,
                                                              std::shared_ptr<const CopySource> source,
                                                              std::shared_ptr<RemoteFilePaste> paste) {
  return std::make_shared<RemoteFileSource>(std::move(formats), std::move(source), nullptr, std::move(paste));
}

std::shared_ptr<RemoteFileSource> RemoteFileSource::without_files(std::shared_ptr<DataSource> formats,
                                                                  std::shared_ptr<const CopySource> source) {
  return std::make_shared<RemoteFileSource>(std::move(formats), std::move(source), nullptr, nullptr);
}

base::Task<FormatRead> RemoteFileSource::read(std::string mime_type) {
  if (!formats_) co_return base::make_unexpected(new_status(Code::not_found, "format not offered"));
  co_return co_await formats_->read(std::move(mime_type));
}

// Begins a new delivery on each call, unlike delivery(), which keeps one for this object's own
// file operations.
std::shared_ptr<DataSource> RemoteFileSource::delegate() {
  if (!paste_) return nullptr;
  return paste_->begin_delivery();
}

// Requires the paste form, as paste_ is used unchecked. The lock makes concurrent first callers
// share one delivery; with two, a file could be read through one offer and answered on another.
std::shared_ptr<PasteDelivery> RemoteFileSource::delivery() {
  std::lock_guard lock(delivery_mu_);
  if (!delivery_) delivery_ = paste_->begin_delivery();
  return delivery_;
}

base::Task<base::Result<void, Status>> RemoteFileSource::files_ready() {
  // Only tested here: once under way, the offer's own lease governs.
  if (!source_->lease.is_active()) co_return base::make_unexpected(source_ended(*source_));
  if (paste_) co_return co_await delivery()->files_ready();
  // Without files there is nothing to prepare, which counts as success.
  if (!offer_) co_return base::Result<void, Status>{};
  co_return co_await prepare_offer_delivery(offer_);
}

// In the paste form an answer that comes before any other use still begins the delivery it is
// given to.
void RemoteFileSource::delivered(DeliveryOutcome outcome) {
  if (paste_) return delivery()->delivered(outcome);
  if (offer_) answer_delivery(offer_, outcome);
}

void RemoteFileSource::delivered_files(DeliveryOutcome outcome, std::vector<std::string> skipped) {
  if (paste_) return delivery()->delivered_files(outcome, std::move(skipped));
  if (offer_) answer_delivery_skipping(offer_, outcome, std::move(skipped));
}

void RemoteFileSource::failed(Status status) {
  if (paste_) return delivery()->failed(std::move(status));
  if (offer_) dl::fail_offer(offer_, std::move(status));
}

// For an offer, returns when either the source's lease or the offer's ends, whichever is first;
// which one it was is not reported. Without files it returns at once.
base::Task<void> RemoteFileSource::transfer_ended() {
  if (paste_) co_return co_await delivery()->transfer_ended();
  if (!offer_) co_return;
  (void)co_await base::race(base::RaceStart::in_order, source_->lease.cancelled(), offer_->lease().cancelled());
}

std::optional<base::Result<std::shared_ptr<PastedFileReader>, Status>> resolve_pasted_files(
    const DataLease& lease, const std::function<std::shared_ptr<PasteDelivery>()>& paste,
    const std::shared_ptr<dl::RemoteOffer>& offer, const std::string& file_id) {
  // `paste` is called inside the guarded function, so an ended lease leaves no delivery begun for
  // nothing.
  return lease.keep_if_active([&]() -> base::Result<std::shared_ptr<PastedFileReader>, Status> {
    if (paste) return paste()->open_file(file_id);
    if (!offer) return base::make_unexpected(new_status(Code::not_found, "no files were offered"));
    return open_offered_file(offer, file_id);
  });
}

base::Result<std::shared_ptr<PastedFileReader>, Status> RemoteFileSource::open_file(const std::string& file_id) {
  std::function<std::shared_ptr<PasteDelivery>()> paste;
  // Left empty for the other forms, which sends resolve_pasted_files() on to the offer.
  if (paste_) paste = [this] { return delivery(); };
  auto opened = resolve_pasted_files(source_->lease, paste, offer_, file_id);
  // An empty optional means that the lease had ended. A failure to open the file is inside the
  // optional and is returned as it is.
  if (!opened) return base::make_unexpected(source_ended(*source_));
  return std::move(*opened);
}

}  // namespace desktop::session::data::remote_files
