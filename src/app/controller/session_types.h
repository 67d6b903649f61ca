#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/user_error.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/seamless/events/seamless_events.h"
#include "marquen/norla/portforward/v1/portforward.pb.h"
#include "marquen/norla/virtualdesktop/application/v1/application.pb.h"
#include "marquen/norla/virtualdesktop/notification/v1/notification.pb.h"
#include "virtualdesktop/rpc/status.h"

// What the controller exchanges with the sessions it starts: a desktop
// connection's reports and host events, a terminal's events and input, and
// the forwarding settings and reports of either kind of session.
namespace app::controller {

namespace pf = ::marquen::norla::portforward::v1;
namespace apps = ::marquen::norla::virtualdesktop::application::v1;
namespace notes = ::marquen::norla::virtualdesktop::notification::v1;

// The shared canvases of one desktop connection, made empty for it and
// owned by the seamless session and the window host.
using SharedCanvases = desktop::session::SharedCanvasMap;

// A seamless session's event for the event loop (windows, trays, clipboard,
// transfers); the controller only passes it on.
using SeamlessEvent = desktop::session::SeamlessEvent;
using EventLoopCallback = std::function<void(std::shared_ptr<SeamlessEvent>)>;

// The values of a desktop connection's host-event queue: the window host,
// the event loop and the controller all send the seamless session's own
// kinds on it.
using HostEvent = desktop::session::HostEvent;
namespace host_event = desktop::session::host_event;

// One session of a machine: its desktop connection or one of its terminals.
struct SessionRef {
  enum class Kind { desktop, terminal };
  Kind kind = Kind::desktop;
  std::uint64_t terminal_id = 0;  // Kind::terminal

  static SessionRef desktop() { return {}; }
  static SessionRef terminal(std::uint64_t id) { return {Kind::terminal, id}; }
  friend bool operator==(const SessionRef&, const SessionRef&) = default;
  friend auto operator<=>(const SessionRef&, const SessionRef&) = default;
};

// What a session is told about its machine's forwarding settings.
struct SshAgentSetting {
  bool enabled = false;
};
struct ForwardsSetting {
  std::vector<pf::ForwardSpec> forwards;
};
using SettingsUpdate = std::variant<SshAgentSetting, ForwardsSetting>;

// The SSH-agent state a session reports; `gone` withdraws its report.
struct SessionAgentState {
  enum class Kind { standby = 0, in_use = 1, failed = 2, not_allowed = 3, gone = 4 };
  Kind kind = Kind::standby;
  std::string reason;  // Kind::failed
  friend bool operator==(const SessionAgentState&, const SessionAgentState&) = default;
};

// How a session's forwards and SSH agent are doing.
namespace forwarding_report {
struct ForwardChanged {
  pf::Forward forward;
};
struct NotMade {
  pf::ForwardSpec spec;
  virtualdesktop::rpc::RpcError status;
};
struct NotPermitted {};
struct Agent {
  SessionAgentState state;
};
}  // namespace forwarding_report
using ForwardingReport = std::variant<forwarding_report::ForwardChanged, forwarding_report::NotMade,
                                      forwarding_report::NotPermitted, forwarding_report::Agent>;

// A privilege prompt raised inside a session, with the texts the island
// shows; the session reads them from the agent's request.
struct PromptRaised {
  std::string request_id;
  // Clear when this participant may not decide the request: the prompt is
  // not shown.
  bool approve_allowed = false;
  bool keyring = false;  // a keyring access: only the user name is shown
  std::string command_line;
  std::string pam_service;
  std::string remote_host;
  std::string tty;
  std::string username;
  std::int64_t created_ms = 0;                // 0: not given
  std::optional<std::int64_t> expires_ms;     // absent: not given
};
// The session withdrew a prompt (it was decided or ended on the machine).
struct PromptClosed {
  std::string request_id;
};
using SessionPrompt = std::variant<PromptRaised, PromptClosed>;

struct LaunchSucceeded {};
struct LaunchUnsupported {};
struct LaunchResult {
  std::string application_id;
  std::variant<LaunchSucceeded, LaunchUnsupported, virtualdesktop::rpc::RpcError> result;
};

// The seamless session's events that a desktop connection routes to the
// controller; every other kind goes to the event loop directly.
namespace session_report {
struct ApplicationList {
  std::vector<apps::Application> applications;  // in the session's order
};
struct NotificationPosted {
  std::unique_ptr<notes::Notification> notification;
};
struct NotificationWithdrawn {
  std::uint64_t id = 0;
};
// The path to the machine was lost (false) or carries the session again.
struct Reachability {
  bool reachable = true;
};
}  // namespace session_report
using SessionReport =
    std::variant<session_report::ApplicationList, session_report::NotificationPosted,
                 session_report::NotificationWithdrawn, SessionPrompt, LaunchResult, ForwardingReport,
                 session_report::Reachability>;

// What a desktop connection task reports, in order: `Connecting` first and
// exactly one `Failed` or `Ended` last.
namespace connection_event {
struct Connecting {};
struct Connected {
  std::string session_id;
  base::Sender<HostEvent> host_events;  // the joined session's own queue
};
struct Retrying {};
struct Failed {
  UserError error;
};
struct Ended {};
struct Session {
  std::unique_ptr<SessionReport> report;
};
}  // namespace connection_event
using ConnectionEvent =
    std::variant<connection_event::Connecting, connection_event::Connected, connection_event::Retrying,
                 connection_event::Failed, connection_event::Ended, connection_event::Session>;

// The random version-4 UUID that names one run of a machine's desktop
// connection; values of an earlier run carry another key and are ignored.
using SessionKey = std::array<std::uint8_t, 16>;

// What a terminal task reports. Display kinds go to the terminal page only,
// status kinds to the page and the controller, the rest to the controller.
namespace terminal_event {
struct Grid {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
};
// The output that follows continues the stream; its first `replay` bytes
// repeat output from before the attach, whose queries were answered then.
struct Attached {
  std::uint64_t replay = 0;
  std::optional<Grid> size;
  bool reset = false;  // the page clears its terminal first
};
struct Output {
  base::Bytes bytes;
};
struct Resized {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
};
struct Connecting {};
struct Connected {
  std::string text;
};
struct Interrupted {};
struct Failed {
  UserError error;
};
struct Exited {
  std::string text;
  bool success = false;
};
struct Closed {};
struct Prompt {
  SessionPrompt prompt;
};
struct Forwarding {
  ForwardingReport report;
};
}  // namespace terminal_event
using TerminalEvent =
    std::variant<terminal_event::Attached, terminal_event::Output, terminal_event::Resized,
                 terminal_event::Connecting, terminal_event::Connected, terminal_event::Interrupted,
                 terminal_event::Failed, terminal_event::Exited, terminal_event::Closed,
                 terminal_event::Prompt, terminal_event::Forwarding>;

bool is_display_event(const TerminalEvent& e);
bool is_status_event(const TerminalEvent& e);

// The values of a terminal task's input queue.
namespace terminal_input {
struct Input {
  base::Bytes bytes;
};
struct Answer {
  base::Bytes bytes;
};
struct Resize {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
struct Applied {
  std::uint64_t bytes = 0;
};
struct Settings {
  SettingsUpdate update;
};
struct Close {};
struct PrivilegeDecision {
  std::string request_id;
  std::string reason;
  bool approve = false;
};
}  // namespace terminal_input
using TerminalInput =
    std::variant<terminal_input::Input, terminal_input::Answer, terminal_input::Resize,
                 terminal_input::Applied, terminal_input::Settings, terminal_input::Close,
                 terminal_input::PrivilegeDecision>;

}  // namespace app::controller
