#pragma once

#include <memory>
#include <optional>

#include "app/app_event.h"
#include "app/loop/page_message_router.h"
#include "app/loop/panel.h"
#include "app/loop/shell.h"
#include "app/loop/terminal_windows.h"
#include "app/loop/tray_events.h"
#include "platform/window/thread_check.h"

namespace app::loop {

// What the handlers are bound to; every reference outlives them.
struct ShellBindings {
  PageWindowOpener& opener;
  Shell& shell;
  Sessions& sessions;
  NotificationService& notifications;
  const base::Clock& clock;
};

// The handlers of page messages, terminal windows and the panel, tray and
// notification events, held by the application state and called with each
// application event on the main thread.
class EventHandlers {
 public:
  EventHandlers(ShellBindings bindings, CommandSender commands, std::optional<StartupHandshake> startup_report,
                StartupReportStarter start_report, bool reveal_panel_when_ready);

  // True when the event was one of theirs. Only on the thread that made them.
  bool handle(platform::ActiveEventLoop& loop, AppEvent& event);

  PanelControl& panel() { return panel_; }
  TerminalWindows& terminals() { return terminals_; }
  PageMessageRouter& pages() { return pages_; }

 private:
  void page_window_closed(platform::ActiveEventLoop& loop, const app_event::PageWindowClosed& e);

  platform::window::ThreadCheck thread_;
  CommandSender commands_;
  PanelControl panel_;
  Shell& shell_;
  TerminalWindows terminals_;
  PageMessageRouter pages_;
  TrayEvents tray_;
};

}  // namespace app::loop
