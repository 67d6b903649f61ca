/*
 * Keeps downloaded files in one private directory, with all access relative to a descriptor opened
 * once. A file is created for writing, nameless where possible, then linked to a name, reopened
 * for reads through a small least recently used cache, and finally forgotten and removed. The
 * process-wide current folder has its own mutex, while each folder's mu_ guards only its cache.
 * Handles and folders are shared pointers, so replacing the current folder or evicting a
 * descriptor leaves those who still hold one unaffected.
 */
#include "desktop/session/filetransfer/download/store_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "desktop/session/data/store/format_store.h"

namespace desktop::session::filetransfer::download {

namespace {

StoreIoError system_error(const char* what, int err) { return StoreIoError{std::string(what) + ": " + std::strerror(err)}; }

std::mutex& current_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<StoreFolder>& current_folder() {
  static std::shared_ptr<StoreFolder> folder;
  return folder;
}

// Every entry of the folder `dir` goes (what an earlier run left).
void empty_folder(int dir) {
  // closedir closes the descriptor given to fdopendir, so the listing gets one of its own and dir
  // stays open for the caller.
  const int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (!d) {
    ::close(listed);
    return;
  }
  // Names are collected before the first unlink, because removing entries during readdir may
  // change what it still returns.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) ::unlinkat(dir, name.c_str(), 0);
}

// The folder at `path`, opened without following a link, this user's and
// private; -1 otherwise.
int open_private(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks look at the opened descriptor, not the path, so what was checked is what gets used.
  // Any group or other bit refuses: 0700 passes, 0750 leaves 050 and fails.
  if (::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::shared_ptr<StoreFolder> made_below_tmpdir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/marquen-stored-XXXXXX";
  if (!::mkdtemp(pattern.data())) return nullptr;
  const int fd = open_private(pattern);
  if (fd < 0) return nullptr;
  return std::make_shared<StoreFolder>(fd, pattern, true);
}

}  // namespace

FileHandle::~FileHandle() {
  if (named()) {
    ::close(fd_);
  } else {
    data::close_store_file(fd_, length_.load(std::memory_order_relaxed));
  }
}

std::shared_ptr<StoreFolder> StoreFolder::current() {
  std::lock_guard lock(current_mu());
  auto& folder = current_folder();
  // A failed attempt leaves the pointer null, so the next call tries again.
  if (!folder) folder = made_below_tmpdir();
  return folder;
}

base::Result<void, std::string> StoreFolder::use(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return base::make_unexpected("cannot make " + path);
  const int fd = open_private(path);
  if (fd < 0) return base::make_unexpected(path + " is not a private folder");
  // Emptied before it becomes current, so no new download can already have a file in it.
  empty_folder(fd);
  auto folder = std::make_shared<StoreFolder>(fd, path, false);
  std::lock_guard lock(current_mu());
  current_folder() = std::move(folder);
  return {};
}

StoreFolder::StoreFolder(int dir, std::string path, bool owned) : dir_(dir), path_(std::move(path)), owned_(owned) {}

StoreFolder::~StoreFolder() {
  {
    std::lock_guard lock(mu_);
    by_key_.clear();
    lru_.clear();
  }
  if (owned_) {
    // rmdir removes only an empty directory, so the files go first.
    empty_folder(dir_);
    ::rmdir(path_.c_str());
  }
  ::close(dir_);
}

std::optional<std::uint64_t> StoreFolder::free_space() const {
  struct statvfs st {};
  if (::fstatvfs(dir_, &st) != 0) return std::nullopt;
  // f_bavail counts the blocks an unprivileged user may take, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

base::Result<StoreFolder::NewFile, StoreIoError> StoreFolder::create() {
  const int fd = ::openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return NewFile{std::make_shared<FileHandle>(fd, false), {}};
  // These errors mean that the file system or kernel lacks O_TMPFILE; a kernel that ignores the
  // flag sees a directory opened for writing and answers EISDIR. Other errors are real failures.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return base::make_unexpected(system_error("the temporary file could not be created", errno));
  }
  // Named at once where the file system has no nameless files.
  for (;;) {
    std::string name = "d" + std::to_string(next_name_.fetch_add(1, std::memory_order_relaxed));
    // O_EXCL never reuses an existing file; a taken name just moves on to the next number.
    const int named = ::openat(dir_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (named >= 0) return NewFile{std::make_shared<FileHandle>(named, true), std::move(name)};
    if (errno != EEXIST) return base::make_unexpected(system_error("the temporary file could not be created", errno));
  }
}

std::optional<std::string> StoreFolder::name(FileHandle& handle) {
  const std::string self = "/proc/self/fd/" + std::to_string(handle.fd());
  for (;;) {
    std::string name = "s" + std::to_string(next_name_.fetch_add(1, std::memory_order_relaxed));
    // Following the /proc link gives the open nameless inode a directory entry without copying its
    // bytes.
    if (::linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      // Set only once the link exists: from here on closing the handle must leave the file's pages
      // alone.
      handle.mark_named();
      return name;
    }
    if (errno != EEXIST) return std::nullopt;
  }
}

base::Result<std::shared_ptr<FileHandle>, StoreIoError> StoreFolder::open(const void* key, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      // splice moves the node without invalidating its iterator, so the map entry stays right.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Opened without the lock so that a slow open does not hold up other reads; two misses on one
  // key can therefore both get here, hence the second lookup.
  const int fd = ::openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::make_unexpected(system_error("the stored file could not be opened", errno));
  auto handle = std::make_shared<FileHandle>(fd, true);
  std::shared_ptr<FileHandle> evicted;  // closed outside the lock
  std::lock_guard lock(mu_);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // Another read opened it meanwhile: that one is kept.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  lru_.emplace_front(key, handle);
  by_key_.emplace(key, lru_.begin());
  // The 17th entry pushes out the least recently used one. The map entry goes before pop_back
  // because its key is read from that node.
  if (lru_.size() > kOpenFiles) {
    evicted = std::move(lru_.back().second);
    by_key_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return handle;
}

void StoreFolder::forget(const void* key) {
  // Declared before the lock, so the descriptor closes after the mutex is released.
  std::shared_ptr<FileHandle> gone;
  std::lock_guard lock(mu_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  gone = std::move(it->second->second);
  lru_.erase(it->second);
  by_key_.erase(it);
}

void StoreFolder::remove(const std::string& name, std::uint64_t length) {
  // A large file's pages are freed aside, through a descriptor of its own
  // (see close_store_file); a small one simply goes.
  int fd = -1;
  // Opened before the unlink, since the name is gone afterwards; the descriptor keeps the inode
  // until its pages are freed.
  if (length >= data::kCloseAsideBytes) fd = ::openat(dir_, name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  ::unlinkat(dir_, name.c_str(), 0);
  if (fd >= 0) data::close_store_file(fd, length);
}

std::size_t StoreFolder::open_files() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace desktop::session::filetransfer::download
