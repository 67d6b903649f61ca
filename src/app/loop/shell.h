#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/controller/commands.h"
#include "app/controller/session_types.h"
#include "app/loop/page_window.h"
#include "base/queue.h"
#include "platform/event_loop.h"
#include "platform/notifications/notifications.h"

// What the event loop's handlers use of the parts of the shell that live
// beside them: the tray refresh, the running sessions' windows, transfers
// and mirrored tray icons, and the notification service. Main thread only.
namespace app::loop {

using CommandSender = base::Sender<controller::ControllerCommand>;

// Puts a command on the controller's unbounded queue; once the controller
// has ended the command is dropped.
inline void send_command(CommandSender& commands, controller::ControllerCommand command) {
  if (commands) (void)commands.send_now(std::move(command));
}

class Shell {
 public:
  virtual ~Shell() = default;
  // Brings the tray icon (image, badge, tooltip, menu), the island and the
  // panel state up to date with the application's state.
  virtual void refresh_tray_and_island(platform::ActiveEventLoop& loop) = 0;
  // The program's tray icon exists (the first pass of the loop makes it).
  virtual bool tray_icon_exists() const = 0;
  // The tray icon's rectangle as the shell reports it; nothing without an
  // icon or when the query fails.
  virtual std::optional<Anchor> tray_icon_rect() = 0;
};

// What the handlers need of a mirrored icon.
struct SessionTrayIcon {
  bool has_menu = false;
  bool menu_on_left_click = false;
};

// The running desktop sessions as the page and tray handlers reach them.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // The key is the machine's current session key (all 16 bytes).
  virtual bool is_current(std::string_view machine_id, const controller::SessionKey& key) const = 0;

  // "activate-window": focus a session window when the machine has a host.
  virtual void focus_window(std::string_view machine_id, std::uint64_t window) = 0;
  // "cancel-transfer" and "dismiss-transfer".
  virtual void transfer_action(std::string_view machine_id, std::string_view generation,
                               std::string_view transfer, bool dismiss) = 0;

  // Mirrored tray icons: the machine has an entry, and the icon in it.
  virtual bool has_trays(std::string_view machine_id) const = 0;
  virtual std::optional<SessionTrayIcon> tray_icon(std::string_view machine_id, std::uint64_t icon_id) const = 0;
  // Records whose session menu is open.
  virtual void set_open_tray_menu(std::string_view machine_id, std::uint64_t icon_id) = 0;
  // On the session's host-event queue; lost when the session is gone.
  virtual void send_tray_request(std::string_view machine_id, desktop::session::TrayRequest request) = 0;
};

// The sessions' notification sources (one per machine) and the native
// notifications shown for them.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Makes the machine's source, replacing an earlier one; the user's
  // actions go back on `host_events`.
  virtual void create(std::string_view machine_id, std::string session_id, std::string machine_name,
                      base::Sender<controller::HostEvent> host_events) = 0;
  virtual void post(std::string_view machine_id, std::unique_ptr<controller::notes::Notification> n) = 0;
  virtual void take(std::string_view machine_id, std::uint64_t notification_id) = 0;
  virtual void remove(std::string_view machine_id) = 0;
  // True when the panel should be revealed.
  virtual bool show_native(const platform::notifications::Event& event, bool panel_exists,
                           std::uint64_t panel_handle) = 0;
};

}  // namespace app::loop
