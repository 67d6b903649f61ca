/*
 * Counts the holders of a shared source record and keeps a status that has one such hold from its
 * construction until end(). Changes to the status are made under its lock, and its waiters are
 * woken after the lock is dropped, so they can take a snapshot at once. The holder count wakes its
 * waiters while still locked.
 */
#include "desktop/session/data/remote/files/remote_source_status.h"

#include <utility>

namespace desktop::session::data::remote_files {

void HeldSource::acquire() {
  std::lock_guard lock(mu_);
  ++holders_;
}

void HeldSource::release() {
  std::lock_guard lock(mu_);
  // A release without a holder is ignored; the unsigned count would otherwise wrap to its largest
  // value.
  if (holders_ == 0) return;
  // Woken under the record's lock, so no new holder slips in between.
  if (--holders_ == 0) released_.notify_all();
}

std::uint64_t HeldSource::holders() const {
  std::lock_guard lock(mu_);
  return holders_;
}

RemoteSourceStatus::RemoteSourceStatus(std::function<void()> on_end, std::shared_ptr<HeldSource> source)
    : on_end_(std::move(on_end)), source_(std::move(source)) {
  if (source_) source_->acquire();
}

RemoteSourceStatus::Snapshot RemoteSourceStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return Snapshot{failure_, ended_, flag_};
}

void RemoteSourceStatus::set_failure(SourceFailure failure) {
  {
    std::lock_guard lock(mu_);
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

void RemoteSourceStatus::set_flag(bool flag) {
  {
    std::lock_guard lock(mu_);
    flag_ = flag;
  }
  changed_.notify_all();
}

void RemoteSourceStatus::end() {
  {
    std::lock_guard lock(mu_);
    // The first caller gets false and goes on; later or concurrent ones stop here, so the hold is
    // given back once.
    if (std::exchange(ended_, true)) return;
  }
  {
    std::lock_guard lock(source_mu_);
    if (auto source = std::exchange(source_, nullptr)) source->release();
  }
  changed_.notify_all();
  // Runs with no lock held, so the callback may call snapshot().
  if (on_end_) on_end_();
}

}  // namespace desktop::session::data::remote_files
