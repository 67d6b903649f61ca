/*
 * Keeps one entry per remote terminal, keyed by terminal id, with its page window, its label and
 * title, and the sender that feeds the terminal's task. Events from the task are turned into page
 * calls and page states, while messages from the page become terminal input, clipboard work or
 * controller commands. An id without an entry is ignored, so events that arrive after a close have
 * no effect. An entry is removed either by close, which also tells the task and the controller, or
 * by closed, which only drops it.
 */
#include "app/loop/terminal_windows.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/loop/overload.h"
#include "app/user_error.h"
#include "base/base64.h"
#include "base/log.h"

namespace app::loop {

namespace {

namespace te = controller::terminal_event;
using nlohmann::json;

constexpr std::string_view kTarget = "marquen_norla_desktop";

// A terminal whose task has ended drops what it is sent.
void send_input(base::Sender<controller::TerminalInput>& input, controller::TerminalInput value) {
  if (input) (void)input.send_now(std::move(value));
}

}  // namespace

void TerminalWindows::opened(platform::ActiveEventLoop& loop, app_event::TerminalOpened e) {
  auto page = open_window_or_log(opener_, loop, PageKind::terminal(e.terminal_id));
  if (!page) {
    // No connection runs without a window.
    send_input(e.input, controller::terminal_input::Close{});
    // The terminal has no entry yet, so close() would find nothing to do; the task and the
    // controller are told here directly.
    send_command(commands_, controller::command::CloseTerminal{e.terminal_id});
    return;
  }
  // The label is used for the title and the first state before it is moved into the entry below.
  // The page need not be ready: the state is remembered and sent once it is.
  page->set_title(e.label);
  page->show(json{{"phase", "connecting"}, {"machine", e.label}});
  page->focus();
  // An earlier window under the same id closes with its entry.
  terminals_.insert_or_assign(e.terminal_id, TerminalWindow{std::move(page), std::move(e.machine_id),
                                                            std::move(e.label), {}, std::move(e.input), {}, false});
  panel_.hide();
  shell_.refresh_tray_and_island(loop);
}

// Page calls are queued until the page is ready, so a replay and the output after it reach the
// page in the order they came.
void TerminalWindows::output(app_event::TerminalOutput e) {
  auto it = terminals_.find(e.terminal_id);
  if (it == terminals_.end()) return;
  PageWindow& page = *it->second.page;
  std::visit(Overload{
                 [&](te::Attached& a) {
                   // Without a size the page gets an explicit null, so the "size" key is present
                   // either way.
                   json size = a.size ? json{{"columns", a.size->columns}, {"rows", a.size->rows}} : json(nullptr);
                   page.call("attached", json{{"reset", a.reset}, {"replay", a.replay}, {"size", std::move(size)}});
                 },
                 // Always Base64, also for valid UTF-8: the page's parser gets the bytes as sent.
                 [&](te::Output& o) { page.call("output", json(base::encode_base64(o.bytes))); },
                 [&](te::Resized& r) { page.call("resized", json{{"columns", r.columns}, {"rows", r.rows}}); },
                 [](auto&) {},
             },
             e.event);
}

void TerminalWindows::status(platform::ActiveEventLoop& loop, app_event::TerminalStatus e) {
  auto it = terminals_.find(e.terminal_id);
  if (it == terminals_.end()) return;
  TerminalWindow& t = it->second;
  std::visit(Overload{
                 [&](te::Connecting&) { show_phase(t, "connecting"); },
                 [&](te::Connected&) { show_phase(t, "connected"); },
                 [&](te::Interrupted&) { show_phase(t, "interrupted"); },
                 [&](te::Failed& f) {
                   t.page->show(json{{"phase", "failed"}, {"machine", t.label}, {"error", user_error_json(f.error)}});
                 },
                 [&](te::Exited& x) {
                   if (x.success) {
                     // Only a successful end closes the window by itself; otherwise it stays open
                     // so that the exit text can be read. The call removes the entry, so `t` must
                     // not be used after it.
                     close(loop, e.terminal_id);
                   } else {
                     t.page->show(json{{"phase", "exited"}, {"machine", t.label}, {"exit", x.text}});
                   }
                 },
                 [&](te::Closed&) { close(loop, e.terminal_id); },
                 [](auto&) {},
             },
             e.event);
}

// Sends nothing to the task or the controller, unlike close(). After close() has removed the
// entry, this finds nothing and skips the refresh.
void TerminalWindows::closed(platform::ActiveEventLoop& loop, app_event::TerminalClosed e) {
  if (terminals_.erase(e.terminal_id) == 0) return;
  shell_.refresh_tray_and_island(loop);
}

// Window ids are not indexed, so the entries are searched one by one; a window that belongs to no
// terminal gives nullopt.
std::optional<std::uint64_t> TerminalWindows::find_by_window(platform::window::WindowId window) const {
  for (const auto& [id, t] : terminals_) {
    if (t.page->window_id() == window) return id;
  }
  return std::nullopt;
}

// The pointer leads into the map's own entry and must not be kept past the removal of that
// terminal.
const TerminalWindow* TerminalWindows::find(std::uint64_t terminal_id) const {
  auto it = terminals_.find(terminal_id);
  return it == terminals_.end() ? nullptr : &it->second;
}

// Parts of the message are moved out as it is handled, so each message can be handled once. The
// close branch destroys the entry behind `t`; nothing may touch `t` after it.
void TerminalWindows::message(platform::ActiveEventLoop& loop, std::uint64_t terminal_id, TerminalMessage m) {
  auto it = terminals_.find(terminal_id);
  if (it == terminals_.end()) return;
  TerminalWindow& t = it->second;
  namespace tm = terminal_message;
  std::visit(Overload{
                 [&](tm::Ready&) { t.page->on_ready(); },
                 [&](controller::TerminalInput& input) { send_input(t.input, std::move(input)); },
                 [&](tm::Title& title) {
                   t.title = std::move(title.title);
                   apply_title(t);
                   shell_.refresh_tray_and_island(loop);
                 },
                 [&](tm::Copy& copy) { copy_piece(loop, t, std::move(copy)); },
                 [&](tm::Paste&) { paste(loop, t); },
                 [&](tm::Close&) { close(loop, terminal_id); },
                 [&](tm::NewTerminal&) { send_command(commands_, controller::command::OpenTerminal{t.machine_id}); },
             },
             m);
}

bool TerminalWindows::activate(std::uint64_t terminal_id) {
  auto it = terminals_.find(terminal_id);
  if (it == terminals_.end()) return false;
  it->second.page->focus();
  return true;
}

void TerminalWindows::close(platform::ActiveEventLoop& loop, std::uint64_t terminal_id) {
  // The entry leaves the map before anything is sent, so the refresh below already finds the
  // terminal gone, while the node keeps the window and the sender alive until the end. A second
  // close for the same id returns here and sends nothing twice.
  auto node = terminals_.extract(terminal_id);
  if (node.empty()) return;
  send_input(node.mapped().input, controller::terminal_input::Close{});
  send_command(commands_, controller::command::CloseTerminal{terminal_id});
  shell_.refresh_tray_and_island(loop);
  // The window goes last, with the node.
}

void TerminalWindows::refuse_too_large(std::uint64_t terminal_id) {
  auto it = terminals_.find(terminal_id);
  if (it == terminals_.end()) return;
  base::log::warn(kTarget, "a terminal page message was refused", {{"reason", "too large"}});
  it->second.page->call("notice", json(kMessageTooLarge));
}

// Gathers a selection that arrives in pieces and puts it on the clipboard with the last one. A
// total of exactly kMaxTerminalCopy bytes is accepted; one byte more refuses the whole selection,
// and its remaining pieces are skipped until the one without `more`.
void TerminalWindows::copy_piece(platform::ActiveEventLoop& loop, TerminalWindow& t, terminal_message::Copy copy) {
  if (!t.copy_refused && t.copy_pending.size() + copy.text.size() > kMaxTerminalCopy) {
    t.copy_refused = true;
    t.copy_pending = std::string();
  }
  if (!t.copy_refused) t.copy_pending += copy.text;
  if (copy.more) return;
  // Text and refusal flag are both reset before the outcome is known, so the next selection starts
  // empty whether this one is copied, refused or fails.
  std::string text = std::exchange(t.copy_pending, std::string());
  if (std::exchange(t.copy_refused, false)) {
    base::log::warn(kTarget, "the selection was not copied", {{"error", "the selection is too large"}});
    t.page->call("notice", json(kCopyTooLarge));
    return;
  }
  auto desktop = loop.desktop();
  // A missing desktop and a failed clipboard write end up in one result, so the log line below
  // covers both.
  auto copied = desktop ? (*desktop)->text_clipboard().set_text(text)
                        : base::Result<void, std::string>(base::make_unexpected(desktop.error()));
  if (!copied) base::log::info(kTarget, "the selection was not copied", {{"error", copied.error()}});
}

void TerminalWindows::paste(platform::ActiveEventLoop& loop, TerminalWindow& t) {
  auto desktop = loop.desktop();
  // Without a desktop the text is empty, and the page still gets its "paste" call, with an empty
  // string.
  std::string text = desktop ? (*desktop)->text_clipboard().text() : std::string();
  // The limit counts bytes, not characters. The log gets the size but not the clipboard's text.
  if (text.size() > kMaxTerminalPaste) {
    base::log::warn(kTarget, "the clipboard was not pasted",
                    {{"error", "the text is too large"}, {"bytes", text.size()}});
    t.page->call("notice", json(kPasteTooLarge));
    return;
  }
  t.page->call("paste", json(std::move(text)));
}

void TerminalWindows::show_phase(TerminalWindow& t, std::string_view phase) {
  // The state carries the machine's label, not the title the page has set.
  t.page->show(json{{"phase", phase}, {"machine", t.label}});
}

void TerminalWindows::apply_title(TerminalWindow& t) {
  // With the label "build", the title "vim" gives "vim — build"; an empty title brings back plain
  // "build".
  t.page->set_title(t.title.empty() ? t.label : t.title + " — " + t.label);
}

}  // namespace app::loop
