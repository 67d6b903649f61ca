#pragma once

#include <memory>
#include <optional>

#include "app/controller/commands.h"
#include "base/async.h"
#include "base/queue.h"
#include "platform/notifications/notifications.h"

namespace virtualdesktop::shared_port {
class SharedPort;
}

namespace platform::x11data {
class DataThread;
}

namespace desktop::native {
class RemoteFileRoad;
}

namespace app::startup {

// What start-up hands to the application state besides the settings: the
// controller's command sender and the listeners' products.
struct AppParts {
  base::Sender<controller::ControllerCommand> commands;
  // The desktop's notifications; absent when they could not be started.
  std::unique_ptr<platform::notifications::Notifier> notifier;
  // The UDP port that "[sessions] udp_port" asks the sessions to share;
  // absent without the setting or when it could not be bound.
  std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port;
  // The X data thread the local clipboard works through (it outlives the
  // application state) and the runtime its reads run on; without the thread
  // no clipboard is shared.
  platform::x11data::DataThread* x11_data = nullptr;
  std::optional<base::Executor> executor;
  // Where the sessions' copied and dragged files become local files; absent:
  // they are not handed to local programs.
  std::shared_ptr<desktop::native::RemoteFileRoad> files;
};

}  // namespace app::startup
