/*
 * Receives a download's bytes into a temporary file, serves reads of what is already written, and
 * turns the whole into an immutable StoredContent with its digest. The writer keeps its own count
 * in Writing and copies it to written_len_ under mu_, which is the length readers go by. File
 * input and output run outside that lock. finish() hands back the content but records nothing;
 * store_result() then sets the one final result and wakes all waiters. Until then, a range that
 * touches the declared end is held back.
 */
#include "desktop/session/filetransfer/download/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace desktop::session::filetransfer::download {

namespace {

constexpr std::uint64_t kIoLimit = data::kStoreIoLimit;

StoreIoError system_error(const char* what, int err) { return StoreIoError{std::string(what) + ": " + std::strerror(err)}; }

// Exactly out.size() bytes at `offset` into `out`, or why not.
base::Result<void, StoreIoError> read_exact_into(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // pread leaves the descriptor's file position alone, so several readers can share one handle.
    const ssize_t k = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::make_unexpected(system_error("the temporary file could not be read", errno));
    // The range was checked against the recorded length, so end of file here means the file is
    // shorter than recorded.
    if (k == 0) return base::make_unexpected(StoreIoError{"the temporary file ended early"});
    got += static_cast<std::size_t>(k);
  }
  return {};
}

}  // namespace

StoredContent::~StoredContent() {
  if (!folder_ || name_.empty()) return;
  // The cache key is this object's address. It must be dropped before the memory is reused, or a
  // later content at the same address would be served this file's descriptor.
  folder_->forget(this);
  folder_->remove(name_, len_);
}

std::optional<std::string> StoredContent::path() const {
  if (!folder_ || name_.empty()) return std::nullopt;
  return folder_->path() + "/" + name_;
}

base::Result<std::shared_ptr<FileHandle>, StoreIoError> StoredContent::handle() const {
  // Set only where the file could not be given a name; then this descriptor is the sole way to its
  // bytes. Named files go through the shared cache.
  if (handle_) return handle_;
  if (!folder_ || name_.empty()) return base::make_unexpected(StoreIoError{"the stored file has no bytes"});
  return folder_->open(this, name_);
}

base::Result<base::Bytes, StoreIoError> StoredContent::read(std::uint64_t offset, std::uint64_t max) const {
  // With a length of 100, offset 90 and max 50 yield 10 bytes; an offset of 100 or more yields
  // none, which is an empty answer and not an error.
  const std::uint64_t left = offset < len_ ? len_ - offset : 0;
  const auto n = static_cast<std::size_t>(std::min({left, max, kIoLimit}));
  if (n == 0) return base::Bytes();
  auto storage = std::make_shared_for_overwrite<std::uint8_t[]>(n);
  auto got = read_into(offset, {storage.get(), n});
  if (!got) return base::make_unexpected(std::move(got.error()));
  // Taken before storage is moved, as the order in which the call's arguments are evaluated is not
  // fixed.
  const std::uint8_t* first = storage.get();
  return base::Bytes::from_shared(std::move(storage), first, *got);
}

base::Result<std::size_t, StoreIoError> StoredContent::read_into(std::uint64_t offset,
                                                               std::span<std::uint8_t> out) const {
  const std::uint64_t left = offset < len_ ? len_ - offset : 0;
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({left, out.size(), kIoLimit}));
  if (n == 0) return std::size_t{0};
  auto fd = handle();
  if (!fd) return base::make_unexpected(std::move(fd.error()));
  if (auto r = read_exact_into((*fd)->fd(), offset, out.first(n)); !r) return base::make_unexpected(std::move(r.error()));
  return n;
}

StoredFile::Writing::~Writing() {
  // A file named at once that did not become the content goes.
  if (!kept && !name.empty() && folder) folder->remove(name, written);
}

