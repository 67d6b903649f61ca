/*
 * Turns chosen paths into a flat list of entries by an iterative depth-first walk. One Walk serves
 * all the paths, so ids run on from one path to the next, and the first failure drops the whole
 * list. For each path the parent directory is opened, the last component is examined and opened
 * inside it, and a directory is then listed into a frame on a stack, whose top supplies the next
 * child. An entry is appended and passed to the callback before its children are listed, which
 * gives the pre-order. The lease is polled along the way.
 */
#include "desktop/session/filetransfer/preparation/file_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "desktop/session/filetransfer/preparation/local_file_source.h"
#include "norla/proto/filetransfer/manifest_entry.h"

namespace desktop::session::filetransfer {

namespace {

using data::Code;
using data::new_status;

// Owns one descriptor, with -1 for none. Declaring the moves removes copying, so two objects do
// not end up closing the same number.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Forgetting the number after closing keeps a later reset() or the destructor from closing it
  // again, when it may already belong to another open file.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Child {
  std::string name;  // UTF-8, as the entry carries it: the sort key
  std::string raw;   // the platform's bytes, to open it by
};

// A directory on the current path of the walk and its children still to visit.
struct Frame {
  UniqueFd dir;
  std::string path;  // for messages
  std::string id;
  std::vector<Child> children;
  std::size_t next = 0;
};

using Failure = std::string;

class Walk {
 public:
  Walk(const data::DataLease& lease, const EntryCallback& on_entry) : lease_(lease), on_entry_(on_entry) {}

  std::optional<Failure> prepare_chosen(const std::string& path);
  std::vector<PreparedEntry> take() && { return std::move(out_); }

 private:
  // Examines `child` inside the directory `at` and appends its entry; gives
  // the open directory when the entry is one.
  base::Result<UniqueFd, Failure> prepare_at(int at, const Child& child, const std::string& parent_id,
                                            const std::string& full_path);
  base::Result<Frame, Failure> list_directory(UniqueFd dir, std::string path, std::string id);
  bool cancelled() const { return !lease_.is_active(); }

  // Held by reference like the callback, so both must outlive the Walk.
  const data::DataLease& lease_;
  const EntryCallback& on_entry_;
  std::uint64_t counter_ = 0;
  std::vector<PreparedEntry> out_;
};

std::optional<Failure> Walk::prepare_chosen(const std::string& path) {
  if (cancelled()) return Failure(kPreparationCancelled);
  // "dir/" names dir; "/", "" and a last component ".." name nothing.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  Child chosen;
  chosen.raw = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  if (chosen.raw.empty() || chosen.raw == "..") return Failure("a file has no name");
  chosen.name = base::to_utf8_lossy(chosen.raw);
  // For "/srv/docs/" the trimmed path is "/srv/docs", the last slash is at 4, the name is "docs"
  // and the parent "/srv". A bare "docs" is looked up in ".", and "/docs" in "/", where cutting at
  // slash 0 would leave an empty path.
  const std::string parent =
      slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : trimmed.substr(0, slash));

  // O_PATH: searching the directory is enough, reading it is not needed.
  UniqueFd at(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // An unsendable name is reported first, as in prepare_at, so the message does not depend on
  // whether the parent could be opened.
  if (!at) {
    if (!norla::proto::filetransfer::entry_name_valid(chosen.name)) {
      return chosen.name + " cannot be sent by its name";
    }
    return chosen.name + " cannot be read";
  }
  auto first = prepare_at(at.get(), chosen, "", trimmed);
  if (!first) return std::move(first.error());
  if (!*first) return std::nullopt;

  // An explicit stack: the depth of a tree is bounded only by the file system.
  std::vector<Frame> stack;
  // prepare_at has just appended this directory, so the last entry holds the id its children need
  // as parent.
  auto top = list_directory(std::move(*first), trimmed, out_.back().entry.file_id);
  if (!top) return std::move(top.error());
  stack.push_back(std::move(*top));
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.children.size()) {
      stack.pop_back();
      continue;
    }
    const Child& child = frame.children[frame.next++];
    std::string child_path = frame.path + "/" + child.raw;
    auto dir = prepare_at(frame.dir.get(), child, frame.id, child_path);
    if (!dir) return std::move(dir.error());
    if (!*dir) continue;
    auto listed = list_directory(std::move(*dir), std::move(child_path), out_.back().entry.file_id);
    if (!listed) return std::move(listed.error());
    // The push may move the frames in memory, so `frame` must not be used after it. The new top is
    // walked to its end before the next sibling, as pre-order needs.
    stack.push_back(std::move(*listed));
  }
  return std::nullopt;
}

