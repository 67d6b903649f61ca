/*
 * Charges declared file sizes against one shared sum and gives them back when the Hold goes.
 * Copies of an allowance and its holds share the state by shared_ptr, so a hold may outlive the
 * allowance. One mutex makes check and charge a single step.
 */
#include "desktop/session/filetransfer/download/storage_allowance.h"

#include "desktop/session/filetransfer/download/store_folder.h"

namespace desktop::session::filetransfer::download {

std::optional<std::uint64_t> store_folder_free_space() {
  auto folder = StoreFolder::current();
  if (!folder) return std::nullopt;
  return folder->free_space();
}

StorageAllowance::StorageAllowance(Limits limits) : st_(std::make_shared<Hold::State>()) {
  st_->limits = std::move(limits);
}

base::Result<StorageAllowance::Hold, data::Status> StorageAllowance::reserve(std::uint64_t bytes) const {
  auto refuse = [](const char* text) {
    return base::make_unexpected(data::new_status(data::Code::resource_exhausted, text));
  };
  std::lock_guard lock(st_->mu);
  const Limits& l = st_->limits;
  if (bytes > l.file) return refuse(kFileTooLarge);
  // held never exceeds the session limit, so this cannot wrap: with a limit of 100 and 70 held, 30
  // passes and 31 is refused.
  if (bytes > l.session - st_->held) return refuse(kDownloadsTooLarge);
  if (bytes > 0) {
    // What other files were charged may not be written yet: count it
    // against the free space too (parts already written count twice, which
    // errs on the safe side).
    const auto free = l.free_space ? l.free_space() : std::nullopt;
    const std::uint64_t kept = l.margin > UINT64_MAX - st_->held ? UINT64_MAX : l.margin + st_->held;
    // With a margin of 10 and 70 held, kept is 80, so 100 free bytes admit 20 more. Unknown free
    // space refuses.
    if (!free || *free < kept || bytes > *free - kept) {
      return refuse(kNoFreeSpace);
    }
  }
  st_->held += bytes;
  Hold h;
  h.st_ = st_;
  h.bytes_ = bytes;
  return h;
}

std::uint64_t StorageAllowance::held() const {
  std::lock_guard lock(st_->mu);
  return st_->held;
}

StorageAllowance::Hold& StorageAllowance::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    // The old charge goes back first; overwriting st_ would lose it.
    release();
    st_ = std::move(o.st_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void StorageAllowance::Hold::release() {
  // Emptying st_ first makes a second release do nothing.
  if (auto st = std::exchange(st_, nullptr)) {
    std::lock_guard lock(st->mu);
    st->held -= bytes_;
  }
  bytes_ = 0;
}

}  // namespace desktop::session::filetransfer::download
