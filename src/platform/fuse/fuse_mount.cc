#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <deque>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "base/thread_name.h"
#include "platform/fuse/file_mount.h"

extern char** environ;

namespace platform::fuse {

namespace {

constexpr std::string_view kLog = "platform::fuse";
// Names and sizes never change while a node exists; a folder that goes is
// forgotten by the kernel explicitly.
constexpr double kCacheSeconds = 60.0;
// How long fusermount3 may take to unmount.
constexpr auto kHelperLimit = std::chrono::seconds(5);

void log_from_library(enum fuse_log_level level, const char* fmt, va_list ap) {
  if (level > FUSE_LOG_WARNING) return;
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, ap);
  std::string line(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  base::log::info(kLog, "the file system library reported a problem", {{"text", line}});
}

struct stat stat_of(const NodeInfo& info, std::time_t when) {
  struct stat st {};
  st.st_ino = info.node;
  // The mount's own folder is private; below it, the modes of a download.
  st.st_mode = info.node == kRootNode ? (S_IFDIR | 0700)
               : info.kind == NodeKind::directory ? (S_IFDIR | 0755)
                                                  : (S_IFREG | 0644);
  st.st_nlink = info.kind == NodeKind::directory ? 2 : 1;
  st.st_size = static_cast<off_t>(info.size);
  // Programs that read st_blksize at a time (cat, cp) then ask for the
  // kernel's largest read, 1 MiB: a sixteenth of the round trips of 64 KiB.
  // A smaller file gets a block its size, so that a copy of many small
  // files does not have the kernel pin a megabyte of the reader's memory
  // for every read (each read of this mount goes straight to it).
  st.st_blksize = 1 << 20;
  while (st.st_blksize > 4096 && info.size <= static_cast<std::uint64_t>(st.st_blksize) / 2) st.st_blksize /= 2;
  st.st_blocks = static_cast<blkcnt_t>((info.size + 511) / 512);
  st.st_uid = ::getuid();
  st.st_gid = ::getgid();
  st.st_atime = st.st_mtime = st.st_ctime = when;
  return st;
}

// What an answer given after the mount is gone must not touch: the
// session, and the requests still waiting for their answers.
struct Replies {
  std::mutex mu;
  bool alive = true;
  std::unordered_set<fuse_req_t> pending;
};

class FuseMount final : public FileMount {
 public:
  FuseMount(std::string path, std::shared_ptr<MountedTree> tree)
      : path_(std::move(path)), tree_(std::move(tree)), mounted_at_(std::time(nullptr)) {}

  ~FuseMount() override {
    // Invalidations wait for lookups in their folder, which only the loop
    // answers: they end before the loop does.
    {
      std::lock_guard lock(notes_mu_);
      stopping_ = true;
    }
    notes_cv_.notify_all();
    if (notifier_.joinable()) notifier_.join();
    if (wake_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    if (loop_.joinable()) loop_.join();
    {
      std::lock_guard lock(replies_->mu);
      replies_->alive = false;
      for (fuse_req_t req : replies_->pending) fuse_reply_err(req, EIO);
      replies_->pending.clear();
    }
    if (session_) {
      if (mounted_) fuse_session_unmount(session_);
      fuse_session_destroy(session_);
    }
    if (wake_ >= 0) ::close(wake_);
  }

  const std::string& path() const override { return path_; }

  void forget_entry(std::uint64_t parent, const std::string& name) override {
    {
      std::lock_guard lock(notes_mu_);
      if (stopping_ || !notifier_.joinable()) return;
      notes_.emplace_back(parent, name);
    }
    notes_cv_.notify_one();
  }

  base::Result<void, std::string> start() {
    static const struct fuse_lowlevel_ops ops = make_ops();
    std::string program = "norla-files";
    std::string dash_o = "-o";
    std::string options = "ro,fsname=norla-files,subtype=norla";
    char* argv[] = {program.data(), dash_o.data(), options.data(), nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    session_ = fuse_session_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!session_) return base::make_unexpected(std::string("the file system session cannot be made"));
    if (fuse_session_mount(session_, path_.c_str()) != 0) {
      return base::make_unexpected("the file system cannot be mounted at " + path_);
    }
    mounted_ = true;
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_ < 0) return base::make_unexpected(std::string("the file system thread cannot be woken"));
    loop_ = std::thread([this] { run(); });
    notifier_ = std::thread([this] { notify(); });
    return {};
  }

