#pragma once

// The download side's records of one offer of the session: the RemoteOffer
// (its manifest once bound, the session's confirmation of the choice, the
// stored copy of every chosen file, its first failure and whether its result
// was sent) and the ResolvedFile that download steps work on. The session's
// DownloadTable keeps only weak handles: when the last holder lets go, the
// offer ends (end_remote_offer), telling the session with a cancel when no
// result was sent.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/status.h"
#include "desktop/session/filetransfer/download/once_cell.h"
#include "desktop/session/filetransfer/download/stored_file.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace desktop::session::filetransfer::download {

namespace pb = ::marquen::norla::filetransfer::v1;
using FileManifest = virtualdesktop::filetransfer::FileManifest;

inline constexpr const char* kTransferEnded = "the file transfer ended";
inline constexpr const char* kConnectionEnded = "the connection ended";

class DownloadTable;

// The verified manifest bound to an offer, with the record that came with it
// (the copied-file reference of a copy; nothing for a manifest read here).
struct Binding {
  FileManifest manifest;
  std::shared_ptr<const void> companion;
};

class RemoteOffer {
 public:
  RemoteOffer(pb::FileTransferOffer offer, bool clipboard, std::weak_ptr<DownloadTable> table);
  // end_remote_offer.
  ~RemoteOffer();
  RemoteOffer(const RemoteOffer&) = delete;
  RemoteOffer& operator=(const RemoteOffer&) = delete;

  const pb::FileTransferOffer& offer() const { return offer_; }
  const std::string& transfer_id() const { return offer_.transfer_id; }
  bool clipboard() const { return clipboard_; }
  std::shared_ptr<DownloadTable> table() const { return table_.lock(); }
  const data::DataLease& lease() const { return lease_; }

  OnceCell<Binding>& binding() { return binding_; }
  OnceCell<base::Unit>& choice_confirmed() { return choice_confirmed_; }

  // The recorded failure, or {1, "the file transfer ended"}.
  Status transfer_failure() const;
  // Records `failure` unless one is recorded; gives the recorded one.
  Status record_failure(Status failure);
  bool has_failure() const;

  // Live while the lease is active and the success result was not sent.
  bool live() const { return lease_.is_active() && !finished(); }
  // Claims the right to send the offer's one result; false when taken.
  bool claim_closed() { return !closed_.exchange(true, std::memory_order_acq_rel); }
  void mark_closed() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  void mark_finished() { finished_.store(true, std::memory_order_release); }
  bool finished() const { return finished_.load(std::memory_order_acquire); }

  // The stored file of a chosen file, made on first use.
  std::shared_ptr<StoredFile> stored_file(const std::string& file_id);
  std::shared_ptr<StoredFile> find_stored_file(const std::string& file_id) const;
  // Runs `f` under the stored-files lock.
  template <typename F>
  auto with_stored_files(F&& f) const {
    std::lock_guard lock(stored_mu_);
    return std::forward<F>(f)(std::as_const(stored_files_));
  }
  template <typename F>
  auto with_stored_files(F&& f) {
    std::lock_guard lock(stored_mu_);
    return std::forward<F>(f)(stored_files_);
  }

 private:
  const pb::FileTransferOffer offer_;
  const bool clipboard_;
  const std::weak_ptr<DownloadTable> table_;
  data::DataLease lease_;
  OnceCell<Binding> binding_;
  OnceCell<base::Unit> choice_confirmed_;
  mutable std::mutex failure_mu_;
  std::optional<Status> failure_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex stored_mu_;
  std::unordered_map<std::string, std::shared_ptr<StoredFile>> stored_files_;
};

// One chosen regular file of an offer.
struct ResolvedFile {
  pb::FileEntry entry;
  std::shared_ptr<RemoteOffer> offer;
  std::shared_ptr<StoredFile> file;
};

// A value passes when the file is stored or, before that, while the offer's
// lease is active; otherwise the offer's failure.
template <typename T>
base::Result<T, Status> keep_if_file_live(const ResolvedFile& file, T value) {
  if (std::holds_alternative<SharedContent>(file.file->snapshot_result())) return value;
  auto kept = file.offer->lease().keep_if_active([&] { return std::move(value); });
  if (kept) return std::move(*kept);
  return base::make_unexpected(file.offer->transfer_failure());
}

}  // namespace desktop::session::filetransfer::download
