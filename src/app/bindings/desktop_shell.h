#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/controller/snapshot.h"
#include "app/loop/panel.h"
#include "app/loop/shell.h"
#include "app/loop/terminal_windows.h"
#include "app/shell/panel_state.h"
#include "app/shell/tray_icon.h"

namespace app::bindings {

// The program's tray icon, the panel state and the island as one refresh
// keeps them up to date with the controller's latest state. The windows are
// the panel control's; the island is opened here when it first has
// something to show. Main thread only.
class DesktopShell final : public loop::Shell {
 public:
  DesktopShell(loop::PageWindowOpener& opener, shell::AppTrayIcon::OpenTray open_tray,
               platform::tray::EventSink tray_events,
               shell::AppTrayIcon::LightTheme light_theme = {});

  // The windows the refresh shows the states in and the terminal windows
  // whose titles the panel lists; bound once, before the first refresh.
  void bind_windows(loop::PanelControl& windows, const loop::TerminalWindows& terminals) {
    windows_ = &windows;
    terminals_ = &terminals;
  }

  // The first pass: the tray icon with its menu (never made again, also not
  // after a failure), then the panel window, hidden.
  void make_tray_and_panel(platform::ActiveEventLoop& loop);

  // The session side's windows and transfers that the panel and the island
  // list, kept by the session hosts' side, which outlives this. Unbound, no
  // session runs and both are empty.
  void bind_session_tables(const shell::SessionWindows& windows, const shell::PageTransfers& transfers) {
    session_windows_ = &windows;
    transfers_ = &transfers;
  }

  // The controller's state after its last step; its keeper outlives this.
  void set_snapshot(const controller::StateSnapshot& snapshot) { snapshot_ = &snapshot; }

  void refresh_tray_and_island(platform::ActiveEventLoop& loop) override;
  bool tray_icon_exists() const override { return tray_ && tray_->exists(); }
  // The bus reports the point clicked, never the icon's place.
  std::optional<loop::Anchor> tray_icon_rect() override { return std::nullopt; }

 private:
  void refresh_panel(loop::PageWindow& panel);
  void refresh_island(platform::ActiveEventLoop& loop);

  loop::PageWindowOpener& opener_;
  shell::AppTrayIcon::OpenTray open_tray_;
  platform::tray::EventSink tray_events_;
  shell::AppTrayIcon::LightTheme light_theme_;
  loop::PanelControl* windows_ = nullptr;
  const loop::TerminalWindows* terminals_ = nullptr;
  std::optional<shell::AppTrayIcon> tray_;
  const controller::StateSnapshot* snapshot_ = nullptr;
  const shell::SessionWindows* session_windows_;
  const shell::PageTransfers* transfers_;
};

}  // namespace app::bindings
