#include "app/loop/panel.h"

#include <utility>

#include "base/log.h"

namespace app::loop {

bool PanelControl::window_closed(platform::window::WindowId window) {
  if (panel_ && panel_->window_id() == window) {
    // Gone, not hidden: the next reveal makes it again.
    if (panel_->is_visible()) hidden_at_ = clock_.now();
    panel_.reset();
    return true;
  }
  if (island_ && island_->window_id() == window) {
    island_.reset();
    return true;
  }
  return false;
}

void PanelControl::set_tray_shown(bool shown) {
  if (tray_shown_ == shown) return;
  tray_shown_ = shown;
  base::log::info("marquen_norla_desktop",
                  shown ? "a tray shows the icon: the panel is its popup"
                        : "no tray shows the icon: the panel is an ordinary window");
  if (panel_) panel_->set_floating(shown);
  // With no tray at start nothing else would show that the program runs.
  if (!shown && !made_) reveal_when_ready_ = true;
}

void PanelControl::replace_closed_panel(platform::ActiveEventLoop& loop) {
  if (panel_ || !made_) return;
  make_panel_again(loop);
}

void PanelControl::hide() {
  if (!panel_visible()) return;
  panel_->hide();
  hidden_at_ = clock_.now();
}

void PanelControl::reveal(platform::ActiveEventLoop& loop, std::optional<Anchor> anchor) {
  if (!anchor) anchor = shell_.tray_icon_rect();
  reveal_or_make(loop, anchor);
}

void PanelControl::toggle(platform::ActiveEventLoop& loop, Anchor anchor) {
  if (panel_visible()) {
    hide();
    return;
  }
  if (hidden_at_ && clock_.now() - *hidden_at_ < kClickAfterHide) return;
  reveal_or_make(loop, anchor);
}

void PanelControl::reveal_or_make(platform::ActiveEventLoop& loop, std::optional<Anchor> anchor) {
  if (!panel_ && made_) make_panel_again(loop);
  if (!panel_) {
    reveal_when_ready_ = true;
    pending_anchor_ = anchor;
    return;
  }
  // A panel made again is shown at once, in the page's colour until it
  // paints: hiding a browser window that has just been made and showing it
  // moments later can leave it unmapped.
  reveal_existing(anchor);
}

void PanelControl::panel_ready() {
  if (!reveal_when_ready_ || !panel_) return;
  reveal_when_ready_ = false;
  auto anchor = std::exchange(pending_anchor_, std::nullopt);
  reveal_existing(anchor ? anchor : shell_.tray_icon_rect());
}

void PanelControl::reveal_existing(std::optional<Anchor> anchor) {
  panel_->reveal(anchor);
  send_command(commands_, controller::command::Refresh{});
}

void PanelControl::make_panel_again(platform::ActiveEventLoop& loop) {
  panel_ = open_window_or_log(opener_, loop, PageKind::panel());
  if (panel_ && !tray_shown_) panel_->set_floating(false);
  // The new page gets the current state (and its icons) to show once ready.
  if (panel_) shell_.refresh_tray_and_island(loop);
}

}  // namespace app::loop
