/*
 * Chooses the local directories for files that come from sessions: a cache and a store under the
 * user directory, and a mount point under the runtime directory.
 */
#include "app/startup/remote_files.h"

#include <cstdlib>
#include <string>

#include "app/config.h"
#include "desktop/session/filetransfer/download/store_folder.h"

namespace app::startup {

desktop::native::FileRoadPlaces remote_file_places(const std::filesystem::path& user_dir) {
  desktop::native::FileRoadPlaces places;
  places.cache_root = (user_dir / "copied-files").string();
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value leaves the mount point at its default; "/run/user/1000"
  // gives a path below that directory ending in "files".
  if (runtime_dir && runtime_dir[0] == '/') {
    places.mount_point = (std::filesystem::path(runtime_dir) / kUserDirName / "files").string();
  }
  return places;
}

base::Result<void, std::string> use_stored_files_folder(const std::filesystem::path& user_dir) {
  return desktop::session::filetransfer::download::StoreFolder::use((user_dir / "stored-files").string());
}

}  // namespace app::startup
