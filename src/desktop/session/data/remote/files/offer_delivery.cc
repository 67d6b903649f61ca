/*
 * Connects an offer of remote files to the programs they are pasted or dropped into. Delivery is
 * prepared first, by getting the manifest and the confirmed choice, and its outcome is answered
 * separately. File contents are read through one of two readers: one holds a file already found in
 * the manifest, the other waits for the manifest at each call that may wait. The calls that may
 * not wait, here and in the readers, report nothing ready or zero bytes while the manifest is
 * absent.
 */
#include "desktop/session/data/remote/files/offer_delivery.h"

#include <algorithm>
#include <utility>

#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/offer_tasks.h"
#include "desktop/session/filetransfer/download/range_read.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::data::remote_files {

namespace {

// An accepted delivery leaves the switch and shares the return below it, so it maps to started;
// cancelled maps to refuse and skipped to none.
dl::DeliveryMode mode_of(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::cancelled:
      return dl::DeliveryMode::refuse;
    case DeliveryOutcome::skipped:
      return dl::DeliveryMode::none;
    case DeliveryOutcome::accepted:
      break;
  }
  return dl::DeliveryMode::started;
}

}  // namespace

// The code is aborted for both kinds of source, and only the message tells a finished drag from a
// replaced copy.
Status source_ended(const CopySource& source) {
  return new_status(Code::aborted, source.drag ? "the drag ended" : "the copy was superseded");
}

base::Task<base::Result<base::Bytes, Status>> OfferedFileReader::read_at(std::uint64_t offset, std::uint64_t length) {
  // A request above kPastedReadPiece is cut to that size, so callers can get fewer bytes than they
  // asked for and must read on from where the piece ended.
  co_return co_await dl::read_file_range(file_, offset, std::min(length, kPastedReadPiece));
}

std::optional<base::Result<std::size_t, Status>> OfferedFileReader::read_ready(std::uint64_t offset,
                                                                              std::span<std::uint8_t> out) {
  // span::first must not be given more than the span holds, so the smaller of the buffer's size
  // and the piece limit is used.
  return dl::read_ready_range(file_, offset, out.first(std::min<std::size_t>(out.size(), kPastedReadPiece)));
}

base::Task<void> OfferedFileReader::ready(std::uint64_t offset, std::uint64_t length) {
  co_await dl::wait_range_ready(file_, offset, length);
}

std::uint64_t OfferedFileReader::arrived() const { return file_.file->written_len(); }

bool OfferedFileReader::verified() const {
  // True only once the snapshot holds the shared content; an outcome of any other kind counts as
  // not verified.
  return std::holds_alternative<dl::SharedContent>(file_.file->snapshot_result());
}

base::Task<base::Result<std::optional<std::string>, Status>> OfferedFileReader::stored_path() {
  // The task receives its own copy of file_, so it does not depend on this reader staying alive.
  return stored_path_of(file_);
}

std::uint64_t arrived_offered(const std::shared_ptr<dl::RemoteOffer>& offer, const std::string& file_id) {
  // Without a bound manifest no file can be looked up, so progress reads as 0 and not as an error;
  // an id that does not resolve gives 0 too.
  if (!offer->binding().get()) return 0;
  auto file = dl::resolve_offered_file(offer, file_id);
  return file ? file->file->written_len() : 0;
}

base::Task<base::Result<std::optional<std::string>, Status>> stored_path_of(dl::ResolvedFile file) {
  // The path exists only after the whole file is downloaded, so this may wait for a full transfer.
  // A failed download passes its status on unchanged.
  auto content = co_await dl::download_file(std::move(file));
  if (!content) co_return base::make_unexpected(std::move(content.error()));
  co_return (*content)->path();
}

base::Task<base::Result<void, Status>> prepare_offer_delivery(std::shared_ptr<dl::RemoteOffer> offer) {
  // The steps sit in a lambda so that each failure leaves through one place, where it is reported
  // once. It must stay a named local: its coroutine reaches `offer` through the lambda object,
  // which has to outlive the co_await.
  auto steps = [&]() -> base::Task<base::Result<void, Status>> {
    // The read inside already races the offer's lease and reports its failure.
    auto manifest = co_await dl::fetch_manifest_and_report(offer);
    if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
    // The offer can end while the task is suspended, so it is checked again after each wait.
    // Without this, a choice could be confirmed for an offer that is already over.
    if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
    if (auto confirmed = co_await dl::ensure_choice_confirmed(offer); !confirmed) co_return confirmed;
    if (!offer->live()) co_return base::make_unexpected(offer->transfer_failure());
    co_return base::Result<void, Status>{};
  };
  auto prepared = co_await steps();
  // The result of sending the report is dropped, so the caller gets the failure that stopped the
  // preparation and not one from reporting it.
  if (!prepared) (void)co_await dl::send_transfer_result(offer, prepared.error());
  co_return prepared;
}

