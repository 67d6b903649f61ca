#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/result.h"

namespace platform {

// An exclusive lock on a whole file, held while this value lives and
// released by the system when the process dies.
class FileLock {
 public:
  // Opens (creating, never truncating) `path` and takes the lock without
  // waiting. Nothing when another process holds it; an error when the file
  // cannot be opened or locked.
  static base::Result<std::optional<FileLock>, std::error_code> try_exclusive(
      const std::filesystem::path& path);

  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform
