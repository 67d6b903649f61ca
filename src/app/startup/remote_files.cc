#include "app/startup/remote_files.h"

#include <cstdlib>
#include <string>

#include "app/config.h"

namespace app::startup {

desktop::seamless::FileRoadPlaces remote_file_places(const std::filesystem::path& user_dir) {
  desktop::seamless::FileRoadPlaces places;
  places.cache_root = (user_dir / "copied-files").string();
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (runtime_dir && runtime_dir[0] == '/') {
    places.mount_point = (std::filesystem::path(runtime_dir) / kUserDirName / "files").string();
  }
  return places;
}

}  // namespace app::startup
