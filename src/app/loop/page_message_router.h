#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/loop/page_message.h"
#include "app/loop/panel.h"
#include "app/loop/shell.h"
#include "app/loop/terminal_windows.h"
#include "app/options.h"

namespace app::loop {

// Starts the report of a ready start to the waiting installer without
// waiting for it; fails when it cannot be started.
using StartupReportStarter = std::function<base::Result<void, std::string>(const StartupHandshake&)>;

// Turns each page message into a controller command or an action on the
// windows: finds the page by its window (terminals first, then the panel,
// then the island), reads the message in that page's vocabulary and acts on
// it. Main thread only.
class PageMessageRouter {
 public:
  PageMessageRouter(PanelControl& panel, TerminalWindows& terminals, Sessions& sessions, Shell& shell,
                    CommandSender& commands, std::optional<StartupHandshake> startup_report,
                    StartupReportStarter start_report)
      : panel_(panel),
        terminals_(terminals),
        sessions_(sessions),
        shell_(shell),
        commands_(commands),
        startup_report_(startup_report),
        start_report_(std::move(start_report)) {}

  void handle(platform::ActiveEventLoop& loop, platform::window::WindowId window, std::string_view text);

  const DropLog& drops() const { return drops_; }
  bool startup_report_pending() const { return startup_report_.has_value(); }

 private:
  void panel_message(platform::ActiveEventLoop& loop, PageRole role, PageWindow& page, PanelMessage m);
  void page_ready(PageRole role, PageWindow& page);

  PanelControl& panel_;
  TerminalWindows& terminals_;
  Sessions& sessions_;
  Shell& shell_;
  CommandSender& commands_;
  std::optional<StartupHandshake> startup_report_;  // taken by the panel's first "ready"
  StartupReportStarter start_report_;
  DropLog drops_;
};

}  // namespace app::loop