base::Result<std::shared_ptr<StoredFile::Writing>, StoreIoError> StoredFile::create() {
  auto folder = StoreFolder::current();
  if (!folder) return base::make_unexpected(StoreIoError{"the store folder cannot be made"});
  auto made = folder->create();
  if (!made) return base::make_unexpected(std::move(made.error()));
  auto w = std::make_shared<Writing>();
  w->folder = std::move(folder);
  w->handle = std::move(made->handle);
  w->name = std::move(made->name);
  return w;
}

void StoredFile::hold(StorageAllowance::Hold hold) {
  std::lock_guard lock(mu_);
  // Once there is a result the argument is simply dropped on return, which gives its charge back.
  if (std::holds_alternative<NotYet>(result_)) hold_ = std::move(hold);
}

base::Result<std::uint64_t, StoreIoError> StoredFile::write(std::span<const std::uint8_t> chunk) {
  return append_and(chunk, true);
}

// Leaves the digest alone: the same bytes must also be passed to hash(), in file order, before
// finish().
base::Result<std::uint64_t, StoreIoError> StoredFile::append(std::span<const std::uint8_t> chunk) {
  return append_and(chunk, false);
}

base::Result<std::uint64_t, StoreIoError> StoredFile::append(std::span<const base::Bytes> chunks) {
  auto opened = writing();
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  const std::shared_ptr<Writing> file = std::move(*opened);
  // Starts from the current length, so a call without any bytes returns that length and publishes
  // nothing.
  base::Result<std::uint64_t, StoreIoError> published = written_len();
  data::ChunkCursor at;
  for (;;) {
    const data::GatheredWrite w = data::write_gathered(file->handle->fd(), file->written, chunks, kAppendChunks, at);
    if (w.offered == 0) return published;
    if (w.error != 0) return base::make_unexpected(system_error("the temporary file could not be written", w.error));
    if (w.written == 0) return base::make_unexpected(StoreIoError{"failed to write whole buffer"});
    if (w.written > std::numeric_limits<std::uint64_t>::max() - file->written) {
      return base::make_unexpected(StoreIoError{"format length overflow"});
    }
    file->written += w.written;
    file->handle->set_length(file->written);
    // Published after each gathered write, so readers can use the early chunks while later ones
    // are still being written.
    published = publish(*file);
    if (!published) return published;
  }
}

void StoredFile::hash(std::span<const std::uint8_t> chunk) {
  sha_.update(chunk);
  // The release pairs with the acquire in finish(): whoever sees the full count also sees the
  // digest state that belongs to it.
  hashed_.fetch_add(chunk.size(), std::memory_order_release);
}

base::Result<std::shared_ptr<StoredFile::Writing>, StoreIoError> StoredFile::writing() {
  std::lock_guard lock(mu_);
  if (!std::holds_alternative<NotYet>(result_)) return base::make_unexpected(StoreIoError{"the file has ended"});
  // The file is made on the first write, so a download that receives no bytes never creates one.
  if (!file_) {
    auto made = create();
    if (!made) return base::make_unexpected(std::move(made.error()));
    file_ = std::move(*made);
  }
  return file_;
}

base::Result<std::uint64_t, StoreIoError> StoredFile::publish(const Writing& file) {
  std::uint64_t published = 0;
  bool reached = false;
  {
    std::lock_guard lock(mu_);
    // A result recorded meanwhile has ended the file.
    if (!std::holds_alternative<NotYet>(result_)) return base::make_unexpected(StoreIoError{"the file has ended"});
    written_len_ = file.written;
    published = written_len_;
    // One threshold serves all waiters, the lowest asked for. With 500 and 1000 pending,
    // publishing 600 wakes both and clears it, so the one that needs 1000 must register again.
    if (written_len_ >= wake_at_) {
      wake_at_ = UINT64_MAX;
      reached = true;
    }
  }
  written_.notify_all();
  if (reached) reached_.notify_all();
  return published;
}

