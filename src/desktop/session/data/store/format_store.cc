/*
 * Keeps format bytes in nameless temporary files and charges them against a session's budget. A
 * writer appends at its own `written_` offset with positioned writes and feeds the same bytes to a
 * SHA-256 context; `finish` then hands descriptor, digest, length and budget charge over to an
 * immutable StoredFormat. Reads are positioned too, so several readers can share one descriptor
 * without sharing a file offset. Writer and store both give up their descriptor through
 * `close_store_file`, which closes small files at once and passes large ones to a background pool.
 */
#include "desktop/session/data/store/format_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "base/blocking.h"

namespace desktop::session::data {

namespace {

StoreError system_error(const char* what, int err) { return StoreError{std::string(what) + ": " + std::strerror(err)}; }

std::string temporary_folder() {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty falls back to /tmp, like one that is not set.
  return dir && *dir ? dir : "/tmp";
}

// An anonymous file: O_TMPFILE never gives it a name; where the file system
// lacks it, a fresh exclusive name is unlinked at once.
base::Result<int, StoreError> open_anonymous_file() {
  const std::string dir = temporary_folder();
  // With O_TMPFILE, O_EXCL means the file can never be linked into a directory later, so it stays
  // nameless for good.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These three codes are how a kernel or file system without O_TMPFILE answers, and they lead to
  // the named fallback. Another failure, such as a full disk or a missing permission, is reported
  // as it is.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return base::make_unexpected(system_error("the temporary file could not be created", errno));
  }
  // `mkostemp` replaces the X's in place, so the string must be writable, and the unlink
  // afterwards sees the name really used.
  std::string name = dir + "/marquen-format-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::make_unexpected(system_error("the temporary file could not be created", errno));
  ::unlink(name.c_str());
  return fd;
}

base::BlockingPool& closing_pool() {
  // Never destroyed: a store may go while the program ends.
  static auto* pool = new base::BlockingPool(1, std::chrono::seconds(1), "marquen-close");
  return *pool;
}

// How much of a large file one step of its closing frees.
constexpr std::uint64_t kCloseStepBytes = 1 << 20;

// Freeing a file's pages keeps this thread in the kernel for milliseconds,
// and a runtime worker woken meanwhile on the same CPU waits for the end of
// its time slice (measured: a fetch's request reached the other side 2-5 ms
// late while the last 64 MiB format closed). The file, which nobody else
// holds, is so cut back a step at a time, the CPU given up after each.
void close_in_steps(int fd, std::uint64_t length) {
  // For 4 MiB + 5 bytes the file is cut to 3 MiB + 5, 2 MiB + 5, 1 MiB + 5 and then 5 bytes, and
  // the close frees those last 5. Since the loop runs only while more than one step is left, the
  // subtraction cannot wrap below zero.
  for (std::uint64_t left = length; left > kCloseStepBytes;) {
    left -= kCloseStepBytes;
    // A failed cut only ends the stepping; the close below still frees whatever remains.
    if (::ftruncate(fd, static_cast<off_t>(left)) != 0) break;
    ::sched_yield();
  }
  ::close(fd);
}

}  // namespace

// A descriptor of -1 marks an owner that was moved from or finished, so destructors may call this
// without checking.
void close_store_file(int fd, std::uint64_t length) {
  if (fd < 0) return;
  if (length < kCloseAsideBytes) {
    ::close(fd);
    return;
  }
  // Both values are captured by copy because the owner is usually being destroyed while the task
  // waits in the pool.
  closing_pool().submit([fd, length] { close_in_steps(fd, length); });
}

