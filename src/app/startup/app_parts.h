#pragma once

#include <memory>

#include "app/controller/commands.h"
#include "app/startup/program_tray.h"
#include "base/queue.h"
#include "platform/notifications/notifications.h"
#include "platform/tray/tray.h"

namespace virtualdesktop::shared_port {
class SharedPort;
}

namespace app::startup {

// What start-up hands to the application state besides the settings: the
// controller's command sender, the listeners' products and the means to make
// the tray icon on the loop's first pass.
struct AppParts {
  base::Sender<controller::ControllerCommand> commands;
  // The desktop's notifications; absent when they could not be started.
  std::unique_ptr<platform::notifications::Notifier> notifier;
  // The UDP port that "[sessions] udp_port" asks the sessions to share;
  // absent without the setting or when it could not be bound.
  std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port;
  shell::AppTrayIcon::OpenTray open_tray;
  platform::tray::EventSink tray_events;
};

}  // namespace app::startup
