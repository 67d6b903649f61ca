#include "app/startup/shutdown.h"

#include "base/race.h"

namespace app::startup {

void stop_runtime(base::Runtime& runtime, base::JoinHandle<void> controller,
                  std::chrono::steady_clock::duration controller_wait, std::chrono::steady_clock::duration grace) {
  if (controller) {
    (void)runtime.block_on(base::timeout(controller_wait, controller.join()));
    // A controller still running is the runtime's to stop now.
    controller.detach();
  }
  runtime.shutdown(grace);
}

}  // namespace app::startup