base::Result<std::uint64_t, StoreIoError> StoredFile::append_and(std::span<const std::uint8_t> chunk, bool hash) {
  // One writer at a time (a file's download writes in order); the bytes and
  // their digest are written outside the lock, so readers of what is
  // written already never wait for them.
  auto opened = writing();
  if (!opened) return base::make_unexpected(std::move(opened.error()));
  const std::shared_ptr<Writing> file = std::move(*opened);
  // Calls of at most 64 KiB; the digest takes exactly what each call took.
  while (!chunk.empty()) {
    // With the 64 KiB limit, a chunk of 150000 bytes goes out as 65536, 65536 and 18928 when each
    // call takes all it was offered.
    const std::size_t n = std::min<std::size_t>(chunk.size(), kIoLimit);
    const ssize_t k = ::pwrite(file->handle->fd(), chunk.data(), n, static_cast<off_t>(file->written));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return base::make_unexpected(system_error("the temporary file could not be written", errno));
    if (k == 0) return base::make_unexpected(StoreIoError{"failed to write whole buffer"});
    const auto taken = static_cast<std::size_t>(k);
    if (taken > std::numeric_limits<std::uint64_t>::max() - file->written) {
      return base::make_unexpected(StoreIoError{"format length overflow"});
    }
    // Only the part that pwrite took is hashed; after a short write the rest comes round again and
    // would otherwise count twice.
    if (hash) this->hash(chunk.first(taken));
    file->written += taken;
    file->handle->set_length(file->written);
    chunk = chunk.subspan(taken);
  }
  // Published once for the whole chunk. If a write fails midway, the bytes before it stay
  // unpublished and readers never see them.
  return publish(*file);
}

// Call it after the last write and hash. It takes the file and the charge out of this object, so
// on failure both go when the locals do, and until store_result() runs new reads find no file and
// get no answer yet.
base::Result<SharedContent, StoreIoError> StoredFile::finish() {
  std::shared_ptr<Writing> file;
  StorageAllowance::Hold hold;
  {
    std::lock_guard lock(mu_);
    file = std::move(file_);
    hold = std::move(hold_);
  }
  const std::uint64_t written = file ? file->written : 0;
  // Catches appended bytes that were never hashed: 100 written and 60 hashed is refused, as the
  // digest would not cover the file.
  if (hashed_.load(std::memory_order_acquire) != written) {
    return base::make_unexpected(StoreIoError{"the file was not hashed whole"});
  }
  const Digest digest = sha_.finish();
  // A file that received no bytes has its (empty) content without a file.
  if (written == 0) return std::make_shared<const StoredContent>(nullptr, std::string(), nullptr, digest, 0, std::move(hold));
  std::string name = file->name;
  // If naming fails the name stays empty, and the content keeps the open handle instead of a name.
  if (name.empty()) name = file->folder->name(*file->handle).value_or(std::string());
  // Tells the destructor of Writing to leave a file that was named at creation, since the content
  // now removes it.
  file->kept = true;
  // Named, it is opened again for reads; otherwise its descriptor keeps it.
  auto own = name.empty() ? file->handle : nullptr;
  return std::make_shared<const StoredContent>(file->folder, std::move(name), std::move(own), digest, written,
                                               std::move(hold));
}

std::uint64_t StoredFile::written_len() const {
  std::lock_guard lock(mu_);
  return written_len_;
}

FileResult StoredFile::snapshot_result() const {
  std::lock_guard lock(mu_);
  return result_;
}

// Says whether read_into() would answer now rather than return nothing, by the same range rule. A
// recorded failure counts as an answer too.
bool StoredFile::answers(std::uint64_t offset, std::uint64_t max, std::uint64_t bound) const {
  std::lock_guard lock(mu_);
  if (!std::holds_alternative<NotYet>(result_)) return true;
  const std::uint64_t n = std::min(max, kIoLimit);
  // Clamped instead of wrapping, so a huge offset cannot look like a small end.
  const std::uint64_t end = offset > UINT64_MAX - n ? UINT64_MAX : offset + n;
  return file_ && end < bound && end <= written_len_;
}

