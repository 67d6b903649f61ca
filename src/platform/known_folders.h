#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace platform {

// The user's profile, roaming application-data and local (non-roaming)
// application-data folders. On this platform they are $HOME,
// $XDG_CONFIG_HOME (else ~/.config) and $XDG_DATA_HOME (else
// ~/.local/share); XDG values that are not absolute paths are ignored.
struct KnownFolders {
  std::filesystem::path profile;
  std::filesystem::path roaming_app_data;
  std::filesystem::path local_app_data;
};

// Fails with "no home directory" when the user has none.
base::Result<KnownFolders, std::string> known_folders();

}  // namespace platform
