#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The running distribution, as release indexes name the systems a release
// runs on: ID and VERSION_ID of /etc/os-release (else of
// /usr/lib/os-release), "debian" and "12" on Debian 12.
struct Distribution {
  std::string id;          // "linux" when the file names none, as os-release(5) says
  std::string version_id;  // empty on a rolling distribution (Arch, Debian testing)
  friend bool operator==(const Distribution&, const Distribution&) = default;
};

// ID and VERSION_ID of an os-release text, their quotes removed.
Distribution os_release_distribution(std::string_view text);

// The running distribution; the failure says why there is none (no
// os-release file could be read).
base::Result<Distribution, std::string> running_distribution();

}  // namespace platform
