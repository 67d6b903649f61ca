#pragma once

#include <filesystem>

#include "desktop/seamless/remote_files/file_road.h"

namespace app::startup {

// Where the sessions' copied and dragged files go: the mount in a private
// folder of the user's runtime folder ("$XDG_RUNTIME_DIR/" and the per-user
// folder's name, then "files"; none without a runtime folder), the download
// road's folders in "copied-files" of the per-user folder.
desktop::seamless::FileRoadPlaces remote_file_places(const std::filesystem::path& user_dir);

}  // namespace app::startup
