#pragma once

#include <memory>
#include <optional>

#include "app/app.h"
#include "app/bindings/desktop_shell.h"
#include "app/bindings/session_notifications.h"
#include "app/bindings/session_side.h"
#include "app/loop/event_handlers.h"
#include "base/clock.h"

namespace app::bindings {

// What the shell is made of besides the controller's commands.
struct LoopShellParts {
  std::unique_ptr<loop::PageWindowOpener> opener;
  shell::AppTrayIcon::OpenTray open_tray;
  platform::tray::EventSink tray_events;  // the tray's events, on the bus thread
  // The sessions' mirrored tray icons' events, on the bus thread (made with
  // `open_tray` too); unset, they are dropped.
  shell::SessionTrays::LocalEvents session_tray_events;
  // Whether the desktop asks for light colours now; unset: dark.
  shell::AppTrayIcon::LightTheme light_theme;
  // A waiting installer, told "ready" on the panel's first "ready".
  std::optional<StartupHandshake> startup_report;
  loop::StartupReportStarter start_report;
  bool reveal_panel_when_ready = false;
  // The sessions' notifications on the desktop; without them (tests of the
  // pages and the tray) a session's notifications are not shown.
  std::optional<shell::Notifications> notifications;
};

// The loop's handlers bound to the desktop shell: the page windows, the
// tray icon with the panel and the island, and the session side (unbound
// until the session hosts bind it). Main thread only.
class LoopShell final : public AppShell {
 public:
  LoopShell(LoopShellParts parts, loop::CommandSender commands);

  void first_pass(platform::ActiveEventLoop& loop) override;
  void state_changed(platform::ActiveEventLoop& loop, const controller::StateSnapshot& snapshot) override;
  bool handle(platform::ActiveEventLoop& loop, AppEvent& event) override;
  bool has_tray() const override { return shell_.tray_icon_exists(); }
  bool has_panel() const override { return panel_.panel() != nullptr; }
  void bind_sessions(session::SessionHosts& hosts) override;
  void sessions_changed(platform::ActiveEventLoop& loop) override;
  void session_started(const std::string& machine_id,
                       const base::Sender<controller::HostEvent>& host_events) override;
  void session_tray_update(const std::string& machine_id, desktop::session::TrayUpdate update) override;
  void session_ended(const std::string& machine_id) override;

 private:
  std::unique_ptr<loop::PageWindowOpener> opener_;
  base::RealClock clock_;
  DesktopShell shell_;
  SessionSide sessions_;
  SessionNotifications notifications_;
  loop::EventHandlers handlers_;
  const loop::PanelControl& panel_;
  const controller::StateSnapshot* snapshot_ = nullptr;

  void refresh_tray_labels();
};

}  // namespace app::bindings
