/*
 * Turns names given by the peer into single path components and places folders and verified
 * contents below one opened folder. The map of places starts with the root descriptor under the
 * empty id. Adding a directory stores its descriptor under its file id, and later entries find
 * their parent there, so a folder has to be added before what it holds. A free name is found by
 * trying to create it, so the file system itself decides what is taken. Files are linked into
 * place where the content allows it and copied otherwise.
 */
#include "desktop/session/filetransfer/download/folder_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <utility>

namespace desktop::session::filetransfer::download {

namespace {

// Counted in bytes, with any suffix included: with_suffix shortens the name to make room for its
// tag.
constexpr std::size_t kMaxNameBytes = 255;
// The first try is the bare name, so the suffixes run from " (2)" to " (1000)".
constexpr int kMaxSuffix = 1000;

base::unexpected<Status> fail(Code code, const char* text) {
  return base::make_unexpected(data::new_status(code, text));
}
base::unexpected<Status> not_written() { return fail(Code::resource_exhausted, "the file could not be written"); }

bool forbidden(unsigned char c) {
  if (c < 0x20 || c == 0x7f) return true;
  switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
      return true;
    default:
      return false;
  }
}

// Windows device names, with or without an extension.
bool is_device_name(std::string_view name) {
  // Without a dot, find gives npos and substr takes the whole name. "Com1 .log" leaves "Com1 ",
  // which the loop below trims to "Com1".
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 6> fixed{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto f : fixed) {
    if (base == f) return true;
  }
  // The length of exactly four is what lets "COM10" through as an ordinary name.
  if (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
      std::isdigit(static_cast<unsigned char>(base[3]))) {
    return true;
  }
  return false;
}

// Cuts at most `max` bytes without splitting a UTF-8 sequence.
std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte to be dropped. While it is a continuation byte, the cut would fall
  // inside a character, so n moves back to that character's first byte.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  s.resize(n);
  return s;
}

// "name.ext" → "name (k).ext"; a leading dot is not an extension.
std::string with_suffix(const std::string& name, int k) {
  const std::string tag = " (" + std::to_string(k) + ")";
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return cut_utf8(name, kMaxNameBytes - tag.size()) + tag;
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  // An extension above 127 bytes is cut like the rest of the name. This also keeps the subtraction
  // below from wrapping: with the longest tag, " (1000)", 255 - 7 - 127 still leaves 121 bytes for
  // the stem.
  if (ext.size() > kMaxNameBytes / 2) return cut_utf8(name, kMaxNameBytes - tag.size()) + tag;
  return cut_utf8(stem, kMaxNameBytes - tag.size() - ext.size()) + tag + ext;
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "/" + name;
}

}  // namespace

std::string safe_local_name(std::string_view peer_name) {
  std::string out;
  out.reserve(peer_name.size());
  for (char c : peer_name) out.push_back(forbidden(static_cast<unsigned char>(c)) ? '_' : c);
  // Trailing dots and spaces vanish on Windows; "." and ".." become empty.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "_";
  // Checked after the trimming, because "CON." only becomes a device name once its dot is gone.
  // The cut comes later still, since the added "_" can push a name of 255 bytes to 256.
  if (is_device_name(out)) out.insert(0, "_");
  out = cut_utf8(std::move(out), kMaxNameBytes);
  return out;
}

base::Result<FolderWriter, Status> FolderWriter::open(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (fd >= 0) ::close(fd);
    return fail(Code::unavailable, "the destination folder cannot be opened");
  }
  return FolderWriter(fd);
}

// A moved-from map may still hold elements. Clearing it keeps both destructors from closing the
// same descriptors.
FolderWriter::FolderWriter(FolderWriter&& o) noexcept : places_(std::move(o.places_)) { o.places_.clear(); }

FolderWriter::~FolderWriter() {
  for (auto& [id, place] : places_) ::close(place.fd);
}

// Hands out a duplicate, because the destructor closes the original. The "" entry is there from
// construction on, except in a writer that was moved from.
std::shared_ptr<const FolderHandle> FolderWriter::home() const {
  return std::make_shared<const FolderHandle>(::fcntl(places_.at("").fd, F_DUPFD_CLOEXEC, 0));
}

// The pointer leads into the map. It stays valid while folders are added, since rehashing an
// unordered_map does not move its elements, but it must not outlive the writer.
base::Result<const FolderWriter::Place*, Status> FolderWriter::parent_of(const pb::FileEntry& entry) const {
  auto it = places_.find(entry.parent_id);
  if (it == places_.end()) return fail(Code::failed_precondition, "the entry's folder was not written");
  return &it->second;
}

