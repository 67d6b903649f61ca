#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

#include "desktop/native/remote_files/file_road.h"

namespace app::startup {

// Where the sessions' copied and dragged files go: the mount in a private
// folder of the user's runtime folder ("$XDG_RUNTIME_DIR/" and the per-user
// folder's name, then "files"; none without a runtime folder), the download
// road's folders in "copied-files" of the per-user folder.
desktop::native::FileRoadPlaces remote_file_places(const std::filesystem::path& user_dir);

// Sessions' downloads keep the files they stored in "stored-files" of the
// per-user folder, on the same disk as the download road's folders (which
// take them by a link rather than a copy), emptied of what an earlier run
// left.
base::Result<void, std::string> use_stored_files_folder(const std::filesystem::path& user_dir);

}  // namespace app::startup
