#pragma once

// Format data on disk: an anonymous temporary file together with the SHA-256
// and length of its content, both computed in the pass that writes it. A
// FormatWriter fills a store once; finishing freezes it into a shared,
// immutable StoredFormat. The file has no name at any moment, so it never
// outlives the last handle of its store, whatever ends the process.
// Every operation here blocks: asynchronous callers run it on the blocking
// pool.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/data/status.h"

namespace desktop::session::data {

// No system read moves more than this, nor any write of one span (append's
// vectored writes take several chunks at once).
inline constexpr std::size_t kStoreIoLimit = 64 * 1024;

struct StoreError {
  std::string text;
};

using Digest = std::array<std::uint8_t, 32>;

struct FormatBudgetState;

// The bytes one session may keep in format stores at a time, and the largest
// single format. A peer's declared length is charged here before anything is
// written, so a remote offer cannot fill the temporary disk.
class FormatBudget {
 public:
  static constexpr std::uint64_t kDefaultFormatLimit = 512ull * 1024 * 1024;
  static constexpr std::uint64_t kDefaultSessionLimit = 2048ull * 1024 * 1024;

  explicit FormatBudget(std::uint64_t format_limit = kDefaultFormatLimit,
                        std::uint64_t session_limit = kDefaultSessionLimit);

  // A charge of bytes, given back when the last holder lets go.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& o) noexcept : st_(std::move(o.st_)), bytes_(std::exchange(o.bytes_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation() { release(); }
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class FormatBudget;
    void release();
    std::shared_ptr<FormatBudgetState> st_;
    std::uint64_t bytes_ = 0;
  };

  // {8, "the format is too large to be stored"} over the per-format limit;
  // {8, "the session holds too much format data"} over the session's sum.
  base::Result<Reservation, Status> reserve(std::uint64_t bytes) const;
  std::uint64_t held() const;

 private:
  std::shared_ptr<FormatBudgetState> st_;
};

struct FormatBudgetState {
  std::mutex mu;
  std::uint64_t format_limit = 0;
  std::uint64_t session_limit = 0;
  std::uint64_t held = 0;
};

class StoredFormat;

class FormatWriter {
 public:
  // A new empty store in the user's temporary folder.
  static base::Result<FormatWriter, StoreError> create();
  FormatWriter(FormatWriter&&) noexcept;
  FormatWriter& operator=(FormatWriter&&) noexcept;
  ~FormatWriter();

  // Writes up to kStoreIoLimit bytes with one system write; returns how many
  // were taken (0 when the file took nothing).
  base::Result<std::size_t, StoreError> write(std::span<const std::uint8_t> bytes);
  // The write-everything loop: retries interrupted writes, fails when a
  // write takes nothing.
  base::Result<void, StoreError> write_all(std::span<const std::uint8_t> bytes);
  // The two halves of write_all, for a store that hashes on one thread while
  // it writes on another: `append` writes every byte of `chunks` in order
  // and gives the length written so far, `hash` takes the same bytes into
  // the digest in the same order. One caller at a time for each; the two may
  // run at once. `append` writes up to kAppendChunks chunks with one system
  // write: filling the page cache with a 512 KiB write and later freeing it
  // measured a little over half of what eight 64 KiB writes cost.
  static constexpr std::size_t kAppendChunks = 64;
  base::Result<std::uint64_t, StoreError> append(std::span<const base::Bytes> chunks);
  void hash(std::span<const std::uint8_t> bytes);
  // Bytes already written (at most kStoreIoLimit); the next write still
  // appends at the end.
  base::Result<base::Bytes, StoreError> read_back(std::uint64_t offset, std::size_t max) const;
  std::uint64_t written() const { return written_; }
  // Keeps a budget charge for as long as the store lives.
  void hold(FormatBudget::Reservation reservation) { reservation_ = std::move(reservation); }

  // Freezes the store. Does no input or output.
  std::shared_ptr<const StoredFormat> finish() &&;

 private:
  struct Hasher;
  FormatWriter(int fd, std::unique_ptr<Hasher> hasher);
  int fd_ = -1;
  std::unique_ptr<Hasher> hasher_;
  std::uint64_t written_ = 0;
  FormatBudget::Reservation reservation_;
};

class StoredFormat {
 public:
  ~StoredFormat();
  StoredFormat(const StoredFormat&) = delete;
  StoredFormat& operator=(const StoredFormat&) = delete;

  static base::Result<std::shared_ptr<const StoredFormat>, StoreError> from_bytes(std::span<const std::uint8_t> bytes);

  const Digest& sha256() const { return sha256_; }
  std::uint64_t length() const { return length_; }

  // Up to min(max, kStoreIoLimit) bytes at `offset`; empty at or past the end.
  base::Result<base::Bytes, StoreError> read_chunk(std::uint64_t offset, std::size_t max) const;
  // One positioned read into `out` (at most kStoreIoLimit bytes); 0 at the end.
  base::Result<std::size_t, StoreError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // A read-only view of the whole content; keeps the store alive.
  class View {
   public:
    View(View&&) noexcept;
    ~View();
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

   private:
    friend class StoredFormat;
    View(std::shared_ptr<const StoredFormat> store, const std::uint8_t* data, std::size_t size)
        : store_(std::move(store)), data_(data), size_(size) {}
    std::shared_ptr<const StoredFormat> store_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
  };
  static base::Result<View, StoreError> map(std::shared_ptr<const StoredFormat> store);

 private:
  friend class FormatWriter;
  StoredFormat(int fd, Digest sha256, std::uint64_t length, FormatBudget::Reservation reservation)
      : fd_(fd), sha256_(sha256), length_(length), reservation_(std::move(reservation)) {}
  int fd_;
  Digest sha256_;
  std::uint64_t length_;
  FormatBudget::Reservation reservation_;
};

// Files at least this large are closed aside: below it a close costs less
// than handing it to another thread.
inline constexpr std::uint64_t kCloseAsideBytes = 4 << 20;

// Closes `fd`, the only handle of an anonymous store file of `length` bytes.
// The kernel frees the file's pages in that close, about 5 ms per 64 MiB: a
// large file is closed on a thread kept for that, not on the caller's, which
// is often a runtime worker dropping the last handle of a store, and is cut
// back in steps first: nothing may read the file once this is called.
void close_store_file(int fd, std::uint64_t length);

// Where a run of chunks stands in its writing: the first chunk not wholly
// written, and the bytes of it written already.
struct ChunkCursor {
  std::size_t next = 0;
  std::size_t done = 0;
};

// One gathered write of at most `max_chunks` of `chunks` from `at`, at
// `offset` of `fd`, retried when interrupted; `at` moves past what it wrote.
// `offered` is 0 once nothing is left; `error` is the errno of a failure.
struct GatheredWrite {
  std::size_t offered = 0;
  std::size_t written = 0;
  int error = 0;
};
GatheredWrite write_gathered(int fd, std::uint64_t offset, std::span<const base::Bytes> chunks,
                             std::size_t max_chunks, ChunkCursor& at);

// A sequential reader of a store.
class StoredFormatCursor {
 public:
  StoredFormatCursor(std::shared_ptr<const StoredFormat> store, std::uint64_t position = 0)
      : store_(std::move(store)), position_(position) {}
  base::Result<std::size_t, StoreError> read(std::span<std::uint8_t> out);
  std::uint64_t position() const { return position_; }

 private:
  std::shared_ptr<const StoredFormat> store_;
  std::uint64_t position_;
};

}  // namespace desktop::session::data
