#include "desktop/session/data/remote/files/remote_file_source.h"

#include "desktop/session/data/remote/files/remote_file_paste.h"

#include <utility>

#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/offer_tasks.h"
#include "desktop/session/filetransfer/download/range_read.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::data::remote_files {

base::Result<base::Bytes, Status> RemoteFileReader::read_at(std::uint64_t offset, std::uint64_t length) const {
  return dl::read_pasted_file_range(file_, offset, length);
}

void post_download_event(RemoteSourceReference& reference, const base::Result<bool, Status>& outcome) {
  std::optional<std::string> second;
  bool expects = false;
  std::string drag;
  std::shared_ptr<DragFilesSink> sink;
  {
    std::lock_guard lock(reference.mu);
    second = reference.second_id;
    expects = reference.expects_files;
    drag = reference.drag_id;
    sink = reference.sink;
  }
  if (!sink) return;
  if (expects) {
    std::optional<Status> failure;
    if (!outcome) failure = outcome.error();
    sink->files_answered(drag, second, failure, outcome && *outcome);
  } else {
    sink->drag_ended(drag);
  }
  sink->finish();
}

base::Task<base::Result<void, Status>> prepare_offer_delivery(std::shared_ptr<dl::RemoteOffer> offer) {
  auto steps = [&]() -> base::Task<base::Result<void, Status>> {
    // The read inside already races the offer's lease and reports its failure.
    auto manifest = co_await dl::fetch_manifest_and_report(offer);
    if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
    if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
    if (auto confirmed = co_await dl::ensure_choice_confirmed(offer); !confirmed) co_return confirmed;
    if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
    co_return base::Result<void, Status>{};
  };
  auto prepared = co_await steps();
  if (!prepared) (void)co_await dl::send_transfer_result(offer, prepared.error());
  co_return prepared;
}

std::shared_ptr<RemoteFileSource> RemoteFileSource::for_offer(std::shared_ptr<const CopySource> source,
                                                              std::shared_ptr<dl::RemoteOffer> offer,
                                                              std::shared_ptr<RemoteSourceReference> drag) {
  return std::make_shared<RemoteFileSource>(std::move(source), std::move(offer), std::move(drag));
}

std::shared_ptr<RemoteFileSource> RemoteFileSource::for_paste(std::shared_ptr<const CopySource> source,
                                                              std::shared_ptr<RemoteFilePaste> paste) {
  auto made = std::make_shared<RemoteFileSource>(std::move(source), nullptr, nullptr);
  made->paste_ = std::move(paste);
  return made;
}

std::shared_ptr<PasteDelivery> RemoteFileSource::delivery() {
  std::lock_guard lock(delivery_mu_);
  if (!delivery_) delivery_ = paste_->begin_delivery();
  return delivery_;
}

std::shared_ptr<RemoteFileSource> RemoteFileSource::without_files(std::shared_ptr<const CopySource> source) {
  return std::make_shared<RemoteFileSource>(std::move(source), nullptr, nullptr);
}

Status RemoteFileSource::source_ended() const {
  return new_status(Code::aborted, source_->drag ? "the drag ended" : "the copy was superseded");
}

std::function<void(base::Result<void, Status>)> RemoteFileSource::tell_drag() const {
  if (!drag_) return {};
  return [drag = drag_](base::Result<void, Status> outcome) {
    post_download_event(*drag, outcome ? base::Result<bool, Status>(true)
                                       : base::Result<bool, Status>(base::make_unexpected(outcome.error())));
  };
}

base::Task<base::Result<void, Status>> RemoteFileSource::prepare_files() {
  // Only tested here: once under way, the offer's own lease governs.
  if (!source_->lease.is_active()) co_return base::make_unexpected(source_ended());
  if (paste_) co_return co_await delivery()->prepare_files();
  if (!offer_) co_return base::Result<void, Status>{};
  co_return co_await prepare_offer_delivery(offer_);
}

void RemoteFileSource::answer_delivery(bool accepted) {
  if (paste_) return delivery()->answer_delivery(accepted);
  if (offer_) dl::answer_offer_delivery(offer_, accepted, tell_drag());
}

void RemoteFileSource::answer_delivery_skipping(bool accepted, std::vector<std::string> skipped) {
  if (paste_) return delivery()->answer_delivery_skipping(accepted, std::move(skipped));
  if (!offer_) return;
  if (accepted) {
    dl::spawn_skipped_report(offer_, std::move(skipped), tell_drag());
  } else {
    dl::cancel_offer_transfer(offer_);
  }
}

void RemoteFileSource::fail_delivery(Status status) {
  if (paste_) return delivery()->fail_delivery(std::move(status));
  if (offer_) dl::fail_offer(offer_, std::move(status), tell_drag());
}

base::Result<RemoteFileReader, Status> RemoteFileSource::open_file(const std::string& file_id) {
  // Under the lease's lock, so the copy cannot end half-way.
  auto opened = source_->lease.keep_if_active([&]() -> base::Result<RemoteFileReader, Status> {
    if (paste_) return delivery()->open_file(file_id);
    if (!offer_) return base::make_unexpected(new_status(Code::not_found, "no files were offered"));
    auto file = dl::resolve_offered_file(offer_, file_id);
    if (!file) return base::make_unexpected(std::move(file.error()));
    return RemoteFileReader(std::move(*file));
  });
  if (!opened) return base::make_unexpected(source_ended());
  return std::move(*opened);
}

}  // namespace desktop::session::data::remote_files
