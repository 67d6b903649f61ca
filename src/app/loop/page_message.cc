/*
 * Turns the JSON text a page posts into a typed message, or into a reason for dropping it.
 * decode_page_message checks size, syntax, sender and type in that order, then looks the type up
 * in the sender's table and calls the decoder found there. The decoders read their fields through
 * a few small readers, which decide whether a missing or mistyped field becomes a default value or
 * drops the message. DropLog counts what was dropped and logs the first case of each kind.
 */
#include "app/loop/page_message.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/state.h"
#include "app/strict_json.h"
#include "base/base64.h"
#include "base/log.h"
#include "platform/webview/page_channel.h"

namespace app::loop {

namespace {

namespace cmd = controller::command;
namespace input = controller::terminal_input;
using nlohmann::json;

constexpr std::string_view kTarget = "marquen_norla_desktop";

// ---- field readers, by the kind of field

// Text: a JSON string, else "".
std::string text_field(const json& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// An identifier: a non-negative integer that fits 64 bits, else nothing.
std::optional<std::uint64_t> id_field(const json& m, const char* name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  // The JSON library's parser holds 7 as unsigned and -7 as signed. 7.0, or an integer too large
  // for 64 bits, becomes a float and matches neither branch, so it gives nothing.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// A terminal size: the low 32 bits of a non-negative integer, else 0.
std::uint32_t size_field(const json& m, const char* name) {
  // For example, 80 stays 80, 4294967297 (2^32 + 1) becomes 1, and -5 or a missing field becomes
  // 0.
  return static_cast<std::uint32_t>(id_field(m, name).value_or(0) & 0xffffffffu);
}

// Any JSON number as a 64-bit float, else nothing.
std::optional<double> number_field(const json& m, const char* name) {
  // Unlike id_field this takes integers and fractions alike, so 300 and 300.5 are both read, and
  // negative numbers pass too.
  auto it = m.find(name);
  if (it == m.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Only the JSON literal true counts; a missing field, 1 or "true" reads as false.
bool bool_field(const json& m, const char* name) {
  auto it = m.find(name);
  return it != m.end() && it->is_boolean() && it->get<bool>();
}

// The JSON library keeps strings as UTF-8, so the bytes are taken as they are. A missing field
// gives no bytes and does not drop the message.
base::Bytes utf8_bytes(const json& m, const char* name) { return base::Bytes::copy_from(text_field(m, name)); }

using Decoded = std::optional<PageMessage>;  // nothing: a needed field is bad

// The alternative is chosen by position: index 0 holds panel messages and index 1 terminal
// messages, so both helpers depend on the order in PageMessage.
Decoded panel(PanelMessage m) { return PageMessage(std::in_place_index<0>, std::move(m)); }
Decoded command(controller::ControllerCommand c) { return panel(PanelMessage(std::move(c))); }
Decoded terminal(TerminalMessage m) { return PageMessage(std::in_place_index<1>, std::move(m)); }
Decoded terminal_input(controller::TerminalInput i) { return terminal(TerminalMessage(std::move(i))); }

// Shared by adding and removing a forward, which differ only in the command they build. A missing
// or rejected rule drops the message, while a missing machine passes as "".
template <typename Command>
Decoded forward_command(const json& m) {
  auto it = m.find("rule");
  if (it == m.end()) return std::nullopt;
  auto rule = read_forward_rule(*it);
  if (!rule) return std::nullopt;
  return command(Command{text_field(m, "machine"), std::move(*rule)});
}

// Both transfer messages carry the same fields; `dismiss` is false for "cancel-transfer" and true
// for "dismiss-transfer".
Decoded transfer(const json& m, bool dismiss) {
  return panel(panel_message::Transfer{text_field(m, "machine"), text_field(m, "generation"),
                                       text_field(m, "transfer"), dismiss});
}

// The decoder is a plain function pointer, so a lambda in the tables must capture nothing. That
// also lets the tables be constants made at compile time.
struct Entry {
  std::string_view type;
  Decoded (*decode)(const json&);
};

// Sorted by type for the lookup.
constexpr auto kPanelTypes = std::to_array<Entry>({
    {"activate-terminal",
     [](const json& m) -> Decoded {
       // Decoders that can fail spell out their return type, because std::nullopt and the helper's
       // result are different types and the compiler could not deduce one. An id is required here,
       // since a default of 0 could name a real terminal.
       auto id = id_field(m, "terminal");
       if (!id) return std::nullopt;
       return panel(panel_message::ActivateTerminal{*id});
     }},
    {"activate-window",
     [](const json& m) -> Decoded {
       // Only the window's id is required; a missing machine goes on as "" for the receiver to
       // deal with.
       auto window = id_field(m, "window");
       if (!window) return std::nullopt;
       return panel(panel_message::ActivateWindow{text_field(m, "machine"), *window});
     }},
    {"add-forward", [](const json& m) { return forward_command<cmd::AddForward>(m); }},
    {"add-machine", [](const json&) { return command(cmd::AddMachine{}); }},
    {"approve", [](const json& m) { return command(cmd::Approve{text_field(m, "id")}); }},
    {"cancel-sign-in", [](const json&) { return command(cmd::CancelSignIn{}); }},
    {"cancel-transfer", [](const json& m) { return transfer(m, false); }},
    {"check-update", [](const json&) { return command(cmd::CheckUpdate{}); }},
    {"choose-project", [](const json& m) { return command(cmd::ChooseProject{text_field(m, "id")}); }},
    {"connect", [](const json& m) { return command(cmd::Connect{text_field(m, "machine")}); }},
    {"copy", [](const json& m) { return panel(panel_message::Copy{text_field(m, "text")}); }},
    {"deny", [](const json& m) { return command(cmd::Deny{text_field(m, "id")}); }},
    {"disconnect", [](const json& m) { return command(cmd::Disconnect{text_field(m, "machine")}); }},
    {"dismiss", [](const json& m) { return command(cmd::Dismiss{text_field(m, "id")}); }},
    {"dismiss-transfer", [](const json& m) { return transfer(m, true); }},
    {"download-update", [](const json&) { return command(cmd::DownloadUpdate{}); }},
    {"end-session", [](const json& m) { return command(cmd::EndSession{text_field(m, "machine")}); }},
    {"expired", [](const json& m) { return command(cmd::Expired{text_field(m, "id")}); }},
    {"hide", [](const json&) { return panel(panel_message::Hide{}); }},
    {"launch",
     [](const json& m) {
       return command(cmd::Launch{text_field(m, "machine"), text_field(m, "application")});
     }},
    {"more-projects", [](const json&) { return command(cmd::MoreProjects{}); }},
    {"open-console", [](const json&) { return command(cmd::OpenConsole{}); }},
    {"open-diagnostics", [](const json&) { return command(cmd::OpenDiagnostics{}); }},
    {"open-machine", [](const json& m) { return command(cmd::OpenMachine{text_field(m, "machine")}); }},
    {"open-projects", [](const json&) { return command(cmd::OpenProjects{}); }},
    {"open-terminal", [](const json& m) { return command(cmd::OpenTerminal{text_field(m, "machine")}); }},
    {"quit", [](const json&) { return panel(panel_message::Quit{}); }},
    {"ready", [](const json&) { return panel(panel_message::Ready{}); }},
    {"recheck", [](const json&) { return command(cmd::RecheckAccount{}); }},
    {"refresh-machines", [](const json&) { return command(cmd::RefreshMachines{}); }},
    {"remove-forward", [](const json& m) { return forward_command<cmd::RemoveForward>(m); }},
    {"search-projects", [](const json& m) { return command(cmd::SearchProjects{text_field(m, "keyword")}); }},
    {"set-ssh-agent",
     [](const json& m) { return command(cmd::SetSshAgent{text_field(m, "machine"), bool_field(m, "enabled")}); }},
    {"sign-in", [](const json&) { return command(cmd::SignIn{}); }},
    {"sign-out", [](const json&) { return command(cmd::SignOut{}); }},
    {"size",
     [](const json& m) -> Decoded {
       // The height is passed on as sent, with no range check here, so zero and negative values
       // reach the receiver.
       auto height = number_field(m, "height");
       if (!height) return std::nullopt;
       return panel(panel_message::Size{*height});
     }},
});

// "copy" and "ready" stand in both tables but give different messages, so the sender's role
// decides which is meant. "applied" without a usable count is kept as 0 bytes, not dropped.
constexpr auto kTerminalTypes = std::to_array<Entry>({
    {"answer", [](const json& m) { return terminal_input(input::Answer{utf8_bytes(m, "data")}); }},
    {"applied", [](const json& m) { return terminal_input(input::Applied{id_field(m, "bytes").value_or(0)}); }},
    {"binary",
     [](const json& m) -> Decoded {
       // "binary" and "input" end in the same Input message. Base64 can carry bytes that are not
       // valid UTF-8, which a JSON string cannot; text that does not decode drops the whole
       // message and no part of it reaches the terminal.
       auto bytes = base::decode_base64(text_field(m, "data"));
       if (!bytes) return std::nullopt;
       return terminal_input(input::Input{std::move(*bytes)});
     }},
    {"close", [](const json&) { return terminal(terminal_message::Close{}); }},
    {"copy",
     [](const json& m) { return terminal(terminal_message::Copy{text_field(m, "text"), bool_field(m, "more")}); }},
    {"input", [](const json& m) { return terminal_input(input::Input{utf8_bytes(m, "data")}); }},
    {"new-terminal", [](const json&) { return terminal(terminal_message::NewTerminal{}); }},
    {"paste", [](const json&) { return terminal(terminal_message::Paste{}); }},
    {"ready", [](const json&) { return terminal(terminal_message::Ready{}); }},
    {"resize",
     [](const json& m) {
       // Each size falls back to 0 by itself: 80 columns and 24 rows without a width or height
       // still make a Resize, with 0 for the two missing values.
       return terminal_input(input::Resize{size_field(m, "columns"), size_field(m, "rows"),
                                           size_field(m, "width"), size_field(m, "height")});
     }},
    {"title", [](const json& m) { return terminal(terminal_message::Title{text_field(m, "title")}); }},
});

// The comparison is strict, so a type listed twice fails as well as one out of order.
template <std::size_t N>
constexpr bool sorted(const std::array<Entry, N>& table) {
  for (std::size_t i = 1; i < N; ++i) {
    if (!(table[i - 1].type < table[i].type)) return false;
  }
  return true;
}
// The binary search below could miss an entry that is out of place, so a wrong order stops the
// build. A prefix comes first: "dismiss" before "dismiss-transfer".
static_assert(sorted(kPanelTypes) && sorted(kTerminalTypes));

template <std::size_t N>
const Entry* find_type(const std::array<Entry, N>& table, std::string_view type) {
  // Finds the first entry not less than `type`, which need not be equal to it: "open" lands on
  // "open-console". The comparison after it turns such a near miss into a null pointer.
  auto it = std::lower_bound(table.begin(), table.end(), type,
                             [](const Entry& e, std::string_view t) { return e.type < t; });
  return it != table.end() && it->type == type ? &*it : nullptr;
}

}  // namespace

std::string_view drop_reason_name(DropReason r) {
  switch (r) {
    case DropReason::too_large: return "too large";
    case DropReason::unreadable: return "unreadable";
    case DropReason::unknown_sender: return "unknown sender";
    case DropReason::unknown_type: return "unknown type";
    case DropReason::bad_field: return "bad field";
  }
  // Reached when the value matches no case, which an enum allows, so the function returns a name
  // either way.
  return "unknown";
}

std::string_view page_role_name(PageRole r) {
  switch (r) {
    case PageRole::panel: return "Panel";
    case PageRole::island: return "Island";
    case PageRole::terminal: return "Terminal";
    case PageRole::unknown: return "unknown";
  }
  return "unknown";
}

base::Result<PageMessage, DroppedMessage> decode_page_message(std::string_view text, PageRole sender) {
  // These drops carry an empty type, because the text failed before a type could be read from it.
  const auto unreadable = [] { return base::make_unexpected(DroppedMessage{DropReason::unreadable, {}}); };
  if (text.size() > platform::webview::kMaxPageMessage)
    return base::make_unexpected(DroppedMessage{DropReason::too_large, {}});
  // Read strictly, as the saved state is: a raw NUL byte or a member named
  // twice (in a forwarding rule too) makes the whole message unreadable.
  auto body = parse_strict_json(text);
  // Arrays, plain strings and numbers are valid JSON but have no members, so they are refused
  // before the lookup of "type".
  if (!body || !body->is_object()) return unreadable();
  auto type_member = body->find("type");
  if (type_member == body->end() || !type_member->is_string()) return unreadable();
  std::string type = type_member->get<std::string>();
  // Checked only after the type has been read, so that the dropped message can name it. The role
  // must not reach the table choice below, which would treat it like a panel.
  if (sender == PageRole::unknown) {
    return base::make_unexpected(DroppedMessage{DropReason::unknown_sender, std::move(type)});
  }
  // The panel and the island share one table, so the same text gives the same result for both.
  const Entry* entry =
      sender == PageRole::terminal ? find_type(kTerminalTypes, type) : find_type(kPanelTypes, type);
  if (!entry) return base::make_unexpected(DroppedMessage{DropReason::unknown_type, std::move(type)});
  auto decoded = entry->decode(*body);
  // The decoder says only that a field was bad, not which one; the type is what is left to tell
  // the cases apart in the log.
  if (!decoded) return base::make_unexpected(DroppedMessage{DropReason::bad_field, std::move(type)});
  return std::move(*decoded);
}

// Each pair of page and reason has its own counter, indexed by the enum values. A new enumerator
// in either enum therefore needs room in `counts_`.
void DropLog::note(PageRole sender, const DroppedMessage& dropped) {
  auto& n = counts_[static_cast<int>(sender)][static_cast<int>(dropped.reason)];
  // Only the first drop of a pair goes on to the log. A second unknown type from the panel is
  // counted and not logged, even when it names a different type, so a page that repeats itself
  // cannot fill the log.
  if (n++ != 0) return;
  // The type is the page's text: logged only when short.
  constexpr std::size_t kMaxTypeInLog = 64;
  // A type of 64 bytes is logged whole and one of 65 as "", never cut, so no UTF-8 character is
  // split. The view points into `dropped`, which outlives the log call.
  std::string_view type = dropped.type.size() <= kMaxTypeInLog ? std::string_view(dropped.type) : "";
  base::log::info(kTarget, "a page message was dropped",
                  {{"page", page_role_name(sender)}, {"reason", drop_reason_name(dropped.reason)}, {"type", type}});
}

// Gives the full number of drops for the pair, including those that note did not log.
std::uint64_t DropLog::count(PageRole sender, DropReason reason) const {
  return counts_[static_cast<int>(sender)][static_cast<int>(reason)];
}

}  // namespace app::loop
