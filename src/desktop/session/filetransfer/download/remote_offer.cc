/*
 * Keeps the state that holders of one offer share, and ends the offer when the last of them lets
 * go. The first recorded failure is the one every later caller gets, and each file id maps to one
 * stored file however many readers ask. Failure and stored files have separate locks, so neither
 * waits for the other.
 */
#include "desktop/session/filetransfer/download/remote_offer.h"

#include <utility>

#include "base/task.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

RemoteOffer::RemoteOffer(pb::FileTransferOffer offer, bool clipboard, std::weak_ptr<DownloadTable> table)
    : offer_(std::move(offer)), clipboard_(clipboard), table_(std::move(table)) {}

RemoteOffer::~RemoteOffer() {
  auto table = table_.lock();
  if (!table) return;
  // Read once, so that the table and the cancel below act on the same answer even if the call to
  // the table changes the flag.
  const bool was_closed = closed();
  table->offer_ended(this, was_closed);
  if (!finished()) lease_.cancel();
  if (!was_closed && !table->control_ended()) {
    // The task gets the table and the id, since an offer cannot be kept alive from its own
    // destructor.
    base::spawn_detached(table->executor(), send_transfer_cancel(table, offer_.transfer_id));
  }
}

Status RemoteOffer::transfer_failure() const {
  std::lock_guard lock(failure_mu_);
  if (failure_) return *failure_;
  return data::new_status(Code::cancelled, kTransferEnded);
}

Status RemoteOffer::record_failure(Status failure) {
  std::lock_guard lock(failure_mu_);
  if (!failure_) failure_ = std::move(failure);
  return *failure_;
}

bool RemoteOffer::has_failure() const {
  std::lock_guard lock(failure_mu_);
  return failure_.has_value();
}

std::shared_ptr<StoredFile> RemoteOffer::stored_file(const std::string& file_id) {
  std::lock_guard lock(stored_mu_);
  // The lookup inserts an empty slot that is filled under the same lock, so two first callers get
  // the same file.
  auto& slot = stored_files_[file_id];
  if (!slot) slot = std::make_shared<StoredFile>();
  return slot;
}

std::shared_ptr<StoredFile> RemoteOffer::find_stored_file(const std::string& file_id) const {
  std::lock_guard lock(stored_mu_);
  auto it = stored_files_.find(file_id);
  return it == stored_files_.end() ? nullptr : it->second;
}

}  // namespace desktop::session::filetransfer::download
