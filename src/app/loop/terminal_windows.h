#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_event.h"
#include "app/loop/page_message.h"
#include "app/loop/page_window.h"
#include "app/loop/panel.h"
#include "app/loop/shell.h"

namespace app::loop {

// The most text a terminal takes in one paste, and in one copied selection
// (its whole scroll-back of 10000 lines fits); more is refused with a notice
// on the page.
inline constexpr std::size_t kMaxTerminalPaste = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxTerminalCopy = 32 * 1024 * 1024;
inline constexpr std::string_view kPasteTooLarge = "粘贴的内容过大，未能粘贴。";
inline constexpr std::string_view kCopyTooLarge = "选中的内容过大，未能复制。";
inline constexpr std::string_view kMessageTooLarge = "内容过大，未能发送。";

// One open terminal page.
struct TerminalWindow {
  std::unique_ptr<PageWindow> page;
  std::string machine_id;
  std::string label;  // the machine's display name
  std::string title;  // the page's last reported title
  base::Sender<controller::TerminalInput> input;
  // A copied selection whose further pieces are on their way.
  std::string copy_pending;
  bool copy_refused = false;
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
  // The page sent a message past the bound: it is told so.
  void refuse_too_large(std::uint64_t terminal_id);

 private:
  void show_phase(TerminalWindow& t, std::string_view phase);
  void copy_piece(platform::ActiveEventLoop& loop, TerminalWindow& t, terminal_message::Copy copy);
  void paste(platform::ActiveEventLoop& loop, TerminalWindow& t);
  void apply_title(TerminalWindow& t);

  PageWindowOpener& opener_;
  Shell& shell_;
  PanelControl& panel_;
  CommandSender& commands_;
  std::map<std::uint64_t, TerminalWindow> terminals_;
};

}  // namespace app::loop
