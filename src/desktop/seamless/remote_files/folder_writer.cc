/*
 * Creates folders and files below one local folder, working from open descriptors rather than path
 * strings. Entries name their parent by file id: folder() turns that id into an open descriptor,
 * claim_name() runs a system call on successive numbered names until one is free, and what was
 * made is recorded in made_ so that remove_written() can undo it. A folder must be added before
 * any entry that has it as parent. A file goes through begin_file(), write() and name_file() in
 * that order, and dropping the PendingFile before the last step discards it.
 */
#include "desktop/seamless/remote_files/folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include "desktop/seamless/remote_files/local_names.h"
#include "desktop/session/filetransfer/download/storage_allowance.h"

namespace desktop::seamless {

namespace {

namespace data = desktop::session::data;

base::unexpected<Status> fail(data::Code code, const char* text) {
  return base::make_unexpected(data::new_status(code, text));
}
base::unexpected<Status> not_written() { return fail(data::Code::resource_exhausted, "the file could not be written"); }
base::unexpected<Status> unopened() { return fail(data::Code::unavailable, "the destination folder cannot be opened"); }

using desktop::session::filetransfer::download::StorageAllowance;

// Whether the disk of the folder `dir` has room for `bytes` beside the margin
// left for everything else.
bool has_room(int dir, std::uint64_t bytes) {
  if (bytes == 0) return true;
  struct statvfs st {};
  if (::fstatvfs(dir, &st) != 0) return false;
  const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
  const std::uint64_t margin = StorageAllowance::kFreeSpaceMargin;
  // The margin is tested first because the subtraction is unsigned: with 10 bytes free and a
  // margin of 50 it would wrap to a huge number and admit any size.
  return free >= margin && bytes <= free - margin;
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

// Each component from "/" opened without following a link.
int open_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') return -1;
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = 1;
  // Holds one descriptor at a time, trading each folder for the next. "/a//b/" opens "a", skips
  // the empty part, opens "b", skips the empty tail and returns the descriptor of "b".
  while (fd >= 0 && at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." is refused by yielding -1, which ends the loop and becomes the result just as a failed
    // openat does.
    const int next = part == ".." ? -1 : ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

}  // namespace

base::Result<FolderWriter, Status> FolderWriter::open(const std::string& folder) {
  const int fd = open_folder(folder);
  // AT_EACCESS checks against the effective user, the one the later creations run as. Both bits
  // are needed: write to add names, search to reach them.
  if (fd < 0 || ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (fd >= 0) ::close(fd);
    return unopened();
  }
  return FolderWriter(folder, fd);
}

base::Result<FolderWriter, Status> FolderWriter::fresh_below(const std::string& root) {
  // An existing root is accepted here and judged below through its open descriptor, so the owner
  // and mode tested belong to the very folder that is then used.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return unopened();
  const int fd = open_folder(root);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    if (fd >= 0) ::close(fd);
    return fail(data::Code::unavailable, "the file cache is not private");
  }
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The suffix need not be unguessable or unique: mkdirat refuses a name that exists, and the
  // attempt number alters the next one. Any error other than a clash ends the tries.
  for (std::uint64_t attempt = 0; attempt < 16; ++attempt) {
    std::string name = "offer-";
    std::uint64_t r = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (attempt * 0x9E3779B97F4A7C15ull);
    for (int i = 0; i < 6; ++i, r /= 36) name.push_back(kChars[r % 36]);
    if (::mkdirat(fd, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      break;
    }
    const int made = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (made < 0) return unopened();
    return FolderWriter(join(root, name), made);
  }
  ::close(fd);
  return unopened();
}

FolderWriter::FolderWriter(std::string path, int root)
    : path_(std::move(path)), root_(std::make_shared<const Dir>(root)) {
  // The chosen folder is its own entry under the id "". Its empty path ends the parent walk in
  // folder() and makes join() return bare names at the top level.
  places_.emplace("", Place{"", "", ""});
}

FolderWriter::Dir::~Dir() {
  if (fd >= 0) ::close(fd);
}

base::Result<std::shared_ptr<const FolderWriter::Dir>, Status> FolderWriter::folder(const std::string& id) {
  if (id.empty()) return root_;
  if (current_ && id == current_id_) return current_;
  if (!places_.contains(id)) return fail(data::Code::failed_precondition, "the entry's folder was not written");
  // Its path from the chosen folder, each component opened without
  // following a link: what we made may have been swapped since.
  std::vector<const std::string*> names;
  // Collects names from the wanted folder upwards, so they are opened in reverse: for a/b/c the
  // list is c, b, a and the walk opens a, b, c.
  for (const Place* p = &places_.at(id); !p->path.empty(); p = &places_.at(p->parent)) names.push_back(&p->name);
  int fd = root_->fd;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    const int next = ::openat(fd, (*it)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Intermediate descriptors are closed on the way down, but the first one belongs to root_ and
    // must stay open.
    if (fd != root_->fd) ::close(fd);
    if (next < 0) return not_written();
    fd = next;
  }
  // Replacing current_ closes the previous folder unless a PendingFile still shares it.
  current_ = std::make_shared<const Dir>(fd);
  current_id_ = id;
  return current_;
}

template <typename Attempt>
base::Result<std::string, Status> FolderWriter::claim_name(const std::string& id, const std::string& name,
                                                           Attempt attempt) {
  // The counter is a reference into the map, so progress lasts between calls. If a name was placed
  // with number 1, the next entry of that name in the same folder starts at 2.
  int& k = next_number_.try_emplace(id + '\0' + name, 1).first->second;
  for (; k <= kMaxNameNumber; ++k) {
    std::string candidate = numbered_name(name, k);
    const int r = attempt(candidate);
    if (r == 0) {
      ++k;
      return candidate;
    }
    // `attempt` returns 0 or an errno value. Only EEXIST moves on to the next number; other errors
    // leave the counter where it is.
    if (r != EEXIST) return not_written();
  }
  return fail(static_cast<data::Code>(6), "the destination folder has no free name for the entry");
}

base::Result<std::string, Status> FolderWriter::add_directory(const fv1::FileEntry& entry) {
  // The empty id is taken by the chosen folder, and a repeated id would make the parent of later
  // entries ambiguous.
  if (entry.file_id.empty() || places_.contains(entry.file_id)) {
    return fail(data::Code::invalid_argument, "the folder entry is not unique");
  }
  auto parent = folder(entry.parent_id);
  if (!parent) return base::make_unexpected(std::move(parent.error()));
  const int dir = (*parent)->fd;
  auto name = claim_name(entry.parent_id, safe_local_name(entry.name),
                         [&](const std::string& n) { return ::mkdirat(dir, n.c_str(), 0755) == 0 ? 0 : errno; });
  if (!name) return base::make_unexpected(std::move(name.error()));
  // Built before the name is moved into its Place below.
  std::string path = join(places_.at(entry.parent_id).path, *name);
  made_.push_back(Made{entry.parent_id, *name, true});
  places_.emplace(entry.file_id, Place{entry.parent_id, std::move(*name), path});
  return path;
}

base::Result<FolderWriter::PendingFile, Status> FolderWriter::begin_file(const fv1::FileEntry& entry) {
  auto parent = folder(entry.parent_id);
  if (!parent) return base::make_unexpected(std::move(parent.error()));
  const int dir = (*parent)->fd;
  const std::string& parent_path = places_.at(entry.parent_id).path;
  // The declared size is only compared with the free space, not reserved, so write() can still run
  // out.
  if (!has_room(dir, entry.size_bytes)) {
    return fail(data::Code::resource_exhausted, desktop::session::filetransfer::download::kNoFreeSpace);
  }
  // Nameless first; where the file system cannot, under its name at once
  // (and taken off again should the file not be finished).
  int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  // No number is claimed yet: the PendingFile carries the unnumbered name, and name_file() claims
  // one at the end.
  if (fd >= 0) return PendingFile(fd, *parent, entry.parent_id, parent_path, safe_local_name(entry.name), true);
  auto name = claim_name(entry.parent_id, safe_local_name(entry.name), [&](const std::string& n) {
    fd = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    return fd >= 0 ? 0 : errno;
  });
  if (!name) return base::make_unexpected(std::move(name.error()));
  return PendingFile(fd, *parent, entry.parent_id, parent_path, *name, false);
}

base::Result<std::string, Status> FolderWriter::name_file(PendingFile file) {
  if (!file.anonymous_) {
    ::close(std::exchange(file.fd_, -1));
    made_.push_back(Made{file.parent_id_, file.name_, false});
    return join(file.parent_, std::exchange(file.name_, std::string()));
  }
  // The /proc entry is a link to the open file, so linkat needs AT_SYMLINK_FOLLOW to name the file
  // itself. The descriptor stays open until `file` is destroyed on return.
  const std::string self = "/proc/self/fd/" + std::to_string(file.fd_);
  const int dir = file.dir_->fd;
  auto name = claim_name(file.parent_id_, file.name_, [&](const std::string& n) {
    return ::linkat(AT_FDCWD, self.c_str(), dir, n.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
  });
  if (!name) return base::make_unexpected(std::move(name.error()));
  made_.push_back(Made{file.parent_id_, *name, false});
  return join(file.parent_, *name);
}

base::Result<std::optional<std::string>, Status> FolderWriter::link_file(const fv1::FileEntry& entry,
                                                                          const std::string& stored) {
  auto parent = folder(entry.parent_id);
  if (!parent) return base::make_unexpected(std::move(parent.error()));
  const int dir = (*parent)->fd;
  bool elsewhere = false;
  auto name = claim_name(entry.parent_id, safe_local_name(entry.name), [&](const std::string& n) {
    if (::linkat(AT_FDCWD, stored.c_str(), dir, n.c_str(), 0) == 0) return 0;
    // These errors concern the link itself, not the name, so further numbers would not help.
    // Returning 0 stops the search, and `elsewhere` marks that nothing was made.
    if (errno == EXDEV || errno == EPERM || errno == EMLINK) {
      elsewhere = true;
      return 0;
    }
    return errno;
  });
  if (!name) return base::make_unexpected(std::move(name.error()));
  // The number it would have taken stays free for the copy.
  if (elsewhere) {
    // claim_name() stepped the counter on that 0, say from 1 to 2; this puts it back to 1.
    --next_number_[entry.parent_id + '\0' + safe_local_name(entry.name)];
    return std::optional<std::string>();
  }
  // The modes of a written file; the bytes' other name is in a private folder.
  (void)::fchmodat(dir, name->c_str(), 0644, 0);
  made_.push_back(Made{entry.parent_id, *name, false});
  return std::optional<std::string>(join(places_.at(entry.parent_id).path, *name));
}

void FolderWriter::remove_written() {
  // Newest first, so a folder's contents go before the folder: a, a/b, a/b/f are removed as f, b,
  // a. An entry whose parent cannot be opened is skipped and the rest continue.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    auto parent = folder(it->parent);
    if (!parent) continue;
    (void)::unlinkat((*parent)->fd, it->name.c_str(), it->directory ? AT_REMOVEDIR : 0);
  }
  made_.clear();
}

FolderWriter::PendingFile::PendingFile(PendingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      dir_(std::move(o.dir_)),
      parent_id_(std::move(o.parent_id_)),
      parent_(std::move(o.parent_)),
      name_(std::exchange(o.name_, std::string())),
      anonymous_(o.anonymous_) {}

FolderWriter::PendingFile::~PendingFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  // An unfinished file made under its name does not stay.
  if (!anonymous_ && !name_.empty() && dir_) ::unlinkat(dir_->fd, name_.c_str(), 0);
}

base::Result<void, Status> FolderWriter::PendingFile::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t k = ::write(fd_, bytes.data(), bytes.size());
    if (k < 0 && errno == EINTR) continue;
    // A short write just continues with the remainder, while a result of 0 counts as failure so
    // that the loop cannot spin without progress.
    if (k <= 0) return not_written();
    bytes = bytes.subspan(static_cast<std::size_t>(k));
  }
  return {};
}

}  // namespace desktop::seamless
