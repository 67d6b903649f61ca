#pragma once

#include <filesystem>

#include "app/options.h"

namespace app::startup {

// Reports "ready" to the waiting installer from a short-lived thread named
// "marquen-startup-report", so that the event loop never waits on the
// installer. A thread that cannot be started is logged and the report lost.
void start_startup_report(const std::filesystem::path& user_dir, const StartupHandshake& handshake);

}  // namespace app::startup