base::Result<UniqueFd, Failure> Walk::prepare_at(int at, const Child& child, const std::string& parent_id,
                                                 const std::string& full_path) {
  if (cancelled()) return base::make_unexpected(Failure(kPreparationCancelled));
  const std::string& name = child.name;
  if (!norla::proto::filetransfer::entry_name_valid(name)) {
    return base::make_unexpected(name + " cannot be sent by its name");
  }
  struct stat examined {};
  // Examines a link itself and not its target, so a link fails the type test below.
  if (::fstatat(at, child.raw.c_str(), &examined, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::make_unexpected(name + " cannot be read");
  }
  const bool directory = S_ISDIR(examined.st_mode);
  if (!directory && !S_ISREG(examined.st_mode)) {
    return base::make_unexpected(name + " is a link or a special file");
  }
  ++counter_;

  PreparedEntry entry;
  entry.entry.file_id = std::to_string(counter_);
  entry.entry.parent_id = parent_id;
  entry.entry.name = name;
  UniqueFd dir;
  if (directory) {
    entry.entry.type = pb::FileEntryType::Directory;
    // O_NOFOLLOW: a link put in its place since it was examined is not entered.
    dir = UniqueFd(::openat(at, child.raw.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return base::make_unexpected(base::to_utf8_lossy(full_path) + " cannot be read");
    struct stat opened {};
    if (::fstat(dir.get(), &opened) != 0) return base::make_unexpected(name + " cannot be read");
    // Device and inode identify the directory. Its times are not compared, so a child added in
    // between is no failure here.
    if (opened.st_dev != examined.st_dev || opened.st_ino != examined.st_ino) {
      return base::make_unexpected(name + " changed while it was offered");
    }
  } else {
    // O_NONBLOCK: a pipe put in its place since it was examined does not
    // block the walk; it is refused below.
    UniqueFd file(::openat(at, child.raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!file) return base::make_unexpected(name + " is in use or cannot be read");
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return base::make_unexpected(name + " cannot be read");
    // The identity comes from the earlier examination, so a change of size or modification time
    // before the open is refused too, and later reads are held to the same values.
    const FileIdentity identity = identity_of(examined);
    if (!same_file(identity, opened)) return base::make_unexpected(name + " changed while it was offered");
    entry.entry.type = pb::FileEntryType::File;
    entry.entry.size_bytes = identity.size;
    // The source takes the descriptor over and closes it in its destructor; release() keeps `file`
    // from closing it at the end of this block.
    entry.source = std::make_shared<LocalFileSource>(file.release(), identity);
  }
  out_.push_back(std::move(entry));
  // The reference lasts only until the next append, which may move the list, so a callback must
  // copy what it keeps.
  on_entry_(out_.back());
  // The callback itself may have ended the lease; checking here stops the walk before a directory
  // is listed or another name is opened.
  if (cancelled()) return base::make_unexpected(Failure(kPreparationCancelled));
  return dir;
}

base::Result<Frame, Failure> Walk::list_directory(UniqueFd dir, std::string path, std::string id) {
  auto unreadable = [&path] { return base::make_unexpected(base::to_utf8_lossy(path) + " cannot be read"); };
  // The listing reads its own descriptor; `dir` stays for opening the children.
  UniqueFd listing(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!listing) return unreadable();
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing.get()), ::closedir);
  // On success the stream owns the descriptor and `listing` must let go, or it would be closed
  // twice; on failure `listing` still closes it.
  if (!stream) return unreadable();
  (void)listing.release();

  Frame frame{std::move(dir), std::move(path), std::move(id), {}, 0};
  for (;;) {
    if (cancelled()) return base::make_unexpected(Failure(kPreparationCancelled));
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    errno = 0;
    const dirent* item = ::readdir(stream.get());
    if (item == nullptr) {
      if (errno != 0) return unreadable();
      break;
    }
    std::string raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    std::string name = base::to_utf8_lossy(raw);
    frame.children.push_back(Child{std::move(name), std::move(raw)});
  }
  // Different raw names can turn into the same text, since invalid bytes are replaced; comparing
  // the raw bytes then keeps the order independent of the one readdir gives.
  std::sort(frame.children.begin(), frame.children.end(),
            [](const Child& a, const Child& b) { return a.name != b.name ? a.name < b.name : a.raw < b.raw; });
  return frame;
}

}  // namespace

base::Result<std::vector<PreparedEntry>, Status> prepare_file_entries(const std::vector<std::string>& paths,
                                                                      const data::DataLease& lease,
                                                                      const EntryCallback& on_entry) {
  Walk walk(lease, on_entry);
  for (const auto& path : paths) {
    if (auto failure = walk.prepare_chosen(path)) {
      // The entries made so far are dropped here, closing their files.
      const Code code = lease.is_active() ? Code::invalid_argument : Code::cancelled;
      // The code follows the lease and not the text: if the lease ends just after a file was
      // refused, the status is cancelled but carries that file's message.
      return base::make_unexpected(new_status(code, std::move(*failure)));
    }
  }
  // Catches a lease that ended after the last path's checks, and is the only check when `paths` is
  // empty.
  if (!lease.is_active()) return base::make_unexpected(new_status(Code::cancelled, kPreparationCancelled));
  return std::move(walk).take();
}

}  // namespace desktop::session::filetransfer
