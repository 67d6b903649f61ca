/*
 * Checks a manifest, opens folders without following links, and downloads the planned files into
 * them. plan_remote_files() turns the entries into relative paths, a Destination holds the open
 * folder, and fetch_remote_files() creates everything relative to that descriptor before it
 * downloads file by file. answer_remote_files() puts a time limit on the wait without stopping the
 * work. The steps lean on the plan's order: a folder comes before what lies in it.
 */
#include "desktop/seamless/drag_source/remote_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/blocking.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::seamless {
namespace {

namespace data = desktop::session::data;
using native_formats::NativeError;

constexpr const char* kLog = "desktop_seamless::files";
constexpr std::size_t kMaxNameBytes = 255;

// A name must be exactly one path component. Since '/' and ".." are refused, a path joined from
// such names cannot climb out of the destination.
bool valid_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxNameBytes && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Owns the descriptor and counts the bytes that reached it, so the caller can compare the count
// with the offered size.
class FdSink final : public DownloadSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override { ::close(fd_); }
  base::Result<void, std::string> write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      auto n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes is a failure too: retrying it could loop forever.
      if (n <= 0) return base::make_unexpected(std::string("the downloaded file cannot be written"));
      // write() may take only part of the bytes; the loop goes on with the rest.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  std::uint64_t written() const { return written_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t written_ = 0;
};

data::Status storage_failure(const std::string& what) {
  return data::new_status(data::Code::internal, what);
}

}  // namespace

base::Result<RemoteFilePlan, NativeError> plan_remote_files(const std::vector<fv1::FileEntry>& entries,
                                                            std::uint64_t total) {
  RemoteFilePlan plan;
  std::unordered_set<std::string> ids, paths;
  std::unordered_map<std::string, std::string> directories;
  std::uint64_t sum = 0;
  auto bad = [] { return base::make_unexpected(NativeError::invalid_data); };
  for (const auto& e : entries) {
    if (e.file_id.empty() || !ids.insert(e.file_id).second || !valid_name(e.name)) return bad();
    std::string path = e.name;
    if (!e.parent_id.empty()) {
      auto parent = directories.find(e.parent_id);
      // Only directories already walked are in the map, so this refuses an unknown parent, a
      // parent listed later and a parent that is a file.
      if (parent == directories.end()) return bad();
      path = parent->second + "/" + e.name;
    }
    // Half of PATH_MAX is left for the destination folder that goes in front. With the Linux value
    // of 4096 a relative path may have up to 2047 bytes.
    if (path.size() >= PATH_MAX / 2 || !paths.insert(path).second) return bad();
    bool directory = false;
    if (e.type == fv1::FileEntryType::File) {
      // Compared by subtraction because the sum itself could wrap: with `sum` at 2^64-1, a size of
      // 2 would give 1 and could match a small total.
      if (e.size_bytes > std::numeric_limits<std::uint64_t>::max() - sum) return bad();
      sum += e.size_bytes;
    } else if (e.type == fv1::FileEntryType::Directory) {
      if (e.size_bytes != 0) return bad();
      directories.emplace(e.file_id, path);
      directory = true;
    } else {
      return bad();
    }
    // Taken before the push, so the size is the index this entry is about to get.
    if (e.parent_id.empty()) plan.top_level.push_back(plan.entries.size());
    plan.entries.push_back(PlannedEntry{e.file_id, std::move(path), directory, e.size_bytes});
  }
  if (sum != total) return bad();
  return plan;
}

