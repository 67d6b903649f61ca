#pragma once

#include <chrono>

#include "base/runtime.h"
#include "base/task.h"

namespace app::startup {

inline constexpr auto kControllerWait = std::chrono::seconds(3);
inline constexpr auto kRuntimeGrace = std::chrono::seconds(2);

// The runtime's part of shutdown, once the event loop has returned and the
// application state (with the controller's command sender) is gone: waits at
// most `controller_wait` for the controller task, whatever its outcome, then
// shuts the runtime down giving its remaining tasks at most `grace`.
void stop_runtime(base::Runtime& runtime, base::JoinHandle<void> controller,
                  std::chrono::steady_clock::duration controller_wait = kControllerWait,
                  std::chrono::steady_clock::duration grace = kRuntimeGrace);

}  // namespace app::startup