// Three outcomes: a byte count, an error, or an empty optional meaning not yet. Before the result,
// the full range must be written and end below bound. With bound 100 and 80 written, 0 to 50 is
// read, 0 to 90 waits for more bytes, and 0 to 100 waits for the result.
base::Result<std::optional<std::size_t>, Status> StoredFile::read_into(std::uint64_t offset, std::span<std::uint8_t> out,
                                                                       std::uint64_t bound) const {
  using R = base::Result<std::optional<std::size_t>, Status>;
  auto unreadable = [] {
    return R(base::make_unexpected(data::new_status(Code::resource_exhausted, "the file could not be read")));
  };
  std::unique_lock lock(mu_);
  if (const auto* stored = std::get_if<SharedContent>(&result_)) {
    // Verified bytes never change: they are read outside the lock.
    const SharedContent content = *stored;
    // From here on bound no longer matters, and a read near the end may return fewer bytes than
    // asked.
    lock.unlock();
    auto got = content->read_into(offset, out);
    if (!got) return unreadable();
    return R(std::optional<std::size_t>(*got));
  }
  if (const auto* failed = std::get_if<Status>(&result_)) return R(base::make_unexpected(*failed));
  const std::uint64_t n = std::min<std::uint64_t>(out.size(), kIoLimit);
  const std::uint64_t end = offset > UINT64_MAX - n ? UINT64_MAX : offset + n;
  // A range that reaches the declared end is served only once verified.
  if (!file_ || end >= bound || end > written_len_) return R(std::nullopt);
  // Written bytes never change: they are read outside the lock, beside the
  // writer.
  const std::shared_ptr<FileHandle> handle = file_->handle;
  lock.unlock();
  if (!read_exact_into(handle->fd(), offset, out.first(static_cast<std::size_t>(n)))) return unreadable();
  return R(std::optional<std::size_t>(static_cast<std::size_t>(n)));
}

base::Result<std::optional<base::Bytes>, Status> StoredFile::read_at(std::uint64_t offset, std::uint64_t max,
                                                                     std::uint64_t bound) const {
  using R = base::Result<std::optional<base::Bytes>, Status>;
  const auto n = static_cast<std::size_t>(std::min(max, kIoLimit));
  auto storage = n > 0 ? std::make_shared_for_overwrite<std::uint8_t[]>(n) : nullptr;
  auto got = read_into(offset, {storage.get(), n}, bound);
  if (!got) return R(base::make_unexpected(std::move(got.error())));
  // Not yet is passed on as an empty optional, distinct from the empty Bytes below, which means
  // there is nothing to read at this offset.
  if (!*got) return R(std::nullopt);
  if (**got == 0) return R(std::optional<base::Bytes>(base::Bytes()));
  const std::uint8_t* first = storage.get();
  return R(std::optional<base::Bytes>(base::Bytes::from_shared(std::move(storage), first, **got)));
}

void StoredFile::store_result(FileResult result) {
  std::shared_ptr<Writing> closing;
  StorageAllowance::Hold released;
  {
    std::lock_guard lock(mu_);
    // The first result wins. Later ones, and NotYet itself, change nothing, though waiters are
    // still woken.
    if (std::holds_alternative<NotYet>(result_) && !std::holds_alternative<NotYet>(result)) {
      closing = std::move(file_);
      // Moved to a local so the charge is given back after mu_ is released. On success the charge
      // normally already went to the content in finish().
      if (std::holds_alternative<Status>(result)) released = std::move(hold_);
      result_ = std::move(result);
    }
  }
  closing.reset();  // a failed file's bytes go with its last handle (a write or read may hold it a moment longer)
  written_.notify_all();
  reached_.notify_all();
}

// Lowers the shared threshold and registers, but does not check whether the length is already
// reached. A caller should test answers() after registering, or it may sleep through a publish
// that came just before.
base::Notifier::Registration StoredFile::wake_when_written(std::uint64_t bytes) const {
  std::lock_guard lock(mu_);
  wake_at_ = std::min(wake_at_, bytes);
  return reached_.register_waiter();
}

}  // namespace desktop::session::filetransfer::download
