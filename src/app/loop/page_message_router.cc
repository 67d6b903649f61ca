/*
 * Routes what a page window posts to the part of the application that acts on it. A message gets
 * its role from the window it came from and is decoded in that role's vocabulary; the typed result
 * then goes to the terminal windows, or through the panel dispatch to sessions, clipboard or the
 * controller queue. A message that fails to decode ends at the drop log. The startup report waits
 * here until the panel is ready while a tray icon exists.
 */
#include "app/loop/page_message_router.h"

#include <nlohmann/json.hpp>

#include "app/loop/overload.h"
#include "base/log.h"

namespace app::loop {

namespace {

constexpr std::string_view kTarget = "marquen_norla_desktop";

}  // namespace

void PageMessageRouter::handle(platform::ActiveEventLoop& loop, platform::window::WindowId window,
                               std::string_view text) {
  // Stays unknown for a window that matches nothing; the message is still decoded, so its refusal
  // is counted under that role.
  PageRole role = PageRole::unknown;
  PageWindow* page = nullptr;
  std::optional<std::uint64_t> terminal = terminals_.find_by_window(window);
  if (terminal) {
    role = PageRole::terminal;
  } else if (panel_.panel() && panel_.panel()->window_id() == window) {
    role = PageRole::panel;
    page = panel_.panel();
  } else if (panel_.island() && panel_.island()->window_id() == window) {
    role = PageRole::island;
    page = panel_.island();
  }

  auto decoded = decode_page_message(text, role);
  if (!decoded) {
    drops_.note(role, decoded.error());
    // What the person typed or chose must not vanish without a word.
    if (terminal && decoded.error().reason == DropReason::too_large) terminals_.refuse_too_large(*terminal);
    return;
  }
  // page is null unless the role is panel or island, and terminal is empty unless it is terminal,
  // so both dereferences need the decoder to return only the sender's own kind of message.
  std::visit(Overload{
                 [&](PanelMessage& m) { panel_message(loop, role, *page, std::move(m)); },
                 [&](TerminalMessage& m) { terminals_.message(loop, *terminal, std::move(m)); },
             },
             *decoded);
}

void PageMessageRouter::panel_message(platform::ActiveEventLoop& loop, PageRole role, PageWindow& page,
                                      PanelMessage m) {
  namespace pm = panel_message;
  std::visit(Overload{
                 [&](pm::Ready&) { page_ready(role, page); },
                 [&](pm::Size& s) { page.set_content_height(s.height); },
                 [&](pm::Hide&) { panel_.hide(); },
                 [&](pm::Copy& copy) {
                   auto desktop = loop.desktop();
                   auto copied = desktop ? (*desktop)->text_clipboard().set_text(copy.text)
                                         : base::Result<void, std::string>(base::make_unexpected(desktop.error()));
                   if (!copied) base::log::info(kTarget, "the text was not copied", {{"error", copied.error()}});
                 },
                 [&](pm::Quit&) {
                   send_command(commands_, controller::command::Quit{});
                   loop.exit();
                 },
                 [&](pm::ActivateWindow& a) { sessions_.focus_window(a.machine_id, a.window); },
                 [&](pm::ActivateTerminal& a) {
                   terminals_.activate(a.terminal_id);
                   panel_.hide();
                 },
                 [&](pm::Transfer& t) {
                   sessions_.transfer_action(t.machine_id, t.generation, t.transfer, t.dismiss);
                 },
                 [&](controller::ControllerCommand& c) { send_command(commands_, std::move(c)); },
             },
             m);
}

void PageMessageRouter::page_ready(PageRole role, PageWindow& page) {
  page.on_ready();
  if (role != PageRole::panel) return;
  panel_.panel_ready();
  // With no tray icon the report stays pending, and a later ready from the panel tries again.
  if (!startup_report_ || !shell_.tray_icon_exists()) return;
  // Taken first: the installer is told at most once per process.
  StartupHandshake handshake = *startup_report_;
  startup_report_.reset();
  auto started = start_report_(handshake);
  // A failed start is only logged: startup_report_ is already empty, so no later ready repeats it.
  if (!started) {
    base::log::warn(kTarget, "无法发送本机启动健康报告；安装仍未确认", {{"error", started.error()}});
  }
}

}  // namespace app::loop
