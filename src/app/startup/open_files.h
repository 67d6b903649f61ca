#pragma once

#include <sys/resource.h>

#include <string>

#include "base/result.h"

namespace app::startup {

// Raises the soft limit of open descriptors to the hard one, as browsers do:
// a desktop session's soft limit is commonly 1024, and a session's pasted
// folders, downloads and channels share that budget with everything else.
// Gives the limits it leaves, or why they could not be read or raised.
base::Result<rlimit, std::string> raise_open_file_limit();

}  // namespace app::startup
