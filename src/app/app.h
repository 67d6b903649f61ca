#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_event.h"
#include "app/clipboard/session_clipboards.h"
#include "app/config.h"
#include "app/controller/commands.h"
#include "app/controller/snapshot.h"
#include "app/options.h"
#include "app/session/session_hosts.h"
#include "app/startup/app_parts.h"
#include "app/user_error.h"

namespace app {

// The desktop shell as the loop's passes reach it, bound by start-up: the
// tray icon, the panel and the island, and the handlers of pages, terminals,
// the tray and notifications. Main thread only.
class AppShell {
 public:
  virtual ~AppShell() = default;
  // The first pass: the tray icon with its menu, the panel window, the first
  // refresh.
  virtual void first_pass(platform::ActiveEventLoop& loop) = 0;
  // The controller's state after its last step, kept by the application
  // state for as long as the shell lives: tray, panel and island follow it.
  virtual void state_changed(platform::ActiveEventLoop& loop, const controller::StateSnapshot& snapshot) = 0;
  // True when the event was one of the handlers'.
  virtual bool handle(platform::ActiveEventLoop& loop, AppEvent& event) = 0;
  virtual bool has_tray() const = 0;
  virtual bool has_panel() const = 0;
  // The session hosts, which outlive the shell; called once, by `set_shell`.
  virtual void bind_sessions(session::SessionHosts& hosts) = 0;
  // Some session's windows changed: the panel's lists follow.
  virtual void sessions_changed(platform::ActiveEventLoop& loop) = 0;
  // A session run started, its remote tray changed, or it ended: the
  // mirrored tray icons follow.
  virtual void session_started(const std::string& machine_id,
                               const base::Sender<controller::HostEvent>& host_events) = 0;
  virtual void session_tray_update(const std::string& machine_id, desktop::session::TrayUpdate update) = 0;
  virtual void session_ended(const std::string& machine_id) = 0;
};

// The application state that the event loop owns and only the main thread
// touches; its handler methods are the loop's callbacks.
class App {
 public:
  App(Config config, std::filesystem::path user_dir, AppProxy proxy,
      std::optional<StartupHandshake> startup_report, startup::AppParts parts = {});
  ~App();
  // The session hooks hold the App: it stays where it was made.
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause);
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId window,
                    platform::window::WindowEvent event);
  void user_event(platform::ActiveEventLoop& loop, AppEvent event);
  void about_to_wait(platform::ActiveEventLoop& loop);

  // Bound by start-up before the loop runs; the shell's events are dropped
  // until then.
  void set_shell(std::unique_ptr<AppShell> shell) {
    shell_ = std::move(shell);
    if (shell_) shell_->bind_sessions(sessions_);
  }

  const AppProxy& proxy() const { return proxy_; }
  // The panel's page reported "ready": with the tray icon up, a waiting
  // installer is told that this start succeeded, once per run.
  void panel_page_ready();
  // Every session's peer connector takes this port when it is set.
  const std::shared_ptr<virtualdesktop::shared_port::SharedPort>& shared_port() const { return shared_port_; }
  bool has_tray() const { return shell_ && shell_->has_tray(); }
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

  void send_command(controller::ControllerCommand command) { (void)commands_.send_now(std::move(command)); }
  session::SessionHooks session_hooks();
  void show_user_error(UserError error);

  base::Sender<controller::ControllerCommand> commands_;
  std::unique_ptr<platform::notifications::Notifier> notifier_;
  std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port_;
  std::optional<UserError> shown_error_;
  std::optional<controller::StateSnapshot> snapshot_;  // the controller's last published state
  // Before the sessions: their hooks reach it until the last one ends.
  clipboard::SessionClipboards clipboard_;
  session::SessionHosts sessions_;
  // Goes first: its windows and the browser before the sessions' windows.
  std::unique_ptr<AppShell> shell_;
  bool first_pass_done_ = false;
  bool windows_changed_ = false;  // since the last about-to-wait pass
};

}  // namespace app
