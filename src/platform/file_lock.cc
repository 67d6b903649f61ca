/*
 * Takes an advisory `flock` on an open descriptor, whose closing gives the lock up.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

base::Result<std::optional<FileLock>, std::error_code> FileLock::try_exclusive(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::make_unexpected(std::error_code(errno, std::generic_category()));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because `close` may overwrite `errno`.
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::optional<FileLock>();
    return base::make_unexpected(std::error_code(err, std::generic_category()));
  }
  // Moving empties the temporary, so its destructor does not close the descriptor and drop the
  // lock.
  return std::optional<FileLock>(FileLock(fd));
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
