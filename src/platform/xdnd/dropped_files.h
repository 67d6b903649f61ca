#pragma once

// Which dropped or copied URIs may become a file offer: regular files and
// folders of this machine, named by file URIs with an empty or local host.
// A link, a device or a file elsewhere never reaches an offer; a folder's
// walk refuses the links and special files inside it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::xdnd {

struct DroppedPaths {
  std::vector<std::string> paths;  // in list order
  std::size_t refused = 0;         // URIs left out
};

// Looks at each path without following a final link; blocking (file system).
DroppedPaths local_files_and_folders(const std::vector<std::string>& uris, std::string_view local_host);

}  // namespace platform::xdnd
