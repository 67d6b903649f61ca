/*
 * Builds the handlers for page, terminal, panel and tray events and passes each application event
 * to the one that takes it. The handlers share one PanelControl and one command sender, so a
 * terminal, a page message and the tray act on the same panel. An event of another kind is left to
 * the caller by returning false. The closing of a page window is sorted out here, since the window
 * may be a terminal's, the panel's or another page's.
 */
#include "app/loop/event_handlers.h"

#include "base/log.h"

namespace app::loop {

// Members are initialised in the order the class declares them, and later ones take references to
// earlier ones: `terminals_` needs `panel_`, and `pages_` needs both. Moving that order would bind
// a handler to an object not yet made. `commands` is moved from at once, so the rest use
// `commands_`.
EventHandlers::EventHandlers(ShellBindings b, CommandSender commands, std::optional<StartupHandshake> startup_report,
                             StartupReportStarter start_report, bool reveal_panel_when_ready)
    : commands_(std::move(commands)),
      panel_(b.shell, commands_, b.clock, reveal_panel_when_ready, b.opener),
      shell_(b.shell),
      terminals_(b.opener, b.shell, panel_, commands_),
      pages_(panel_, terminals_, b.sessions, b.shell, commands_, startup_report, std::move(start_report)),
      tray_(panel_, b.sessions, b.notifications, commands_) {}

bool EventHandlers::handle(platform::ActiveEventLoop& loop, AppEvent& event) {
  thread_.assert_owner();
  // The visitor takes the event by plain reference, so several branches move its contents out.
  // After a true result the caller should not read the event again.
  return std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        namespace ev = app_event;
        if constexpr (std::is_same_v<E, ev::PageMessage>) {
          pages_.handle(loop, e.window, e.text);
        } else if constexpr (std::is_same_v<E, ev::TerminalOpened>) {
          terminals_.opened(loop, std::move(e));
        } else if constexpr (std::is_same_v<E, ev::TerminalOutput>) {
          terminals_.output(std::move(e));
        } else if constexpr (std::is_same_v<E, ev::TerminalStatus>) {
          terminals_.status(loop, std::move(e));
        } else if constexpr (std::is_same_v<E, ev::TerminalClosed>) {
          terminals_.closed(loop, e);
        } else if constexpr (std::is_same_v<E, ev::QuitRequested>) {
          // As the page's and the menu's "quit": the controller first.
          base::log::info("marquen_norla_desktop", "quitting");
          send_command(commands_, controller::command::Quit{});
          loop.exit();
        } else if constexpr (std::is_same_v<E, ev::ShowPanel>) {
          tray_.show_panel(loop);
        } else if constexpr (std::is_same_v<E, ev::HidePanel>) {
          tray_.hide_panel();
        } else if constexpr (std::is_same_v<E, ev::TrayShown>) {
          panel_.set_tray_shown(e.shown);
        } else if constexpr (std::is_same_v<E, ev::WindowDeactivated>) {
          tray_.window_deactivated(e);
        } else if constexpr (std::is_same_v<E, ev::PageWindowClosed>) {
          page_window_closed(loop, e);
        } else if constexpr (std::is_same_v<E, ev::TrayActivity>) {
          tray_.tray_activity(loop, e);
        } else if constexpr (std::is_same_v<E, ev::MenuChosen>) {
          tray_.menu_chosen(loop, e);
        } else if constexpr (std::is_same_v<E, ev::NotificationSourceOpened>) {
          tray_.source_opened(std::move(e));
        } else if constexpr (std::is_same_v<E, ev::NotificationPosted>) {
          tray_.posted(std::move(e));
        } else if constexpr (std::is_same_v<E, ev::NotificationWithdrawn>) {
          tray_.withdrawn(e);
        } else if constexpr (std::is_same_v<E, ev::NotificationSourceClosed>) {
          tray_.source_closed(e);
        } else if constexpr (std::is_same_v<E, ev::NativeNotification>) {
          tray_.native_notification(loop, e);
        } else {
          // Nothing was moved or changed on this branch, so the caller can still handle the event
          // itself.
          return false;
        }
        return true;
      },
      event);
}

void EventHandlers::page_window_closed(platform::ActiveEventLoop& loop, const app_event::PageWindowClosed& e) {
  // A terminal's frame closed it, or its browser ended with it: its remote
  // session ends as with its own close button.
  if (auto terminal = terminals_.find_by_window(e.window)) {
    terminals_.close(loop, *terminal);
    return;
  }
  // Worked out before window_closed is called, because that call may change which window the panel
  // holds.
  const bool panel = panel_.panel() && panel_.panel()->window_id() == e.window;
  // False means the window was not one the panel control knew, and nothing more is to be done.
  if (!panel_.window_closed(e.window)) return;
  // A panel that was on screen when its browser ended comes back at once,
  // in a new browser; otherwise at the next reveal. The island comes back
  // at once while it has something to show.
  if (panel && e.browser_ended && e.was_shown) {
    panel_.reveal(loop);
    return;
  }
  // This is a panel closed by other means than its browser ending. With no tray shown it is
  // replaced at once; with the tray shown only the refresh below runs.
  if (panel && !e.browser_ended && !panel_.tray_shown()) {
    panel_.replace_closed_panel(loop);
    return;
  }
  shell_.refresh_tray_and_island(loop);
}

}  // namespace app::loop
