/*
 * Reads, writes and judges an installation's record, and ties a client's path to the installation
 * around it. find_installation takes the path apart from the file name upwards, checks the
 * directories and the record's entry, and then passes the text through read_record and
 * validate_record. The first settles the JSON shape and the id, the second the product, target,
 * channel and versions. pin_parent_directories works apart from the record: it walks a path from
 * "/" downwards and keeps each directory open.
 */
#include "marquen/install/record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/uuid.h"
#include "marquen/release/envelope.h"
#include "marquen/release/json_members.h"
#include "marquen/release/version.h"
#include "base/log_json.h"
#include "platform/files.h"

namespace marquen::install {

namespace {

using release::json_members::Members;
using release::json_members::object;
using release::json_members::read_optional_text;
using release::json_members::Reader;

constexpr std::string_view kSymbolicLink = "an installation path is a symbolic link";
constexpr std::string_view kNotDirectory = "an installation directory is not a directory";
constexpr std::string_view kNotFile = "an installation file is not a regular file";
constexpr std::string_view kOtherProduct = "the installation belongs to another product or target";
constexpr std::string_view kUnknownChannel = "unknown installation channel";
constexpr std::string_view kNotCanonical = "an installation version is not canonical";
constexpr std::string_view kNoRoot = "版本目录没有安装根";
constexpr std::string_view kOtherVersion = "运行版本与安装记录不一致";
constexpr std::string_view kNoParent = "客户端路径没有父目录";
constexpr std::string_view kNotAbsolute = "客户端路径必须为绝对路径";
constexpr std::string_view kNotPlain = "客户端路径包含非普通目录或重解析点";

base::Result<void, std::string> fail(std::string_view text) { return base::make_unexpected(std::string(text)); }

// Only the last component is judged as itself; links in earlier ones are still followed. That is
// why find_installation checks the root, the versions folder and the version folder one by one.
base::Result<struct stat, std::string> entry_status(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::make_unexpected(system_text(errno));
  return st;
}

}  // namespace

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

Target running_target() {
  return Target{std::string(release::kRunningOs), std::string(release::kRunningArch)};
}

// The case numbers are positions in the list of names, and the flags beside it mark the required
// ones, so all three change together. Unknown members are skipped; finish() runs after the object
// has closed, when a missing member can be told.
bool read_target(Reader& r, Target& out) {
  Members<2> m({"os", "arch"}, {true, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.os);
      case 1: return ok && r.read_string(out.arch);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

namespace {

// Works as read_target does, with `previous` and `failed` as the two members that may be absent. A
// new member needs the array size, its name, its flag and its case.
bool read_record_object(Reader& r, Record& out) {
  Members<9> m({"product", "installation_id", "target", "channel", "current", "previous", "pending", "failed",
                "sequence"},
               {true, true, true, true, true, false, true, false, true});
  return object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.product);
      case 1: return ok && r.read_string(out.installation_id);
      case 2: return ok && read_target(r, out.target);
      case 3: return ok && r.read_string(out.channel);
      case 4: return ok && r.read_string(out.current);
      case 5: return ok && read_optional_text(r, out.previous);
      case 6: return ok && r.read_bool(out.pending);
      case 7: return ok && read_optional_text(r, out.failed);
      case 8: return ok && r.read_u64(out.sequence);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

}  // namespace

base::Result<Record, std::string> read_record(std::string_view json) {
  auto record = release::json_members::read_document<Record>(json, read_record_object);
  if (!record) return record;
  // The parsed id is dropped: this only checks the text, and the record keeps the spelling it came
  // with, braces included.
  if (auto id = base::Uuid::parse(record->installation_id); !id) return base::make_unexpected(id.error().message);
  return record;
}

std::string write_record(const Record& record) {
  auto text = [](const std::string& s) {
    std::string out;
    base::log::append_json_string(out, s);
    return out;
  };
  // An absent value is written as null, which read_record turns back into an absent one, so a
  // record survives the round trip.
  auto optional = [&](const std::optional<std::string>& s) { return s ? text(*s) : std::string("null"); };
  return "{\"product\":" + text(record.product) + ",\"installation_id\":" + text(record.installation_id) +
         ",\"target\":{\"os\":" + text(record.target.os) + ",\"arch\":" + text(record.target.arch) +
         "},\"channel\":" + text(record.channel) + ",\"current\":" + text(record.current) +
         ",\"previous\":" + optional(record.previous) + ",\"pending\":" + (record.pending ? "true" : "false") +
         ",\"failed\":" + optional(record.failed) + ",\"sequence\":" + std::to_string(record.sequence) + "}";
}

// The order decides which fault is told: a record with a foreign product and the channel "beta" is
// reported as another product's. `previous` and `failed` are judged only when present.
base::Result<void, std::string> validate_record(const Record& record, const Target& running) {
  if (record.product != release::kDesktopProduct || record.target != running) return fail(kOtherProduct);
  if (record.channel != "stable" && record.channel != "rc") return fail(kUnknownChannel);
  auto canonical = [](const std::string& v) { return release::ReleaseVersion::parse(v).has_value(); };
  if (!canonical(record.current) || (record.previous && !canonical(*record.previous)) ||
      (record.failed && !canonical(*record.failed))) {
    return fail(kNotCanonical);
  }
  return {};
}

base::Result<void, std::string> check_installation_directory(const std::filesystem::path& path) {
  auto st = entry_status(path);
  if (!st) return base::make_unexpected(st.error());
  if (S_ISLNK(st->st_mode)) return fail(kSymbolicLink);
  if (!S_ISDIR(st->st_mode)) return fail(kNotDirectory);
  return {};
}

base::Result<void, std::string> check_installation_file(const std::filesystem::path& path) {
  auto st = entry_status(path);
  if (!st) return base::make_unexpected(st.error());
  // Under lstat a link is not a directory, so without this test the next one would let it pass.
  if (S_ISLNK(st->st_mode)) return fail(kSymbolicLink);
  if (S_ISDIR(st->st_mode)) return fail(kNotFile);
  return {};
}

// Has three outcomes: no value when the path is not laid out like an installation, an error when
// it is but something in it does not hold, and otherwise the root. For
// /opt/m/versions/0.1.4/marquen-norla-desktop the version folder is /opt/m/versions/0.1.4, the
// versions folder /opt/m/versions and the root /opt/m. The executable itself is not looked up on
// disk.
base::Result<std::optional<std::filesystem::path>, std::string> find_installation(
    const std::filesystem::path& executable) {
  using Found = std::optional<std::filesystem::path>;
  if (executable.filename() != kClientName) return Found();
  if (!executable.has_parent_path()) return Found();
  const std::filesystem::path version_dir = executable.parent_path();
  // "/" is its own parent, so the comparison stops the climb there.
  if (!version_dir.has_parent_path() || version_dir.parent_path() == version_dir) return Found();
  const std::filesystem::path versions = version_dir.parent_path();
  if (versions.filename() != kVersionsName) return Found();
  // The layout has matched by now, so from here on each fault is an error, no longer "not
  // installed". A relative "versions/0.1.4/marquen-norla-desktop" ends here, since "versions" has
  // no parent.
  if (!versions.has_parent_path() || versions.parent_path() == versions) {
    return base::make_unexpected(std::string(kNoRoot));
  }
  const std::filesystem::path root = versions.parent_path();
  for (const auto* dir : {&root, &versions, &version_dir}) {
    if (auto ok = check_installation_directory(*dir); !ok) return base::make_unexpected(ok.error());
  }
  const std::filesystem::path record_path = root / kRecordName;
  if (auto ok = check_installation_file(record_path); !ok) return base::make_unexpected(ok.error());
  auto text = platform::read_file(record_path);
  if (!text) return base::make_unexpected(text.error().message());
  auto record = read_record(*text);
  if (!record) return base::make_unexpected(record.error());
  if (auto ok = validate_record(*record, running_target()); !ok) return base::make_unexpected(ok.error());
  // A client started from versions/0.1.5 while the record says 0.1.4 is refused, even if both
  // folders exist.
  if (version_dir.filename() != record->current) return base::make_unexpected(std::string(kOtherVersion));
  if (auto ok = check_installation_file(root / kLauncherName); !ok) return base::make_unexpected(ok.error());
  return Found(root);
}

// Closes its own handles before taking over the others. Clearing the source keeps its destructor
// from closing the same descriptors again, and the self-check keeps a self-move from closing them
// all.
DirectoryPins& DirectoryPins::operator=(DirectoryPins&& o) noexcept {
  if (this != &o) {
    close_all();
    fds_ = std::move(o.fds_);
    o.fds_.clear();
  }
  return *this;
}

void DirectoryPins::close_all() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
}

// For /tmp/a/setup.exe this holds "/", "tmp" and "a"; the last name is never opened and need not
// exist.
base::Result<DirectoryPins, std::string> pin_parent_directories(const std::filesystem::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return base::make_unexpected(std::string(kNoParent));
  const std::filesystem::path parent = path.parent_path();
  if (!parent.is_absolute()) return base::make_unexpected(std::string(kNotAbsolute));
  DirectoryPins pins;
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::make_unexpected(system_text(errno));
  // Owned by `pins` from here, so every early return below closes what was opened so far.
  pins.fds_.push_back(fd);
  for (const auto& part : parent.relative_path()) {
    if (part.empty()) continue;
    // ".." would climb out of a chain in which each handle lies below the one before it.
    if (part == "." || part == "..") return base::make_unexpected(std::string(kNotPlain));
    // Resolved against the handle just pinned, so renaming a directory above cannot divert the
    // walk. With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself; the S_ISDIR
    // test below is what refuses it.
    int next = ::openat(pins.parent(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::make_unexpected(system_text(errno));
    pins.fds_.push_back(next);
    struct stat st {};
    if (::fstat(next, &st) != 0) return base::make_unexpected(system_text(errno));
    if (!S_ISDIR(st.st_mode)) return base::make_unexpected(std::string(kNotPlain));
  }
  return pins;
}

}  // namespace marquen::install