// Gathers the unwritten rest of the chunks into an iovec array, issues one `pwritev`, and then
// walks the cursor over the bytes taken. On an error the cursor stays where it was.
GatheredWrite write_gathered(int fd, std::uint64_t offset, std::span<const base::Bytes> chunks,
                             std::size_t max_chunks, ChunkCursor& at) {
  constexpr std::size_t kMaxChunks = 64;
  std::array<iovec, kMaxChunks> iov{};
  const std::size_t most = std::min(max_chunks, kMaxChunks);
  GatheredWrite out;
  int n = 0;
  for (std::size_t i = at.next; i < chunks.size() && static_cast<std::size_t>(n) < most; ++i) {
    const auto span = chunks[i].span().subspan(i == at.next ? at.done : 0);
    // An empty chunk takes no slot and does not count towards `most`, so `offered` is 0 only when
    // no bytes are left or `max_chunks` is 0.
    if (span.empty()) continue;
    iov[n++] = {const_cast<std::uint8_t*>(span.data()), span.size()};
    out.offered += span.size();
  }
  if (n == 0) return out;
  ssize_t k;
  do {
    // Retrying is harmless: an interrupted call that returns -1 has written nothing, and the
    // offset is given explicitly.
    k = ::pwritev(fd, iov.data(), n, static_cast<off_t>(offset));
  } while (k < 0 && errno == EINTR);
  if (k < 0) {
    out.error = errno;
    return out;
  }
  out.written = static_cast<std::size_t>(k);
  // A short write ends inside a chunk: the next write resumes there.
  for (std::size_t taken = out.written; taken > 0;) {
    // With two chunks of 65536 bytes and 100000 written, the first pass uses up chunk 0 and leaves
    // 34464, and the second sets `done` to 34464 inside chunk 1. An empty chunk on the way has
    // nothing left and is simply stepped over.
    const std::size_t left = chunks[at.next].size() - at.done;
    if (taken < left) {
      at.done += taken;
      break;
    }
    taken -= left;
    ++at.next;
    at.done = 0;
  }
  return out;
}

// --- budget ------------------------------------------------------------------

FormatBudget::FormatBudget(std::uint64_t format_limit, std::uint64_t session_limit)
    : st_(std::make_shared<FormatBudgetState>()) {
  st_->format_limit = format_limit;
  st_->session_limit = session_limit;
}

base::Result<FormatBudget::Reservation, Status> FormatBudget::reserve(std::uint64_t bytes) const {
  std::lock_guard lock(st_->mu);
  if (bytes > st_->format_limit) {
    return base::make_unexpected(new_status(Code::resource_exhausted, "the format is too large to be stored"));
  }
  // `held` grows only after this check, so it never exceeds the session limit and the subtraction
  // cannot wrap; adding `bytes` to `held` instead could overflow. With a limit of 1500 and 1000
  // held, 500 are left and a request for 600 is refused.
  if (bytes > st_->session_limit - st_->held) {
    return base::make_unexpected(new_status(Code::resource_exhausted, "the session holds too much format data"));
  }
  st_->held += bytes;
  Reservation r;
  // The charge shares ownership of the state, so it can be given back even after the FormatBudget
  // itself is gone.
  r.st_ = st_;
  r.bytes_ = bytes;
  return r;
}

std::uint64_t FormatBudget::held() const {
  std::lock_guard lock(st_->mu);
  return st_->held;
}

FormatBudget::Reservation& FormatBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // The charge held so far goes back before the new one is taken over. Without the self-check
    // above, a self-move would drop its own charge here.
    release();
    st_ = std::move(o.st_);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

void FormatBudget::Reservation::release() {
  // Emptying `st_` first makes a second call do nothing. The local pointer is destroyed after the
  // lock, so the mutex still exists when it is unlocked, even if this was the last owner of the
  // state.
  if (auto st = std::exchange(st_, nullptr)) {
    std::lock_guard lock(st->mu);
    st->held -= bytes_;
  }
  bytes_ = 0;
}

// --- writer ------------------------------------------------------------------

struct FormatWriter::Hasher {
  // Running out of memory or a failing digest setup ends the process, so the writer uses `ctx`
  // without checking it.
  Hasher() : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) std::abort();
  }
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  EVP_MD_CTX* ctx;
};

