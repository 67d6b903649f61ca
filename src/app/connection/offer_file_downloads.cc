/*
 * Streams the files of a remote offer into local sinks and settles the transfer afterwards. An
 * offer is registered and its manifest awaited first; files are then read by id, range after
 * range, and the target's outcome finally cancels the transfer or answers the delivery. The
 * downloads object and the reference are to hold the same RemoteOffer, so that the outcome
 * concerns the transfer the reads used.
 */
#include "app/connection/offer_file_downloads.h"

#include <algorithm>
#include <functional>
#include <span>
#include <utility>

#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/offer_tasks.h"
#include "desktop/session/filetransfer/download/range_read.h"
#include "desktop/session/filetransfer/download/session_downloads.h"

namespace app::connection {

namespace dl = desktop::session::filetransfer::download;
namespace data = desktop::session::data;

namespace {

// Bytes asked for per read; a range read gives at most this much.
constexpr std::uint64_t kReadStep = 65536;

}  // namespace

std::shared_ptr<dl::DownloadTable> OfferFileDownloads::downloads_of(
    const std::shared_ptr<desktop::session::filetransfer::TransferTable>& table) {
  if (!table) return nullptr;
  // A missing side and one of another type both end as null here, which open reports as
  // unavailable.
  auto side = std::dynamic_pointer_cast<dl::SessionDownloads>(table->download_side());
  return side ? side->downloads() : nullptr;
}

base::Task<base::Result<std::shared_ptr<OfferFileDownloads>, data::Status>> OfferFileDownloads::open(
    std::shared_ptr<dl::DownloadTable> downloads, fv1::FileTransferOffer offer, bool clipboard) {
  if (!downloads) co_return base::make_unexpected(data::new_status(data::Code::unavailable, dl::kConnectionEnded));
  auto registered = downloads->register_offer(offer, clipboard);
  if (!registered) co_return base::make_unexpected(std::move(registered.error()));
  auto manifest = co_await dl::fetch_manifest_and_report(*registered);
  if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
  co_return std::make_shared<OfferFileDownloads>(std::move(*registered), manifest->entries());
}

base::Task<base::Result<void, data::Status>> OfferFileDownloads::download(std::string file_id,
                                                                         desktop::seamless::DownloadSink& sink) {
  auto file = dl::resolve_offered_file(offer_, file_id);
  if (!file) co_return base::make_unexpected(std::move(file.error()));
  const std::uint64_t size = file->entry.size_bytes;
  // The loop below would not run for an empty file, so a zero-length read stands in: its failure
  // is still returned, and the sink gets no write.
  if (size == 0) {
    auto empty = co_await dl::read_file_range(*file, 0, 0);
    if (!empty) co_return base::make_unexpected(std::move(empty.error()));
    co_return base::Result<void, data::Status>{};
  }
  // With 196731 bytes, full reads start at 0, 65536 and 131072, and the last asks for 123 at
  // 196608. A shorter answer is continued from where it ended.
  for (std::uint64_t at = 0; at < size;) {
    auto bytes = co_await dl::read_file_range(*file, at, std::min(kReadStep, size - at));
    if (!bytes) co_return base::make_unexpected(std::move(bytes.error()));
    // An empty answer would leave the position unchanged and the loop endless.
    if (bytes->empty()) {
      co_return base::make_unexpected(data::new_status(data::Code::data_loss, "the downloaded file ended early"));
    }
    if (auto written = sink.write(std::span(bytes->data(), bytes->size())); !written) {
      co_return base::make_unexpected(data::new_status(data::Code::resource_exhausted, written.error()));
    }
    at += bytes->size();
  }
  co_return base::Result<void, data::Status>{};
}

namespace {

// Answers once: with the delivery's outcome, or, when the delivery task
// never ran (the session ended first), with the transfer's failure.
class ReplyOnce {
 public:
  using Reply = std::function<void(base::Result<bool, data::Status>)>;
  ReplyOnce(Reply reply, std::shared_ptr<dl::RemoteOffer> offer) : reply_(std::move(reply)), offer_(std::move(offer)) {}
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  // A reply still held here means the call operator never ran.
  ~ReplyOnce() {
    if (reply_) reply_(base::make_unexpected(offer_->transfer_failure()));
  }
  void operator()(base::Result<bool, data::Status> r) {
    // Emptied before the call, so neither a second answer nor the destructor can reply again.
    if (auto reply = std::exchange(reply_, nullptr)) reply(std::move(r));
  }

 private:
  Reply reply_;
  std::shared_ptr<dl::RemoteOffer> offer_;
};

}  // namespace

void OfferFilesReference::confirm_files(desktop::seamless::DeliveryOutcome outcome,
                                       std::function<void(base::Result<bool, data::Status>)> reply) {
  if (outcome != desktop::seamless::DeliveryOutcome::accepted) {
    dl::cancel_offer_transfer(offer_);
    // An untaken delivery is a successful result holding false, not an error.
    reply(false);
    return;
  }
  if (offer_->finished()) {
    reply(true);
    return;
  }
  // Copies of the callback share this one object, so its fallback reply waits until the last of
  // them is released.
  auto once = std::make_shared<ReplyOnce>(std::move(reply), offer_);
  dl::answer_offer_delivery(offer_, true, [once](base::Result<void, data::Status> done) {
    if (done) {
      (*once)(true);
    } else {
      (*once)(base::make_unexpected(std::move(done.error())));
    }
  });
}

}  // namespace app::connection