base::Result<Destination, std::string> Destination::fresh_cache_folder(const std::string& cache_root) {
  // Only the last component is made; a missing parent is an error. An existing folder goes on to
  // the checks below.
  if (::mkdir(cache_root.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::make_unexpected("the file cache cannot be made: " + std::string(std::strerror(errno)));
  }
  auto root = existing_folder(cache_root);
  if (!root) return base::make_unexpected(root.error());
  struct stat st {};
  // Checked on the opened descriptor and not on the path, so the answer is about the very folder
  // used below. Any group or other permission refuses it: 0755 & 077 leaves 055.
  if (::fstat(root->fd(), &st) != 0 || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::make_unexpected(std::string("the file cache is not private"));
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    char name[] = "offer-XXXXXX";
    // mkdtemp's name generation without its path: the folder is made
    // relative to the opened root, so no link on the way is followed.
    std::string candidate = name;
    // The number only has to vary, as mkdirat() decides whether a name is free. The attempt is
    // mixed in so that it changes between tries even if the clock has not moved.
    std::uint64_t r = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Overwrites the six X's, indexes 6 to 11, with base-36 digits of `r`, the lowest digit first.
    for (std::size_t i = candidate.size() - 6; i < candidate.size(); ++i, r /= 36) candidate[i] = kChars[r % 36];
    if (::mkdirat(root->fd(), candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return base::make_unexpected("the offer's folder cannot be made: " + std::string(std::strerror(errno)));
    }
    int fd = ::openat(root->fd(), candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::make_unexpected(std::string("the offer's folder cannot be opened"));
    return Destination(root->path() + "/" + candidate, fd);
  }
  return base::make_unexpected(std::string("the offer's folder cannot be made"));
}

// Opens one component at a time, because O_NOFOLLOW guards only the last component of a path. At
// the end one descriptor is left, which the Destination owns.
base::Result<Destination, std::string> Destination::existing_folder(const std::string& path) {
  if (path.empty() || path.front() != '/') return base::make_unexpected(std::string("the folder is not absolute"));
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::make_unexpected(std::string("the folder cannot be opened"));
  std::string clean;
  std::size_t at = 1;
  while (at <= path.size()) {
    auto end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(at, end - at);
    at = end + 1;
    // Empty parts come from doubled or trailing slashes: "/a//b/./" gives the clean path "/a/b".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      return base::make_unexpected(std::string("the folder is not a plain path"));
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) return base::make_unexpected("the folder cannot be opened: " + std::string(std::strerror(errno)));
    fd = next;
    clean += "/" + part;
  }
  // Nothing was appended when the path was just "/".
  return Destination(clean.empty() ? "/" : clean, fd);
}

base::Result<Destination, std::string> direct_save_folder(std::string_view uri, std::string_view local_host) {
  auto path = platform::xdnd::local_path_from_uri(uri, local_host);
  if (!path) return base::make_unexpected(path.error());
  auto slash = path->rfind('/');
  // Cuts off the file name: "/a/b.txt" gives "/a", while "/b.txt" has its slash at 0 and gives
  // "/".
  return Destination::existing_folder(slash == 0 ? "/" : path->substr(0, slash));
}

// The source is left with -1, so the descriptor is closed by one owner only.
Destination::Destination(Destination&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

Destination::~Destination() {
  if (fd_ >= 0) ::close(fd_);
}

base::Task<base::Result<std::vector<std::string>, data::Status>> fetch_remote_files(
    RemoteFilePlan plan, std::shared_ptr<Destination> destination, std::shared_ptr<FileDownloads> downloads) {
  // Every folder and file is made first, each one new: nothing that exists
  // is written over, and a link in the way makes the request fail.
  auto made = co_await base::spawn_blocking([&plan, destination]() -> base::Result<std::vector<int>, data::Status> {
    std::vector<int> fds;
    // Until the sinks take over, the descriptors belong to this list and must be closed here. What
    // was already created stays on disk.
    auto fail = [&fds](const std::string& what) {
      for (int fd : fds) ::close(fd);
      return base::make_unexpected(storage_failure(what));
    };
    for (const auto& e : plan.entries) {
      if (e.directory) {
        // An existing folder fails as well, so the files below go only into folders made by this
        // run.
        if (::mkdirat(destination->fd(), e.path.c_str(), 0700) != 0) return fail("a folder of the offer cannot be made");
        continue;
      }
      // O_EXCL makes an existing name fail, even when it is a link whose target is missing.
      int fd = ::openat(destination->fd(), e.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) return fail("a file of the offer cannot be made");
      fds.push_back(fd);
    }
    return fds;
  });
  if (!made) co_return base::make_unexpected(made.error());
  std::vector<std::unique_ptr<FdSink>> sinks;
  // From here the sinks own the descriptors, and each return below closes them.
  for (int fd : *made) sinks.push_back(std::make_unique<FdSink>(fd));

  // `sinks` has no slot for directories, so it needs its own index. For a file, a folder and a
  // file, the third entry uses sink 1.
  std::size_t next = 0;
  for (const auto& e : plan.entries) {
    if (e.directory) continue;
    auto& sink = *sinks[next++];
    auto done = co_await downloads->download(e.file_id, sink);
    if (!done) co_return base::make_unexpected(done.error());
    // fsync() runs only when the size matches, and it can report write errors that write() did not
    // return.
    if (sink.written() != e.size || ::fsync(sink.fd()) != 0) {
      base::log::info(kLog, "a downloaded file does not match its offer",
                      {{"file_id", e.file_id}, {"expected", e.size}, {"written", sink.written()}});
      co_return base::make_unexpected(
          data::new_status(data::Code::data_loss, "the downloaded file does not match its offer"));
    }
  }
  std::vector<std::string> out;
  // Only entries without a parent are returned; what lies in a folder is reached through it.
  for (auto i : plan.top_level) out.push_back(destination->path() + "/" + plan.entries[i].path);
  co_return out;
}

base::Task<base::Result<std::vector<std::string>, data::Status>> answer_remote_files(
    const base::Executor& runtime, base::Task<base::Result<std::vector<std::string>, data::Status>> fetch,
    std::chrono::steady_clock::duration limit) {
  // Run as a job of its own, so that the limit ends the wait and not the fetch.
  auto job = base::spawn(runtime, std::move(fetch));
  auto answered = co_await base::timeout(limit, job.join());
  if (!answered) {
    // The program asking gets its refusal in time; the files keep coming.
    job.detach();
    co_return base::make_unexpected(
        data::new_status(data::Code::deadline_exceeded, "the files were not downloaded in time"));
  }
  // In time, but the job ended without a result; a fetch that failed has one and passes its own
  // status on below.
  if (!*answered) co_return base::make_unexpected(data::new_status(data::Code::cancelled, "the download ended"));
  co_return std::move(**answered);
}

}  // namespace desktop::seamless
