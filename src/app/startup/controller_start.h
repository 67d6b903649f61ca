#pragma once

#include <filesystem>
#include <memory>

#include "app/app_event.h"
#include "app/config.h"
#include "app/controller/backends.h"
#include "app/controller/commands.h"
#include "app/controller/controller.h"
#include "app/startup/clients.h"
#include "app/state.h"
#include "base/queue.h"
#include "base/runtime.h"
#include "base/task.h"

// The controller task as start-up makes it.
namespace app::startup {

// The neighbours the controller uses that this program has: the sign-in and
// the account service over the shared clients, the desktop's opener, this
// computer's SSH agent, and the release check over the shared HTTP client
// unless `updates` replaces it. Session tasks come from the component that
// runs them (`sessions`); where none is given, their requests fail with a
// clear error instead of doing nothing.
controller::ControllerServices controller_services(const base::Executor& executor, const SharedClients& clients,
                                                   const Config& config,
                                                   std::shared_ptr<controller::SessionTasks> sessions = nullptr,
                                                   std::shared_ptr<controller::UpdateService> updates = nullptr,
                                                   controller::DesktopOpener::ReportFailure report_failure = {});

struct RunningController {
  base::Sender<controller::ControllerCommand> commands;  // goes into `App`
  base::JoinHandle<void> task;                           // kept by `main` until shutdown
};

// Makes the command queue, builds the controller and spawns its task on the
// runtime.
RunningController start_controller(base::Runtime& runtime, const AppProxy& proxy, std::filesystem::path user_dir,
                                   Config config, State state, controller::ControllerServices services);

}  // namespace app::startup
