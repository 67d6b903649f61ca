#pragma once

#include <filesystem>
#include <optional>

#include "app/app_event.h"
#include "app/config.h"
#include "app/controller/commands.h"
#include "app/controller/snapshot.h"
#include "app/options.h"
#include "app/session/session_hosts.h"

namespace app {

// The application state that the event loop owns and only the main thread
// touches; its handler methods are the loop's callbacks.
class App {
 public:
  App(Config config, std::filesystem::path user_dir, AppProxy proxy,
      std::optional<StartupHandshake> startup_report, bool reveal_panel_when_ready);
  // The session hooks hold the App: it stays where it was made.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause);
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId window,
                    platform::window::WindowEvent event);
  void user_event(platform::ActiveEventLoop& loop, AppEvent event);
  void about_to_wait(platform::ActiveEventLoop& loop);

  // The panel is to be revealed as soon as its page is ready.
  bool reveal_panel_when_ready() const { return reveal_panel_when_ready_; }
  const AppProxy& proxy() const { return proxy_; }

  // Commands go to the controller once it runs; before that none is sent.
  void connect_controller(base::Sender<controller::ControllerCommand> commands) { commands_ = std::move(commands); }
  // The window hosts of the running sessions; the parts beside them set
  // their hooks here.
  session::SessionHosts& sessions() { return sessions_; }
  const std::optional<controller::StateSnapshot>& snapshot() const { return snapshot_; }

  // Labels the windows of each machine when two or more machines of the
  // snapshot's table show windows.
  void refresh_session_labels();

 private:
  void send_command(controller::ControllerCommand command);

  Config config_;
  std::filesystem::path user_dir_;
  AppProxy proxy_;
  std::optional<StartupHandshake> startup_report_;  // until the panel first reports ready
  bool reveal_panel_when_ready_ = false;
  std::optional<base::Sender<controller::ControllerCommand>> commands_;
  std::optional<controller::StateSnapshot> snapshot_;  // the controller's last published state
  session::SessionHosts sessions_;
};

}  // namespace app