 private:
  static FuseMount& self(fuse_req_t req) { return *static_cast<FuseMount*>(fuse_req_userdata(req)); }

  static struct fuse_lowlevel_ops make_ops() {
    struct fuse_lowlevel_ops ops {};
    ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { self(req).lookup(req, parent, name); };
    ops.getattr = [](fuse_req_t req, fuse_ino_t node, struct fuse_file_info*) { self(req).getattr(req, node); };
    ops.opendir = [](fuse_req_t req, fuse_ino_t node, struct fuse_file_info* fi) { self(req).opendir(req, node, fi); };
    ops.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
      self(req).readdir(req, size, off, fi);
    };
    ops.releasedir = [](fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) { self(req).releasedir(req, fi); };
    ops.open = [](fuse_req_t req, fuse_ino_t node, struct fuse_file_info* fi) { self(req).open(req, node, fi); };
    ops.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, struct fuse_file_info* fi) {
      self(req).read(req, size, off, fi);
    };
    ops.release = [](fuse_req_t req, fuse_ino_t, struct fuse_file_info* fi) {
      self(req).tree_->release(fi->fh);
      fuse_reply_err(req, 0);
    };
    ops.forget = [](fuse_req_t req, fuse_ino_t, uint64_t) { fuse_reply_none(req); };
    return ops;
  }

  void run() {
    base::set_thread_name("marquen-files");
    struct fuse_buf buf {};
    struct pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
      const int got = fuse_session_receive_buf(session_, &buf);
      if (got == -EINTR || got == -EAGAIN) continue;
      if (got <= 0) break;  // unmounted from outside
      fuse_session_process_buf(session_, &buf);
    }
    std::free(buf.mem);
  }

  // Tells the kernel of folders taken off, one at a time, beside the loop.
  void notify() {
    base::set_thread_name("marquen-files-notes");
    std::unique_lock lock(notes_mu_);
    for (;;) {
      notes_cv_.wait(lock, [&] { return stopping_ || !notes_.empty(); });
      if (stopping_) return;
      auto [parent, name] = std::move(notes_.front());
      notes_.pop_front();
      lock.unlock();
      (void)fuse_lowlevel_notify_inval_entry(session_, parent, name.c_str(), name.size());
      lock.lock();
    }
  }

  void reply_entry(fuse_req_t req, const NodeInfo& info) {
    struct fuse_entry_param e {};
    e.ino = info.node;
    e.attr = stat_of(info, mounted_at_);
    e.attr_timeout = kCacheSeconds;
    e.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &e);
  }

  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    auto found = tree_->lookup(parent, name);
    if (!found) return (void)fuse_reply_err(req, ENOENT);
    reply_entry(req, *found);
  }

  void getattr(fuse_req_t req, fuse_ino_t node) {
    auto found = tree_->attributes(node);
    if (!found) return (void)fuse_reply_err(req, ENOENT);
    auto st = stat_of(*found, mounted_at_);
    fuse_reply_attr(req, &st, kCacheSeconds);
  }

  void opendir(fuse_req_t req, fuse_ino_t node, struct fuse_file_info* fi) {
    auto entries = tree_->list(node);
    if (!entries) return (void)fuse_reply_err(req, tree_->attributes(node) ? ENOTDIR : ENOENT);
    std::uint64_t handle;
    {
      std::lock_guard lock(dirs_mu_);
      handle = ++next_dir_;
      dirs_.emplace(handle, std::move(*entries));
    }
    fi->fh = handle;
    // An open the kernel gave up on (interrupted, or the connection went)
    // never gets its release: the listing goes now.
    if (fuse_reply_open(req, fi) != 0) {
      std::lock_guard lock(dirs_mu_);
      dirs_.erase(handle);
    }
  }

  void readdir(fuse_req_t req, size_t size, off_t off, struct fuse_file_info* fi) {
    std::vector<char> buf(size);
    std::size_t used = 0;
    {
      std::lock_guard lock(dirs_mu_);
      auto it = dirs_.find(fi->fh);
      if (it == dirs_.end()) return (void)fuse_reply_err(req, EBADF);
      const auto& entries = it->second;
      for (std::size_t i = static_cast<std::size_t>(off); i < entries.size(); ++i) {
        auto st = stat_of(entries[i].info, mounted_at_);
        const std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name.c_str(), &st,
                                                   static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
      }
    }
    fuse_reply_buf(req, buf.data(), used);
  }

  void releasedir(fuse_req_t req, struct fuse_file_info* fi) {
    {
      std::lock_guard lock(dirs_mu_);
      dirs_.erase(fi->fh);
    }
    fuse_reply_err(req, 0);
  }

  void open(fuse_req_t req, fuse_ino_t node, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EROFS);
    auto handle = tree_->open(node);
    if (!handle) return (void)fuse_reply_err(req, handle.error());
    fi->fh = *handle;
    // Every read comes here while the file is on its way: the bytes a read
    // is given follow the rules of the file's source, not what a cache
    // kept. A file whose bytes are final is read through the kernel's
    // cache, in larger requests, and its end costs no request.
    fi->direct_io = tree_->final_bytes(*handle) ? 0 : 1;
    // An open the kernel gave up on never gets its release: it is given
    // back here.
    if (fuse_reply_open(req, fi) != 0) tree_->release(*handle);
  }

  void read(fuse_req_t req, size_t size, off_t off, struct fuse_file_info* fi) {
    {
      std::lock_guard lock(replies_->mu);
      replies_->pending.insert(req);
    }
    tree_->read(fi->fh, static_cast<std::uint64_t>(off), size,
                [replies = replies_, req](base::Result<std::span<const std::uint8_t>, int> got) {
                  std::lock_guard lock(replies->mu);
                  if (!replies->alive || replies->pending.erase(req) == 0) return;
                  if (got) {
                    fuse_reply_buf(req, reinterpret_cast<const char*>(got->data()), got->size());
                  } else {
                    fuse_reply_err(req, got.error());
                  }
                });
  }

  const std::string path_;
  const std::shared_ptr<MountedTree> tree_;
  const std::time_t mounted_at_;
  const std::shared_ptr<Replies> replies_ = std::make_shared<Replies>();
  struct fuse_session* session_ = nullptr;
  bool mounted_ = false;
  int wake_ = -1;
  std::thread loop_;
  std::mutex notes_mu_;
  std::condition_variable notes_cv_;
  bool stopping_ = false;
  std::deque<std::pair<std::uint64_t, std::string>> notes_;
  std::thread notifier_;
  std::mutex dirs_mu_;
  std::uint64_t next_dir_ = 0;
  std::unordered_map<std::uint64_t, std::vector<DirectoryEntry>> dirs_;
};

}  // namespace

