#pragma once

// Where the downloads of a process keep their files: one private folder. A
// file arrives nameless (O_TMPFILE: whatever ends a download or the process
// leaves nothing of it) and is given a name in the folder once it was
// verified, so that it needs no descriptor between reads: reads open it
// through a small cache of descriptors that every stored file shares, and a
// pasted folder of ten thousand files keeps a handful open, not ten
// thousand. The program keeps the folder in its own folder (emptied at each
// start, so a run that died leaves nothing for long); elsewhere it is a
// private folder below TMPDIR, made on first use.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/result.h"

namespace desktop::session::filetransfer::download {

// A failure of a stored file itself; callers turn it into their own Status.
struct StoreIoError {
  std::string text;
};

// One open descriptor, shared by whoever reads or writes through it and
// closed with its last holder: a reader that took it keeps it valid for its
// read, whatever else lets go meanwhile. While its file has no name the
// close also frees the file's pages (see close_store_file); a named file
// stays.
class FileHandle {
 public:
  FileHandle(int fd, bool named) : fd_(fd), named_(named) {}
  ~FileHandle();
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }
  // The bytes a nameless file holds, for the close that frees them.
  void set_length(std::uint64_t length) { length_.store(length, std::memory_order_relaxed); }
  void mark_named() { named_.store(true, std::memory_order_release); }
  bool named() const { return named_.load(std::memory_order_acquire); }

 private:
  const int fd_;
  std::atomic<bool> named_;
  std::atomic<std::uint64_t> length_{0};
};

class StoreFolder {
 public:
  // Descriptors the cache keeps open for reads, over every stored file.
  static constexpr std::size_t kOpenFiles = 16;

  // The folder files stored from now on go to.
  static std::shared_ptr<StoreFolder> current();
  // From now on files are stored in `path`: made 0700 where missing, it
  // must be this user's and private; whatever an earlier run left in it
  // goes. Files stored before stay where they are.
  static base::Result<void, std::string> use(const std::string& path);

  StoreFolder(int dir, std::string path, bool owned);
  ~StoreFolder();
  StoreFolder(const StoreFolder&) = delete;
  StoreFolder& operator=(const StoreFolder&) = delete;

  const std::string& path() const { return path_; }
  // Free bytes of the file system the folder is on.
  std::optional<std::uint64_t> free_space() const;

  // A new file to write, nameless where the file system allows; `name` is
  // set when it had to be named at once.
  struct NewFile {
    std::shared_ptr<FileHandle> handle;
    std::string name;
  };
  base::Result<NewFile, StoreIoError> create();
  // Gives the nameless file of `handle` a name in the folder; nothing when
  // it cannot (the file then lives only as long as its descriptor).
  std::optional<std::string> name(FileHandle& handle);
  // A descriptor of the named file `name` for reads, through the cache;
  // `key` stands for the file there until forget(key).
  base::Result<std::shared_ptr<FileHandle>, StoreIoError> open(const void* key, const std::string& name);
  void forget(const void* key);
  // The named file goes, its pages freed aside when it is large.
  void remove(const std::string& name, std::uint64_t length);

  // What the cache holds open now.
  std::size_t open_files() const;

 private:
  const int dir_;
  const std::string path_;
  const bool owned_;  // made here: it goes with this object
  std::atomic<std::uint64_t> next_name_{1};
  mutable std::mutex mu_;
  // Most recently used first.
  std::list<std::pair<const void*, std::shared_ptr<FileHandle>>> lru_;
  std::unordered_map<const void*, decltype(lru_)::iterator> by_key_;
};

}  // namespace desktop::session::filetransfer::download
