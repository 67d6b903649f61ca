#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app/controller/commands.h"
#include "app/controller/session_types.h"
#include "base/result.h"

// The messages the pages post, read into typed values. A page is outside
// input: every field is checked for its JSON type and range before use; a
// missing or mistyped optional field reads as "", 0 or false, and one that
// the message cannot do without drops the message.
namespace app::loop {

// Which page posted a message, found by its window.
enum class PageRole { panel, island, terminal, unknown };

// What the panel and the island ask for besides controller commands.
namespace panel_message {
struct Ready {};
struct Size {
  double height = 0;
};
struct Hide {};
struct Copy {
  std::string text;
};
// `Quit` to the controller, then the end of the event loop.
struct Quit {};
struct ActivateWindow {
  std::string machine_id;
  std::uint64_t window = 0;
};
struct ActivateTerminal {
  std::uint64_t terminal_id = 0;
};
// "cancel-transfer" (dismiss clear) and "dismiss-transfer" (set).
struct Transfer {
  std::string machine_id;
  std::string generation;
  std::string transfer;
  bool dismiss = false;
};
}  // namespace panel_message
using PanelMessage =
    std::variant<panel_message::Ready, panel_message::Size, panel_message::Hide, panel_message::Copy,
                 panel_message::Quit, panel_message::ActivateWindow, panel_message::ActivateTerminal,
                 panel_message::Transfer, controller::ControllerCommand>;

// What a terminal page asks for besides input to its terminal.
namespace terminal_message {
struct Ready {};
struct Title {
  std::string title;
};
// A copied selection, in pieces: every piece but the last says "more".
struct Copy {
  std::string text;
  bool more = false;
};
struct Paste {};
struct Close {};
struct NewTerminal {};
}  // namespace terminal_message
// Input, Answer, Resize and Applied go on the terminal's input queue as they are.
using TerminalMessage =
    std::variant<terminal_message::Ready, controller::TerminalInput, terminal_message::Title,
                 terminal_message::Copy, terminal_message::Paste, terminal_message::Close,
                 terminal_message::NewTerminal>;

using PageMessage = std::variant<PanelMessage, TerminalMessage>;

// Why a message does nothing.
enum class DropReason {
  too_large,       // past the bound of one message
  unreadable,      // not a JSON object, or without a text "type"
  unknown_sender,  // no page of ours posted it
  unknown_type,    // not in the sender's vocabulary (matched byte for byte)
  bad_field,       // a field the message cannot do without is missing or wrong
};
std::string_view drop_reason_name(DropReason r);
std::string_view page_role_name(PageRole r);

struct DroppedMessage {
  DropReason reason;
  std::string type;  // the message's "type" when it had one
};

// Reads one posted message (at most 64 KiB) from a page of the given role.
base::Result<PageMessage, DroppedMessage> decode_page_message(std::string_view text, PageRole sender);

// Logs a dropped message once per sending role and reason, so that a page
// flooding bad messages costs one line; the counts stay for diagnostics.
class DropLog {
 public:
  void note(PageRole sender, const DroppedMessage& dropped);
  std::uint64_t count(PageRole sender, DropReason reason) const;

 private:
  static constexpr int kRoles = 4;
  static constexpr int kReasons = 5;
  std::uint64_t counts_[kRoles][kReasons] = {};
};

}  // namespace app::loop