FormatWriter::FormatWriter(int fd, std::unique_ptr<Hasher> hasher) : fd_(fd), hasher_(std::move(hasher)) {}
FormatWriter::FormatWriter(FormatWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      hasher_(std::move(o.hasher_)),
      written_(o.written_),
      reservation_(std::move(o.reservation_)) {}
FormatWriter& FormatWriter::operator=(FormatWriter&& o) noexcept {
  if (this != &o) {
    // The old file must be closed while `written_` still holds its length, which decides where and
    // in how many steps it is closed.
    close_store_file(fd_, written_);
    fd_ = std::exchange(o.fd_, -1);
    hasher_ = std::move(o.hasher_);
    written_ = o.written_;
    reservation_ = std::move(o.reservation_);
  }
  return *this;
}
FormatWriter::~FormatWriter() { close_store_file(fd_, written_); }

base::Result<FormatWriter, StoreError> FormatWriter::create() {
  auto fd = open_anonymous_file();
  if (!fd) return base::make_unexpected(std::move(fd.error()));
  return FormatWriter(*fd, std::make_unique<Hasher>());
}

// Repeats gathered writes until the cursor finds nothing left. On failure the bytes that did reach
// the file stay counted in `written_`, and the digest is not touched in either case.
base::Result<std::uint64_t, StoreError> FormatWriter::append(std::span<const base::Bytes> chunks) {
  ChunkCursor at;
  for (;;) {
    const GatheredWrite w = write_gathered(fd_, written_, chunks, kAppendChunks, at);
    if (w.offered == 0) return written_;
    if (w.error != 0) return base::make_unexpected(system_error("the temporary file could not be written", w.error));
    // Without this check a file that takes nothing would keep the loop running forever.
    if (w.written == 0) return base::make_unexpected(StoreError{"the temporary file took no bytes"});
    if (w.written > std::numeric_limits<std::uint64_t>::max() - written_) {
      return base::make_unexpected(StoreError{"format length overflow"});
    }
    written_ += w.written;
  }
}

void FormatWriter::hash(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(hasher_->ctx, bytes.data(), bytes.size());
}

base::Result<std::size_t, StoreError> FormatWriter::write(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), kStoreIoLimit);
  if (n == 0) return std::size_t{0};
  ssize_t k;
  do {
    k = ::pwrite(fd_, bytes.data(), n, static_cast<off_t>(written_));
  } while (k < 0 && errno == EINTR);
  if (k < 0) return base::make_unexpected(system_error("the temporary file could not be written", errno));
  const auto taken = static_cast<std::size_t>(k);
  if (taken > std::numeric_limits<std::uint64_t>::max() - written_) {
    return base::make_unexpected(StoreError{"format length overflow"});
  }
  // Only the bytes the file took are hashed, so after a short write the caller can pass the rest
  // again without any byte being counted twice.
  hash(bytes.first(taken));
  written_ += taken;
  return taken;
}

base::Result<void, StoreError> FormatWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto k = write(bytes);
    if (!k) return base::make_unexpected(std::move(k.error()));
    if (*k == 0) return base::make_unexpected(StoreError{"the temporary file took no bytes"});
    bytes = bytes.subspan(*k);
  }
  return {};
}

// Clamps the request to what has been written, then loops over short reads. With 200000 bytes
// written, offset 100 and a `max` of 1000000, it returns 65536 bytes.
base::Result<base::Bytes, StoreError> FormatWriter::read_back(std::uint64_t offset, std::size_t max) const {
  const std::uint64_t left = offset < written_ ? written_ - offset : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, max, kStoreIoLimit}));
  if (n == 0) return base::Bytes();
  base::BytesMut out(n);
  std::uint8_t* p = out.extend(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t k = ::pread(fd_, p + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::make_unexpected(system_error("the temporary file could not be read", errno));
    if (k == 0) return base::make_unexpected(StoreError{"the temporary file ended early"});
    got += static_cast<std::size_t>(k);
  }
  return std::move(out).freeze();
}