// The mount points of /proc/self/mountinfo (the fifth field, with its
// octal escapes undone), which the kernel lists without "//", "." or a
// trailing slash. Symbolic links are not followed: a hung mount must not
// hang the check.
bool is_mounted(const std::string& given) {
  std::string path = std::filesystem::path(given).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    if (!(fields >> id >> parent >> dev >> root >> point)) continue;
    std::string plain;
    for (std::size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        plain.push_back(static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8)));
        i += 3;
      } else {
        plain.push_back(point[i]);
      }
    }
    if (plain == path) return true;
  }
  return false;
}

MountResult mount_files(const std::string& mount_point, std::shared_ptr<MountedTree> tree) {
  static std::once_flag log_once;
  std::call_once(log_once, [] { fuse_set_log_func(log_from_library); });
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return base::make_unexpected(std::string("/dev/fuse cannot be opened"));
  }
  auto mount = std::make_unique<FuseMount>(mount_point, std::move(tree));
  if (auto started = mount->start(); !started) return base::make_unexpected(std::move(started.error()));
  return std::unique_ptr<FileMount>(std::move(mount));
}

base::Result<void, std::string> unmount_stale(const std::string& mount_point) {
  if (!is_mounted(mount_point)) return {};
  if (::umount2(mount_point.c_str(), MNT_DETACH) != 0) {
    // Not permitted: the setuid helper takes off the user's own mounts.
    std::string helper = "fusermount3", flags = "-uz", point = mount_point;
    char* argv[] = {helper.data(), flags.data(), point.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ) == 0) {
      // A helper that hangs (on a mount that does not answer) is given up on.
      const auto until = std::chrono::steady_clock::now() + kHelperLimit;
      int status = 0;
      for (;;) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid, SIGKILL);
          while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
          }
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  if (is_mounted(mount_point)) return base::make_unexpected("the stale mount at " + mount_point + " stays");
  return {};
}

}  // namespace platform::fuse
