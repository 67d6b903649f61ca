#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_event.h"
#include "app/config.h"
#include "app/controller/commands.h"
#include "app/controller/snapshot.h"
#include "app/loop/event_handlers.h"
#include "app/options.h"
#include "app/session/session_hosts.h"
#include "app/startup/app_parts.h"
#include "app/user_error.h"

namespace app {

// The application state that the event loop owns and only the main thread
// touches; its handler methods are the loop's callbacks.
class App {
 public:
  App(Config config, std::filesystem::path user_dir, AppProxy proxy,
      std::optional<StartupHandshake> startup_report, bool reveal_panel_when_ready,
      startup::AppParts parts = {});
  ~App();
  // The session hooks hold the App: it stays where it was made.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause);
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId window,
                    platform::window::WindowEvent event);
  void user_event(platform::ActiveEventLoop& loop, AppEvent event);
  void about_to_wait(platform::ActiveEventLoop& loop);

  // The handlers of pages, terminals, the panel, the tray and notifications,
  // bound to the shell by start-up; their events are dropped until then.
  void set_handlers(std::unique_ptr<loop::EventHandlers> handlers) { handlers_ = std::move(handlers); }

  // The panel is to be revealed as soon as its page is ready.
  bool reveal_panel_when_ready() const { return reveal_panel_when_ready_; }
  const AppProxy& proxy() const { return proxy_; }
  // The panel's page reported "ready": with the tray icon up, a waiting
  // installer is told that this start succeeded, once per run.
  void panel_page_ready();
  // Every session's peer connector takes this port when it is set.
  const std::shared_ptr<virtualdesktop::shared_port::SharedPort>& shared_port() const { return shared_port_; }
  bool has_tray() const { return tray_ && tray_->exists(); }
  // The last failure shown to the user, for the panel.
  const std::optional<UserError>& shown_error() const { return shown_error_; }

  // The window hosts of the running sessions; the parts beside them set
  // their hooks here.
  session::SessionHosts& sessions() { return sessions_; }
  const std::optional<controller::StateSnapshot>& snapshot() const { return snapshot_; }

  // Labels the windows of each machine when two or more machines of the
  // snapshot's table show windows.
  void refresh_session_labels();

 private:
  Config config_;
  std::filesystem::path user_dir_;
  AppProxy proxy_;
  std::optional<StartupHandshake> startup_report_;  // until the panel first reports ready
  bool reveal_panel_when_ready_ = false;

  void send_command(controller::ControllerCommand command) { (void)commands_.send_now(std::move(command)); }
  void request_panel();
  void menu_chosen(platform::ActiveEventLoop& loop, const std::string& id);
  void show_user_error(UserError error);

  base::Sender<controller::ControllerCommand> commands_;
  std::unique_ptr<platform::notifications::Notifier> notifier_;
  std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port_;
  shell::AppTrayIcon::OpenTray open_tray_;
  platform::tray::EventSink tray_events_;
  // Made on the first pass; never made again after a failure.
  std::optional<shell::AppTrayIcon> tray_;
  std::optional<UserError> shown_error_;
  std::unique_ptr<loop::EventHandlers> handlers_;
  std::optional<controller::StateSnapshot> snapshot_;  // the controller's last published state
  session::SessionHosts sessions_;
};

}  // namespace app
