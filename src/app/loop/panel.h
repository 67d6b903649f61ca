#pragma once

#include <memory>
#include <optional>

#include "app/loop/page_window.h"
#include "app/loop/shell.h"
#include "base/clock.h"

namespace app::loop {

// The panel and the island windows, and the panel's popup behaviour: shown
// next to the tray icon, hidden again, and not brought straight back by the
// tray click that hid it. A panel closed from outside is made again at the
// next reveal: the panel is never lost. Main thread only.
class PanelControl {
 public:
  // A tray click this soon after a hide is the same gesture.
  static constexpr base::Clock::duration kClickAfterHide = std::chrono::milliseconds(400);

  PanelControl(Shell& shell, CommandSender& commands, const base::Clock& clock, bool reveal_when_ready,
               PageWindowOpener& opener)
      : shell_(shell), commands_(commands), clock_(clock), opener_(opener), reveal_when_ready_(reveal_when_ready) {}

  // The first pass of the loop makes the windows.
  void set_panel(std::unique_ptr<PageWindow> panel) {
    panel_ = std::move(panel);
    made_ = true;
    if (panel_ && !tray_shown_) panel_->set_floating(false);
  }
  void set_island(std::unique_ptr<PageWindow> island) { island_ = std::move(island); }
  PageWindow* panel() const { return panel_.get(); }
  PageWindow* island() const { return island_.get(); }

  // The window manager or the person closed the panel's or the island's
  // window; the browser has dropped it. False for another window.
  bool window_closed(platform::window::WindowId window);

  // Whether a tray shows the program's icon (assumed until told). Without
  // one the panel is an ordinary window with a task-bar button: it stays
  // when the activation leaves it, and when closed from outside it is made
  // again at once, hidden, keeping its button; with none at start, it is
  // shown once ready. With one, it is the icon's popup.
  void set_tray_shown(bool shown);
  bool tray_shown() const { return tray_shown_; }
  // The window manager or the person closed the panel while no tray shows
  // the icon: a hidden panel takes its place.
  void replace_closed_panel(platform::ActiveEventLoop& loop);

  bool panel_visible() const { return panel_ && panel_->is_visible(); }
  // Hides a visible panel and records when.
  void hide();
  // At the anchor, or at the tray icon when none is given. Before the panel
  // exists only remembered for its first "ready"; a panel that was closed
  // is made again and shown at once. Sends `Refresh`.
  void reveal(platform::ActiveEventLoop& loop, std::optional<Anchor> anchor = std::nullopt);
  // A click on the program's tray icon.
  void toggle(platform::ActiveEventLoop& loop, Anchor anchor);
  // The panel's "ready": a reveal asked before it existed happens now.
  void panel_ready();

  bool reveal_when_ready() const { return reveal_when_ready_; }

 private:
  void reveal_existing(std::optional<Anchor> anchor);
  // Before the first pass only remembers the reveal: the first pass makes
  // the panel and its "ready" reveals it.
  void reveal_or_make(platform::ActiveEventLoop& loop, std::optional<Anchor> anchor);
  void make_panel_again(platform::ActiveEventLoop& loop);

  Shell& shell_;
  CommandSender& commands_;
  const base::Clock& clock_;
  PageWindowOpener& opener_;
  std::unique_ptr<PageWindow> panel_;
  std::unique_ptr<PageWindow> island_;
  std::optional<base::Clock::time_point> hidden_at_;
  // Where the reveal that waits for the panel's "ready" was asked for.
  std::optional<Anchor> pending_anchor_;
  bool reveal_when_ready_ = false;
  bool made_ = false;  // the first pass made (or tried) the panel
  bool tray_shown_ = true;
};

}  // namespace app::loop
