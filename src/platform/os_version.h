#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The running distribution's version, as release indexes name the system a
// release runs on: VERSION_ID of /etc/os-release (else of
// /usr/lib/os-release), "12" on Debian 12. The failure says why there is
// none.
base::Result<std::string, std::string> distribution_version();

// VERSION_ID of an os-release text, its quotes removed; empty when the text
// has none.
std::string os_release_version_id(std::string_view text);

}  // namespace platform
