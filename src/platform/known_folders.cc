/*
 * Finds the home directory from the environment or else the account database, then derives the
 * configuration and data folders from it without creating them or checking that they exist.
 */
#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::filesystem::path home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // No $HOME: the account database still knows the user's home.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    // pw_dir points into buf, so the path is built here, copying the text before buf is destroyed.
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path xdg_or(const char* name, const std::filesystem::path& fallback) {
  const char* v = std::getenv(name);
  // A relative or empty value yields the fallback: with HOME=/home/u, XDG_CONFIG_HOME=conf gives
  // /home/u/.config.
  if (v && *v == '/') return v;
  return fallback;
}

}  // namespace

base::Result<KnownFolders, std::string> known_folders() {
  std::filesystem::path home = home_directory();
  if (home.empty() || !home.is_absolute()) {
    return base::make_unexpected(std::string("no home directory"));
  }
  return KnownFolders{home, xdg_or("XDG_CONFIG_HOME", home / ".config"),
                      xdg_or("XDG_DATA_HOME", home / ".local" / "share")};
}

}  // namespace platform
