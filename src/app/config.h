#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace app {

// The per-user directory name, below the local application-data folder.
inline constexpr std::string_view kUserDirName = "net.marquen.norla-desktop";

// Finds (and makes, with missing parents) the per-user directory. Fails with
// "no home directory", or with the system's text when it cannot be made.
base::Result<std::filesystem::path, std::string> config_dir();

// Settings of the sessions' peer link.
struct SessionsConfig {
  // The UDP port that the sessions share; absent: each takes its own.
  std::optional<std::uint16_t> udp_port;
  friend bool operator==(const SessionsConfig&, const SessionsConfig&) = default;
};

// The settings of "desktop.toml", read once at start and never written.
struct Config {
  std::string issuer;
  std::string client_id;
  std::string account_api;
  std::string norla_api;
  std::string eventbus_api;
  std::string eventbus_realtime;
  std::string console;
  std::string project_domain;
  // The release endpoint (scheme and host) that serves the signed index.
  std::string releases;
  // The public keys, standard Base64 of 32 bytes each, that may sign the
  // release index and installer declarations; by default the one built in.
  std::vector<std::string> release_keys;
  // Extra certificate authorities; relative entries are taken from the
  // per-user directory (`ca_file_path`).
  std::vector<std::filesystem::path> ca_files;
  // Fixed addresses for host names, by host name.
  std::map<std::string, boost::asio::ip::address> addresses;
  SessionsConfig sessions;

  // The built-in values that every missing key takes.
  static Config defaults();
  // Reads "desktop.toml" in `user_dir`; an absent file gives the defaults.
  // The error is the path, ": " and the cause.
  static base::Result<Config, std::string> load(const std::filesystem::path& user_dir);
  // Reads the text of a settings file; the error carries line and column.
  static base::Result<Config, std::string> parse(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

std::filesystem::path ca_file_path(const std::filesystem::path& user_dir,
                                   const std::filesystem::path& entry);

// Reads every "ca_files" entry whole, in order. The error is the joined path,
// ": " and the system's text of the first file that cannot be read.
base::Result<std::vector<std::string>, std::string> read_ca_files(
    const std::filesystem::path& user_dir, const Config& config);

}  // namespace app
