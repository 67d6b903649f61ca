#include "app/loop/panel.h"

namespace app::loop {

void PanelControl::hide() {
  if (!panel_visible()) return;
  panel_->hide();
  hidden_at_ = clock_.now();
}

void PanelControl::reveal(std::optional<Anchor> anchor) {
  if (!anchor) anchor = shell_.tray_icon_rect();
  if (!panel_) {
    reveal_when_ready_ = true;
    return;
  }
  reveal_existing(anchor);
}

void PanelControl::toggle(Anchor anchor) {
  if (panel_visible()) {
    hide();
    return;
  }
  if (hidden_at_ && clock_.now() - *hidden_at_ < kClickAfterHide) return;
  if (!panel_) {
    reveal_when_ready_ = true;
    return;
  }
  reveal_existing(anchor);
}

void PanelControl::panel_ready() {
  if (!reveal_when_ready_) return;
  reveal_when_ready_ = false;
  reveal();
}

void PanelControl::reveal_existing(std::optional<Anchor> anchor) {
  panel_->reveal(anchor);
  send_command(commands_, controller::command::Refresh{});
}

}  // namespace app::loop
