#include "desktop/session/filetransfer/preparation/local_file_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace desktop::session::filetransfer {

namespace {
using data::Code;
using data::new_status;
}  // namespace

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{st.st_dev, st.st_ino, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
}

bool same_file(const FileIdentity& identity, const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_dev == identity.device && st.st_ino == identity.inode &&
         static_cast<std::uint64_t>(st.st_size) == identity.size &&
         st.st_mtim.tv_sec == identity.modified.tv_sec && st.st_mtim.tv_nsec == identity.modified.tv_nsec;
}

LocalFileSource::~LocalFileSource() { ::close(fd_); }

base::Result<base::Bytes, Status> LocalFileSource::read_at(std::uint64_t offset, std::size_t length) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return base::make_unexpected(new_status(Code::unavailable, "the file cannot be read anymore"));
  }
  // Nothing stops another program from writing to the file while it is
  // offered; content that no longer matches the manifest is never sent.
  if (!same_file(identity_, st)) {
    return base::make_unexpected(new_status(Code::aborted, "the file changed since it was offered"));
  }
  auto cannot_read = [] { return base::make_unexpected(new_status(Code::unavailable, "the file cannot be read")); };
  // The file has exactly the offered size: a range past it would end early,
  // so it is refused before anything is allocated for it.
  if (offset > identity_.size || length > identity_.size - offset) return cannot_read();
  if (length == 0) return base::Bytes{};
  auto buffer = std::make_shared<std::uint8_t[]>(length);
  std::size_t filled = 0;
  while (filled < length) {
    const ssize_t n = ::pread(fd_, buffer.get() + filled, length - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return cannot_read();
    filled += static_cast<std::size_t>(n);
  }
  // A write that raced the read shows in the file's size or time.
  if (::fstat(fd_, &st) != 0 || !same_file(identity_, st)) {
    return base::make_unexpected(new_status(Code::aborted, "the file changed since it was offered"));
  }
  std::uint8_t* data = buffer.get();
  return base::Bytes::from_shared(std::shared_ptr<const void>(std::move(buffer), data), data, length);
}

}  // namespace desktop::session::filetransfer
