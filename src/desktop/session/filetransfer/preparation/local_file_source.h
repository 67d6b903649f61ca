#pragma once

// An offered regular file kept open from the moment the walk examined it
// until the offer ends. Every read checks through the open descriptor that
// the file is still the one that was offered: same device and inode, same
// size, same modification time.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "desktop/session/filetransfer/preparation/prepared_entry.h"

namespace desktop::session::filetransfer {

// What the walk recorded of a file when it offered it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};
};

class LocalFileSource final : public FileSource {
 public:
  // Takes ownership of `fd`, an open regular file described by `identity`.
  LocalFileSource(int fd, FileIdentity identity) : fd_(fd), identity_(identity) {}
  ~LocalFileSource() override;
  LocalFileSource(const LocalFileSource&) = delete;
  LocalFileSource& operator=(const LocalFileSource&) = delete;

  base::Result<base::Bytes, Status> read_at(std::uint64_t offset, std::size_t length) override;

  const FileIdentity& identity() const { return identity_; }

 private:
  std::mutex mu_;  // one read at a time; a failed read leaves it usable
  int fd_;
  FileIdentity identity_;
};

// Whether `st` still describes the file `identity` recorded.
bool same_file(const FileIdentity& identity, const struct stat& st);
FileIdentity identity_of(const struct stat& st);

}  // namespace desktop::session::filetransfer
