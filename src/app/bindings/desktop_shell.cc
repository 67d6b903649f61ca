/*
 * Brings the tray icon, the panel and the island in line with the latest snapshot.
 * `make_tray_and_panel` runs once the windows are bound; after that each refresh rebuilds the full
 * page states from the snapshot and the session tables. The tray is refreshed first and needs no
 * page window, so it keeps working without any.
 */
#include "app/bindings/desktop_shell.h"

#include "app/shell/island_state.h"

namespace app::bindings {

namespace {
// Empty tables with static lifetime: the pointers to them are never null and are read without a
// check before the session side is bound.
const shell::SessionWindows kNoWindows;
const shell::PageTransfers kNoTransfers;
}  // namespace

DesktopShell::DesktopShell(loop::PageWindowOpener& opener, shell::AppTrayIcon::OpenTray open_tray,
                           platform::tray::EventSink tray_events, shell::AppTrayIcon::LightTheme light_theme)
    : opener_(opener),
      open_tray_(std::move(open_tray)),
      tray_events_(std::move(tray_events)),
      light_theme_(std::move(light_theme)),
      session_windows_(&kNoWindows),
      transfers_(&kNoTransfers) {}

void DesktopShell::make_tray_and_panel(platform::ActiveEventLoop& loop) {
  if (!tray_ && open_tray_) tray_.emplace(shell::AppTrayIcon::create(open_tray_, tray_events_, light_theme_));
  // Whether the tray shows is told before the panel is handed over, so that the panel control
  // knows it when the window arrives.
  if (!windows_) return;
  // Later changes come as events of the tray.
  windows_->set_tray_shown(tray_ && tray_->shown());
  windows_->set_panel(loop::open_window_or_log(opener_, loop, loop::PageKind::panel()));
}

void DesktopShell::refresh_tray_and_island(platform::ActiveEventLoop& loop) {
  if (!snapshot_) return;
  if (tray_) tray_->refresh(*snapshot_);
  if (!windows_) return;
  if (loop::PageWindow* panel = windows_->panel()) refresh_panel(*panel);
  refresh_island(loop);
}

void DesktopShell::refresh_panel(loop::PageWindow& panel) {
  // The titles the remote programs last set in the open terminal windows.
  shell::TerminalTitles titles;
  if (snapshot_->machines && terminals_) {
    for (const auto& machine : *snapshot_->machines) {
      for (const auto& terminal : machine.terminals) {
        const loop::TerminalWindow* window = terminals_->find(terminal.id);
        if (window && !window->title.empty()) titles[terminal.id] = window->title;
      }
    }
  }
  shell::PanelState state = shell::build_panel_state(*snapshot_, *session_windows_, titles, *transfers_);
  std::vector<loop::PageIcon> icons;
  icons.reserve(state.icons.size());
  for (const auto& icon : state.icons) {
    icons.push_back({icon.name, icon.mime_type,
                     std::string(reinterpret_cast<const char*>(icon.bytes.data()), icon.bytes.size())});
  }
  // Icons go ahead of the state that names them.
  if (!icons.empty()) panel.push_icons(icons);
  panel.show(state.state);
}

void DesktopShell::refresh_island(platform::ActiveEventLoop& loop) {
  auto state = shell::build_island_state(*snapshot_, *transfers_);
  if (!state) {
    // Hidden, not closed: the next request reuses the window. The visibility check avoids hiding
    // it twice.
    if (windows_->island() && windows_->island()->is_visible()) windows_->island()->hide();
    return;
  }
  if (!windows_->island()) {
    auto island = loop::open_window_or_log(opener_, loop, loop::PageKind::island());
    // The failure is not kept here, so the next refresh with something to show tries again.
    if (!island) return;
    windows_->set_island(std::move(island));
  }
  loop::PageWindow& island = *windows_->island();
  island.show(*state);
  // Shown where the layout puts it; it never takes the focus.
  if (!island.is_visible()) island.reveal(std::nullopt);
}

}  // namespace app::bindings
