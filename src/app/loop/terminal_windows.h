#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_event.h"
#include "app/loop/page_message.h"
#include "app/loop/page_window.h"
#include "app/loop/panel.h"
#include "app/loop/shell.h"

namespace app::loop {

// One open terminal page.
struct TerminalWindow {
  std::unique_ptr<PageWindow> page;
  std::string machine_id;
  std::string label;  // the machine's display name
  std::string title;  // the page's last reported title
  base::Sender<controller::TerminalInput> input;
};

// The terminal windows: one per terminal the controller opened, joining the
// page (keys, answers, sizes, flow-control counts) to the terminal's input
// queue and the terminal's output and status to the page. Main thread only.
class TerminalWindows {
 public:
  TerminalWindows(PageWindowOpener& opener, Shell& shell, PanelControl& panel, CommandSender& commands)
      : opener_(opener), shell_(shell), panel_(panel), commands_(commands) {}

  void opened(platform::ActiveEventLoop& loop, app_event::TerminalOpened e);
  void output(app_event::TerminalOutput e);
  void status(platform::ActiveEventLoop& loop, app_event::TerminalStatus e);
  // The controller dropped the terminal: nothing is sent back.
  void closed(platform::ActiveEventLoop& loop, app_event::TerminalClosed e);

  // The terminal whose page is in this window.
  std::optional<std::uint64_t> find_by_window(platform::window::WindowId window) const;
  const TerminalWindow* find(std::uint64_t terminal_id) const;
  std::size_t size() const { return terminals_.size(); }

  // A message of the terminal's page.
  void message(platform::ActiveEventLoop& loop, std::uint64_t terminal_id, TerminalMessage m);
  // "activate-terminal" of the panel or the island; false for an unknown id.
  bool activate(std::uint64_t terminal_id);
  // Closes the window and ends the terminal (`Close` on its input queue,
  // `CloseTerminal` to the controller).
  void close(platform::ActiveEventLoop& loop, std::uint64_t terminal_id);

 private:
  void show_phase(TerminalWindow& t, std::string_view phase);
  void apply_title(TerminalWindow& t);

  PageWindowOpener& opener_;
  Shell& shell_;
  PanelControl& panel_;
  CommandSender& commands_;
  std::map<std::uint64_t, TerminalWindow> terminals_;
};

}  // namespace app::loop
