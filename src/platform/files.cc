/*
 * Reads whole files and puts files in place by renaming, with system call failures returned as
 * error codes taken from `errno`. A small owner closes each descriptor on every return path. Calls
 * that a signal interrupts while reading or writing are repeated.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the failure (a delayed write error shows here).
  bool close() {
    // Given up before the call, so the destructor cannot close the number a second time, when
    // another thread may already have been handed it.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return base::make_unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::make_unexpected(last_error());
  // Opening a directory read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return base::make_unexpected(std::make_error_code(std::errc::is_a_directory));
  std::string out;
  // Only a hint: the loop reads until the end, so a file that grows, or one that reports size 0,
  // is still read whole.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

base::Result<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes) {
  // The rename carries this file's mode along, so a newly created temporary leaves `path` readable
  // by its owner only, whatever mode the old file had.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return base::make_unexpected(last_error());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(last_error());
    }
    // A write may take only part: if 4096 of 10000 bytes went out, the next round offers the
    // remaining 5904.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The bytes must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (::fsync(fd.get()) != 0) return base::make_unexpected(last_error());
  if (!fd.close()) return base::make_unexpected(last_error());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return base::make_unexpected(last_error());
  return {};
}

base::Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return base::make_unexpected(last_error());
  // A file system without the flag: a hard link refuses an existing name too.
  if (::link(from.c_str(), to.c_str()) != 0) return base::make_unexpected(last_error());
  // Between the two calls both names lead to the same file; if this one fails, both remain and the
  // caller gets the error.
  if (::unlink(from.c_str()) != 0) return base::make_unexpected(last_error());
  return {};
}

}  // namespace platform