void answer_delivery(const std::shared_ptr<dl::RemoteOffer>& offer, DeliveryOutcome outcome) {
  dl::answer_offer_delivery(offer, mode_of(outcome));
}

void answer_delivery_skipping(const std::shared_ptr<dl::RemoteOffer>& offer, DeliveryOutcome outcome,
                              std::vector<std::string> skipped) {
  // A cancelled delivery cancels the whole transfer and the list of skipped files is not used; the
  // other outcomes both report that list.
  if (outcome == DeliveryOutcome::cancelled) return dl::cancel_offer_transfer(offer);
  dl::spawn_skipped_report(offer, std::move(skipped));
}

std::optional<base::Result<std::size_t, Status>> read_ready_offered(const std::shared_ptr<dl::RemoteOffer>& offer,
                                                                   const std::string& file_id, std::uint64_t offset,
                                                                   std::span<std::uint8_t> out) {
  if (!offer->binding().get()) return std::nullopt;
  auto file = dl::resolve_offered_file(offer, file_id);
  // An unknown file gives the same empty answer as a missing manifest. The caller learns the
  // actual error from read_at, which resolves the file again and returns the status.
  if (!file) return std::nullopt;
  return dl::read_ready_range(*file, offset, out.first(std::min<std::size_t>(out.size(), kPastedReadPiece)));
}

namespace {

// A file of an offer whose manifest is still on its way: each read waits
// for it (it is read once per offer), then finds the file.
class ManifestFirstReader final : public PastedFileReader {
 public:
  ManifestFirstReader(std::shared_ptr<dl::RemoteOffer> offer, std::string file_id)
      : offer_(std::move(offer)), file_id_(std::move(file_id)) {}

  base::Task<base::Result<base::Bytes, Status>> read_at(std::uint64_t offset, std::uint64_t length) override {
    auto manifest = co_await dl::fetch_manifest_and_report(offer_);
    if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
    // The file is looked up anew at each read, as this reader keeps only the offer and the id.
    auto file = dl::resolve_offered_file(offer_, file_id_);
    if (!file) co_return base::make_unexpected(std::move(file.error()));
    co_return co_await dl::read_file_range(std::move(*file), offset, std::min(length, kPastedReadPiece));
  }
  std::optional<base::Result<std::size_t, Status>> read_ready(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return read_ready_offered(offer_, file_id_, offset, out);
  }
  base::Task<void> ready(std::uint64_t offset, std::uint64_t length) override {
    // There is no way to return an error here, so a failed manifest or lookup just completes the
    // wait, and the next read_at reports it.
    if (!co_await dl::fetch_manifest_and_report(offer_)) co_return;
    auto file = dl::resolve_offered_file(offer_, file_id_);
    if (file) co_await dl::wait_range_ready(std::move(*file), offset, length);
  }
  std::uint64_t arrived() const override { return arrived_offered(offer_, file_id_); }
  base::Task<base::Result<std::optional<std::string>, Status>> stored_path() override {
    auto manifest = co_await dl::fetch_manifest_and_report(offer_);
    if (!manifest) co_return base::make_unexpected(std::move(manifest.error()));
    auto file = dl::resolve_offered_file(offer_, file_id_);
    if (!file) co_return base::make_unexpected(std::move(file.error()));
    co_return co_await stored_path_of(std::move(*file));
  }

 private:
  std::shared_ptr<dl::RemoteOffer> offer_;
  std::string file_id_;
};

}  // namespace

// Chooses the reader by the state of the offer. A live offer without a manifest gets the waiting
// reader, so opening succeeds at once and an unknown id shows up only at the first read. With a
// manifest bound, or the offer already ended, the file is resolved here and a failure is returned
// from the open itself.
base::Result<std::shared_ptr<PastedFileReader>, Status> open_offered_file(const std::shared_ptr<dl::RemoteOffer>& offer,
                                                                          const std::string& file_id) {
  // A program may open a file before the session's side got the manifest.
  if (!offer->binding().get() && offer->live()) return std::make_shared<ManifestFirstReader>(offer, file_id);
  auto file = dl::resolve_offered_file(offer, file_id);
  if (!file) return base::make_unexpected(std::move(file.error()));
  return std::make_shared<OfferedFileReader>(std::move(*file));
}

}  // namespace desktop::session::data::remote_files
