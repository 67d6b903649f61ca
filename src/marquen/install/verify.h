#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "marquen/install/record.h"
#include "marquen/release/envelope.h"

// Proves a downloaded installer against the signed index and its own signed
// declaration. The bytes are copied, while they are hashed, into a sealed
// memory file, and that file is what the hand-over runs: no process can
// change what was verified between the check and the launch.
namespace marquen::install {

struct ExpectedInstaller {
  std::uint64_t size = 0;
  std::string sha256;  // hexadecimal, either case
  std::string version;
};

class VerifiedInstaller {
 public:
  VerifiedInstaller(VerifiedInstaller&& o) noexcept;
  VerifiedInstaller& operator=(VerifiedInstaller&&) = delete;
  VerifiedInstaller(const VerifiedInstaller&) = delete;
  ~VerifiedInstaller();

  const std::filesystem::path& path() const { return path_; }
  // The sealed copy: readable, never writable, of the verified size.
  int sealed_fd() const { return sealed_; }
  const std::string& version() const { return version_; }
  const std::string& sha256() const { return sha256_; }
  std::uint64_t size() const { return size_; }

  // Keeps the update directory on disk when this value goes.
  void keep_directory() { directory_.reset(); }

 private:
  friend base::Result<VerifiedInstaller, std::string> verify_installer_file(
      const std::filesystem::path&, const ExpectedInstaller&, const std::vector<release::ReleaseKey>&);
  friend base::Result<VerifiedInstaller, std::string> verify_downloaded_installer(
      const std::filesystem::path&, const ExpectedInstaller&, const std::vector<release::ReleaseKey>&);
  VerifiedInstaller(std::filesystem::path path, DirectoryPins pins, int sealed, const ExpectedInstaller& expected)
      : path_(std::move(path)), pins_(std::move(pins)), sealed_(sealed), version_(expected.version),
        sha256_(expected.sha256), size_(expected.size) {}

  std::filesystem::path path_;
  DirectoryPins pins_;
  int sealed_ = -1;
  std::string version_;
  std::string sha256_;
  std::uint64_t size_ = 0;
  std::optional<std::filesystem::path> directory_;
};

base::Result<VerifiedInstaller, std::string> verify_installer_file(const std::filesystem::path& path,
                                                                   const ExpectedInstaller& expected,
                                                                   const std::vector<release::ReleaseKey>& keys);

// `directory`/"setup.exe"; on failure the update directory is removed.
base::Result<VerifiedInstaller, std::string> verify_downloaded_installer(const std::filesystem::path& directory,
                                                                         const ExpectedInstaller& expected,
                                                                         const std::vector<release::ReleaseKey>& keys);

inline constexpr std::string_view kInstallerName = "setup.exe";

}  // namespace marquen::install
