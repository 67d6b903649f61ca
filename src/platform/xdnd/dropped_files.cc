/*
 * Decodes each URI to a path and asks lstat what lies there; one that fails either step or is of
 * another type only raises the refused count.
 */
#include "platform/xdnd/dropped_files.h"

#include <sys/stat.h>

#include "platform/xdnd/uri_list.h"

namespace platform::xdnd {

DroppedPaths local_files_and_folders(const std::vector<std::string>& uris, std::string_view local_host) {
  DroppedPaths out;
  for (const auto& uri : uris) {
    auto path = local_path_from_uri(uri, local_host);
    struct stat st {};
    if (!path || lstat(path->c_str(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
      ++out.refused;
      continue;
    }
    out.paths.push_back(std::move(*path));
  }
  return out;
}

}  // namespace platform::xdnd