base::Result<std::string, Status> FolderWriter::add_directory(const pb::FileEntry& entry) {
  // The empty id stands for the chosen folder. For a key already present, emplace would insert
  // nothing: the new descriptor would have no owner, and children would land in the earlier
  // folder.
  if (entry.file_id.empty() || places_.contains(entry.file_id)) {
    return fail(Code::invalid_argument, "the folder entry is not unique");
  }
  auto parent = parent_of(entry);
  if (!parent) return base::make_unexpected(std::move(parent.error()));
  const std::string name = safe_local_name(entry.name);
  for (int k = 1; k <= kMaxSuffix; ++k) {
    const std::string candidate = k == 1 ? name : with_suffix(name, k);
    if (::mkdirat((*parent)->fd, candidate.c_str(), 0755) != 0) {
      // Anything under that name counts as taken, a symbolic link included, even one that points
      // nowhere.
      if (errno == EEXIST) continue;
      return not_written();
    }
    // Just made by us; O_NOFOLLOW still refuses a link swapped in since.
    const int fd = ::openat((*parent)->fd, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return not_written();
    std::string path = join((*parent)->path, candidate);
    places_.emplace(entry.file_id, Place{fd, path});
    return path;
  }
  return fail(static_cast<Code>(6), "the destination folder has no free name for the entry");
}

base::Result<std::string, Status> FolderWriter::add_file(const pb::FileEntry& entry, const StoredContent& content) {
  auto parent = parent_of(entry);
  if (!parent) return base::make_unexpected(std::move(parent.error()));
  const int dir = (*parent)->fd;

  const std::string name = safe_local_name(entry.name);
  std::string placed;
  // try_name gives 0 or an errno value. Only EEXIST moves on to the next suffix; any other error
  // ends the search at once. `placed` is set on success alone, and both the returned path and
  // discard build on it.
  auto claim_name = [&](auto&& try_name) -> bool {
    for (int k = 1; k <= kMaxSuffix; ++k) {
      const std::string candidate = k == 1 ? name : with_suffix(name, k);
      const int r = try_name(candidate);
      if (r == 0) {
        placed = candidate;
        return true;
      }
      if (r != EEXIST) return false;
    }
    return false;
  };
  // The verified file itself, when it was made on this file system: named,
  // not copied.
  if (claim_name([&](const std::string& n) { return content.link_into(dir, n.c_str()); })) {
    return join((*parent)->path, placed);
  }

  // Otherwise written nameless first, then linked under a free name: a
  // half-written file never shows under its name.
  int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
  // Without O_TMPFILE support the file is created under its final name from the start, so discard
  // has to unlink it as well. A nameless file vanishes when its descriptor is closed.
  const bool anonymous = fd >= 0;
  if (!anonymous) {
    if (!claim_name([&](const std::string& n) {
          fd = ::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
          return fd >= 0 ? 0 : errno;
        })) {
      return not_written();
    }
  }
  auto discard = [&] {
    ::close(fd);
    if (!anonymous) ::unlinkat(dir, placed.c_str(), 0);
  };

  for (std::uint64_t at = 0; at < content.len();) {
    auto piece = content.read(at, data::kStoreIoLimit);
    // An empty piece before the end counts as a failure, since `at` would not advance and the loop
    // would never finish. Content of length zero skips the loop and gives an empty file.
    if (!piece || piece->empty()) {
      discard();
      return not_written();
    }
    std::size_t done = 0;
    while (done < piece->size()) {
      // A write may take only some of the bytes, so `done` carries the position into the next one.
      const ssize_t k = ::write(fd, piece->data() + done, piece->size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        discard();
        return not_written();
      }
      done += static_cast<std::size_t>(k);
    }
    at += piece->size();
  }

  if (anonymous) {
    // The link in /proc, followed by linkat, is how an O_TMPFILE file gets a name without special
    // privileges. It works only while fd is open, so the close comes after the linking.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const bool linked = claim_name([&](const std::string& n) {
      return ::linkat(AT_FDCWD, self.c_str(), dir, n.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
    });
    ::close(fd);
    if (!linked) return not_written();
  } else {
    ::close(fd);
  }
  return join((*parent)->path, placed);
}

}  // namespace desktop::session::filetransfer::download
