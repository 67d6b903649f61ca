#pragma once

#include "base/async.h"

namespace platform {

// Completes when the system asks the process to end (SIGINT or SIGTERM),
// with the signal's number. While a task waits here those signals do not
// kill the process.
base::Task<int> termination_requested();

}  // namespace platform