// Closes the digest and moves the descriptor out, leaving -1 so that the writer's destructor does
// not close the store's file. The writer must not be written to or hashed into afterwards.
std::shared_ptr<const StoredFormat> FormatWriter::finish() && {
  Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(hasher_->ctx, digest.data(), &len);
  return std::shared_ptr<const StoredFormat>(
      new StoredFormat(std::exchange(fd_, -1), digest, written_, std::move(reservation_)));
}

// --- stored format -----------------------------------------------------------

StoredFormat::~StoredFormat() { close_store_file(fd_, length_); }

base::Result<std::shared_ptr<const StoredFormat>, StoreError> StoredFormat::from_bytes(
    std::span<const std::uint8_t> bytes) {
  auto writer = FormatWriter::create();
  if (!writer) return base::make_unexpected(std::move(writer.error()));
  for (std::size_t at = 0; at < bytes.size(); at += kStoreIoLimit) {
    auto piece = bytes.subspan(at, std::min(kStoreIoLimit, bytes.size() - at));
    if (auto w = writer->write_all(piece); !w) return base::make_unexpected(std::move(w.error()));
  }
  return std::move(*writer).finish();
}

// Does a single `pread`, which may return fewer bytes than asked for before the end is reached. An
// empty `out` also gives 0, so 0 means the end only when `out` has room.
base::Result<std::size_t, StoreError> StoredFormat::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  const std::uint64_t left = offset < length_ ? length_ - offset : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, out.size(), kStoreIoLimit}));
  if (n == 0) return std::size_t{0};
  for (;;) {
    const ssize_t k = ::pread(fd_, out.data(), n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::make_unexpected(system_error("the temporary file could not be read", errno));
    return static_cast<std::size_t>(k);
  }
}

base::Result<base::Bytes, StoreError> StoredFormat::read_chunk(std::uint64_t offset, std::size_t max) const {
  const std::uint64_t left = offset < length_ ? length_ - offset : 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({left, max, kStoreIoLimit}));
  if (n == 0) return base::Bytes();
  base::BytesMut out(n);
  std::uint8_t* p = out.extend(n);
  std::size_t got = 0;
  while (got < n) {
    auto k = read_at(offset + got, {p + got, n - got});
    if (!k) return base::make_unexpected(std::move(k.error()));
    // `n` was clamped to the store's length, so a read of 0 here means the file is shorter than
    // its recorded length.
    if (*k == 0) return base::make_unexpected(StoreError{"the temporary file ended early"});
    got += *k;
  }
  return std::move(out).freeze();
}

StoredFormat::View::View(View&& o) noexcept
    : store_(std::move(o.store_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}

StoredFormat::View::~View() {
  // The unmapping runs before `store_` is released. If this was the last handle, releasing it may
  // truncate the file, and touching mapped pages past a file's end raises SIGBUS.
  if (data_ && size_ > 0) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

base::Result<StoredFormat::View, StoreError> StoredFormat::map(std::shared_ptr<const StoredFormat> store) {
  // `mmap` refuses a length of 0, so an empty store gets a view without a mapping, which the
  // destructor leaves alone.
  if (store->length_ == 0) return View(std::move(store), nullptr, 0);
  const auto size = static_cast<std::size_t>(store->length_);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, store->fd_, 0);
  if (p == MAP_FAILED) return base::make_unexpected(system_error("the temporary file could not be mapped", errno));
  return View(std::move(store), static_cast<const std::uint8_t*>(p), size);
}

base::Result<std::size_t, StoreError> StoredFormatCursor::read(std::span<std::uint8_t> out) {
  auto k = store_->read_at(position_, out);
  // A failed read leaves the position alone, so the same read can be tried again. The position has
  // no lock: concurrent readers each need a cursor of their own.
  if (k) position_ += *k;
  return k;
}

}  // namespace desktop::session::data
