#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The installation the installer lays out, as the client reads it:
//   <root>/installation.json               the record (`Record`)
//   <root>/marquen-norla                   the launcher
//   <root>/versions/<version>/marquen-norla-desktop   the client of a version
// The client never writes the record.
namespace marquen::install {

inline constexpr std::string_view kRecordName = "installation.json";
inline constexpr std::string_view kLauncherName = "marquen-norla";
inline constexpr std::string_view kVersionsName = "versions";
inline constexpr std::string_view kClientName = "marquen-norla-desktop";

struct Target {
  std::string os;
  std::string arch;
  friend bool operator==(const Target&, const Target&) = default;
};

// The system this client runs on and accepts. The release index and the
// installer declarations name the client's one product and target.
Target running_target();

struct Record {
  std::string product;
  std::string installation_id;  // a UUID text in any of its usual forms
  Target target;
  std::string channel;
  std::string current;
  std::optional<std::string> previous;
  bool pending = false;
  std::optional<std::string> failed;
  std::uint64_t sequence = 0;
  friend bool operator==(const Record&, const Record&) = default;
};

// The strict JSON reading: the reader's message with its position, or a
// UUID text fault beginning "UUID parsing failed: ".
base::Result<Record, std::string> read_record(std::string_view json);
// The record's compact text, as the installer writes it.
std::string write_record(const Record& record);

base::Result<void, std::string> validate_record(const Record& record, const Target& running);

// The entry itself is judged, never what a link points to.
base::Result<void, std::string> check_installation_directory(const std::filesystem::path& path);
base::Result<void, std::string> check_installation_file(const std::filesystem::path& path);

// The installation root when `executable` is the client of one of its
// versions, nothing when the client does not run from an installation.
base::Result<std::optional<std::filesystem::path>, std::string> find_installation(
    const std::filesystem::path& executable);

// Open handles of every directory from "/" down to the path's parent, each
// opened relative to the one above without following a link, so the chain
// that was checked is the chain that is held.
class DirectoryPins {
 public:
  DirectoryPins() = default;
  DirectoryPins(DirectoryPins&& o) noexcept : fds_(std::move(o.fds_)) { o.fds_.clear(); }
  DirectoryPins& operator=(DirectoryPins&& o) noexcept;
  DirectoryPins(const DirectoryPins&) = delete;
  DirectoryPins& operator=(const DirectoryPins&) = delete;
  ~DirectoryPins() { close_all(); }

  // The handle of the path's parent; -1 when empty.
  int parent() const { return fds_.empty() ? -1 : fds_.back(); }
  std::size_t size() const { return fds_.size(); }

 private:
  friend base::Result<DirectoryPins, std::string> pin_parent_directories(const std::filesystem::path& path);
  void close_all();
  std::vector<int> fds_;
};

base::Result<DirectoryPins, std::string> pin_parent_directories(const std::filesystem::path& path);

// The system's text of an errno value.
std::string system_text(int err);

}  // namespace marquen::install
