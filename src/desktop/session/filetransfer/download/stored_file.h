#pragma once

// The local copy of one file of a remote offer while it arrives and after it
// was verified. Bytes go into a nameless file of the store folder (see
// store_folder.h) while their SHA-256 is computed; readers may read ranges
// that are written and lie before the file's declared end, and the last
// bytes of a file only once the whole file was verified. A verified file
// gets a name and keeps no descriptor of its own. The first result recorded
// stays. Writes, reads and finishing block: asynchronous callers run them on
// the blocking pool.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/notify.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "desktop/session/data/store/format_store.h"
#include "desktop/session/filetransfer/download/storage_allowance.h"
#include "desktop/session/filetransfer/download/store_folder.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"

namespace desktop::session::filetransfer::download {

using data::Code;
using data::Status;
using data::Digest;

// The verified bytes of one file: immutable, shared by every reader. They
// are kept under a name in the store folder and opened for reads through its
// cache, or, where the file could not be named, by a descriptor of their
// own; an empty file has neither.
class StoredContent {
 public:
  StoredContent(std::shared_ptr<StoreFolder> folder, std::string name, std::shared_ptr<FileHandle> handle,
                Digest digest, std::uint64_t len, StorageAllowance::Hold hold)
      : folder_(std::move(folder)),
        name_(std::move(name)),
        handle_(std::move(handle)),
        digest_(digest),
        len_(len),
        hold_(std::move(hold)) {}
  ~StoredContent();
  StoredContent(const StoredContent&) = delete;
  StoredContent& operator=(const StoredContent&) = delete;

  const Digest& digest() const { return digest_; }
  std::uint64_t len() const { return len_; }
  // Where the bytes are kept by name; nothing when they have none.
  std::optional<std::string> path() const;
  // Up to min(max, 65536) bytes at `offset`; empty at or past the end.
  base::Result<base::Bytes, StoreIoError> read(std::uint64_t offset, std::uint64_t max) const;
  // The same read into `out` (up to min(out.size(), 65536) bytes); gives how
  // many it filled.
  base::Result<std::size_t, StoreIoError> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  base::Result<std::shared_ptr<FileHandle>, StoreIoError> handle() const;

  const std::shared_ptr<StoreFolder> folder_;
  const std::string name_;
  const std::shared_ptr<FileHandle> handle_;
  Digest digest_;
  std::uint64_t len_;
  StorageAllowance::Hold hold_;
};

using SharedContent = std::shared_ptr<const StoredContent>;

// Not known yet, stored, or failed.
struct NotYet {};
using FileResult = std::variant<NotYet, SharedContent, Status>;

class StoredFile {
 public:
  StoredFile() = default;
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  // Keeps the file's share of the session's storage allowance for as long
  // as the file's bytes exist.
  void hold(StorageAllowance::Hold hold);

  // Appends a received chunk and hashes it; gives the new published length.
  base::Result<std::uint64_t, StoreIoError> write(std::span<const std::uint8_t> chunk);
  // The two halves of `write`, for a download that hashes on one thread
  // while it writes on another: `append` stores and publishes a chunk,
  // `hash` takes the same chunks into the digest in the same order. One
  // caller at a time for each; the two may run at once.
  base::Result<std::uint64_t, StoreIoError> append(std::span<const std::uint8_t> chunk);
  // The chunks in order, as a ChunkStore hands them over, up to
  // kAppendChunks of them with one system write, each such write published
  // as soon as it is done: one write of eight 64 KiB chunks fills the page
  // cache for about a quarter less than eight writes (9.4 against 12.2 ms
  // per 64 MiB, measured).
  static constexpr std::size_t kAppendChunks = 8;
  base::Result<std::uint64_t, StoreIoError> append(std::span<const base::Bytes> chunks);
  void hash(std::span<const std::uint8_t> chunk);
  // Closes writing and computes the digest, once every appended byte was
  // hashed; does not record a result.
  base::Result<SharedContent, StoreIoError> finish();
  std::uint64_t written_len() const;
  FileResult snapshot_result() const;
  // Bytes of [offset, offset + min(max, 65536)); nothing (nullopt) while that
  // range is not written yet or reaches `bound` before the file was stored.
  base::Result<std::optional<base::Bytes>, Status> read_at(std::uint64_t offset, std::uint64_t max,
                                                           std::uint64_t bound) const;
  // Whether read_at would give its answer now (bytes, or the file's
  // failure) rather than nothing; it reads nothing.
  bool answers(std::uint64_t offset, std::uint64_t max, std::uint64_t bound) const;
  // read_at into the caller's storage, max being out.size(): how many bytes
  // of `out` it filled, under the same rules.
  base::Result<std::optional<std::size_t>, Status> read_into(std::uint64_t offset, std::span<std::uint8_t> out,
                                                             std::uint64_t bound) const;
  // Records the first result and wakes every waiter; a later one is dropped.
  // A failure closes (and so deletes) the temporary file.
  void store_result(FileResult result);

  // Set once, by whoever starts the file's download.
  bool mark_started() { return started_.exchange(true, std::memory_order_acq_rel); }
  bool started() const { return started_.load(std::memory_order_acquire); }
  // Woken on every write and when the result is recorded.
  const base::Notifier& written() const { return written_; }
  // Woken once `bytes` are written, or when the result is recorded: a reader
  // waiting for a range is woken once rather than on every write. Waiters
  // whose marks differ all wake at the lowest; the others register again.
  base::Notifier::Registration wake_when_written(std::uint64_t bytes) const;

 private:
  // The file being written: its descriptor (which readers share for their
  // reads, so that finishing or failing beside them never pulls it away),
  // and its name when it had to be named at once.
  struct Writing {
    std::shared_ptr<StoreFolder> folder;
    std::shared_ptr<FileHandle> handle;
    std::string name;
    std::uint64_t written = 0;  // the writer's alone
    bool kept = false;          // its bytes became the content
    ~Writing();
  };
  static base::Result<std::shared_ptr<Writing>, StoreIoError> create();
  // The file to append to, created on the first append; fails once a result
  // was recorded.
  base::Result<std::shared_ptr<Writing>, StoreIoError> writing();
  // Makes what `file` holds readable and wakes the readers waiting for it.
  base::Result<std::uint64_t, StoreIoError> publish(const Writing& file);
  base::Result<std::uint64_t, StoreIoError> append_and(std::span<const std::uint8_t> chunk, bool hash);

  // The hasher's alone; outlives the temporary file's handle so that a
  // hash job beside a failed write finishes harmlessly.
  virtualdesktop::filetransfer::Sha256Stream sha_;
  std::atomic<std::uint64_t> hashed_{0};

  mutable std::mutex mu_;
  std::shared_ptr<Writing> file_;  // open while present
  FileResult result_;
  std::uint64_t written_len_ = 0;
  StorageAllowance::Hold hold_;
  std::atomic<bool> started_{false};
  base::Notifier written_;
  base::Notifier reached_;
  mutable std::uint64_t wake_at_ = UINT64_MAX;  // the lowest mark waited for; under mu_
};

}  // namespace desktop::session::filetransfer::download
