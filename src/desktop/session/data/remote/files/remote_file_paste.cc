#include "desktop/session/data/remote/files/remote_file_paste.h"

#include <utility>

#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/offer_tasks.h"

namespace desktop::session::data::remote_files {

namespace {
constexpr const char* kPasteEnded = "this file paste ended";
base::unexpected<Status> paste_ended() { return base::make_unexpected(new_status(Code::cancelled, kPasteEnded)); }
}  // namespace

std::shared_ptr<RemoteFilePaste> RemoteFilePaste::create(base::Executor runtime, std::shared_ptr<const CopySource> source,
                                                         virtualdesktop::filetransfer::FileManifest copied,
                                                         std::shared_ptr<dl::RemoteOffer> offer) {
  return std::make_shared<RemoteFilePaste>(PassKey{}, std::move(runtime), std::move(source), std::move(copied),
                                           std::move(offer));
}

std::shared_ptr<PasteDelivery> RemoteFilePaste::begin_delivery() {
  std::shared_ptr<dl::RemoteOffer> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::exchange(held_, nullptr);
  }
  auto delivery = std::make_shared<PasteDelivery>(shared_from_this(), std::move(taken));
  // A delivery of a source that has ended starts ended.
  if (!source_->lease.is_active()) delivery->lease().cancel();
  return delivery;
}

PasteDelivery::PasteDelivery(std::shared_ptr<RemoteFilePaste> paste, std::shared_ptr<dl::RemoteOffer> offer)
    : paste_(std::move(paste)), has_offer_(offer != nullptr), state_(std::move(offer)) {}

std::shared_ptr<dl::RemoteOffer> PasteDelivery::offer() const {
  std::lock_guard lock(mu_);
  auto* offer = std::get_if<std::shared_ptr<dl::RemoteOffer>>(&state_);
  return offer ? *offer : nullptr;
}

void PasteDelivery::record_failure(Status status) {
  std::lock_guard lock(mu_);
  if (std::holds_alternative<std::shared_ptr<dl::RemoteOffer>>(state_)) state_ = std::move(status);
}

base::Task<base::Result<void, Status>> PasteDelivery::prepare_files() {
  if (!lease_.is_active()) co_return paste_ended();
  auto offer = this->offer();
  if (!offer) {
    std::lock_guard lock(mu_);
    if (auto* failed = std::get_if<Status>(&state_)) co_return base::make_unexpected(*failed);
    co_return base::make_unexpected(new_status(Code::not_found, "the file was not copied"));
  }
  auto prepared = co_await prepare_offer_delivery(offer);
  if (!prepared) record_failure(prepared.error());
  co_return prepared;
}

void PasteDelivery::answer(bool accepted, std::optional<std::vector<std::string>> skipped) {
  if (!accepted) {
    lease_.cancel();
    if (auto offer = this->offer(); offer && has_offer_) dl::cancel_offer_transfer(offer);
    return;
  }
  auto offer = this->offer();
  if (!offer) return;
  auto guard = begin_data_operation();
  if (!guard) return;
  base::spawn_detached(paste_->runtime(), [](std::shared_ptr<PasteDelivery> self, std::shared_ptr<dl::RemoteOffer> offer,
                                             std::optional<std::vector<std::string>> skipped,
                                             DataOperationGuard guard) -> base::Task<void> {
    auto delivered = skipped ? co_await dl::deliver_with_skipped_names(offer, std::move(*skipped))
                             : co_await dl::deliver_started_files(offer, dl::DeliveryMode::started);
    if (!delivered) self->record_failure(std::move(delivered.error()));
    (void)guard;
  }(shared_from_this(), std::move(offer), std::move(skipped), std::move(*guard)));
}

void PasteDelivery::fail_delivery(Status status) {
  auto offer = this->offer();
  if (!offer) return;
  record_failure(status);
  dl::fail_offer(offer, std::move(status));
}

base::Result<RemoteFileReader, Status> PasteDelivery::open_file(const std::string& file_id) {
  if (!lease_.is_active()) return paste_ended();
  if (!paste_->copied().entry(file_id)) return base::make_unexpected(new_status(Code::not_found, "the file was not copied"));
  if (!has_offer_) {
    return base::make_unexpected(new_status(Code::failed_precondition, "the pasted files went to another delivery"));
  }
  std::shared_ptr<dl::RemoteOffer> offer;
  {
    std::lock_guard lock(mu_);
    if (auto* failed = std::get_if<Status>(&state_)) return base::make_unexpected(*failed);
    offer = std::get<std::shared_ptr<dl::RemoteOffer>>(state_);
  }
  auto file = dl::resolve_offered_file(offer, file_id);
  if (!file) return base::make_unexpected(std::move(file.error()));
  return RemoteFileReader(std::move(*file));
}

}  // namespace desktop::session::data::remote_files
