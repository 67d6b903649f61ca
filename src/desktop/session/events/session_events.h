#pragma once

// What the forwarding, SSH-agent and terminal parts of a session hand to the
// session's owner (the seamless session or a terminal connection), and the
// forwarding settings the owner hands in.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "marquen/norla/portforward/v1/portforward.pb.h"
#include "marquen/norla/terminal/v1/terminal.pb.h"
#include "norla/proto/privilege/privilege_prompt.h"
#include "virtualdesktop/rpc/status.h"

namespace desktop::session {

namespace pfv1 = ::marquen::norla::portforward::v1;
namespace termv1 = ::marquen::norla::terminal::v1;

// A forward the session could not create.
struct ForwardFailure {
  virtualdesktop::rpc::RpcError error;
  pfv1::ForwardSpec spec;
  friend bool operator==(const ForwardFailure&, const ForwardFailure&) = default;
};

namespace ssh_agent_event {
struct Waiting {
  friend bool operator==(Waiting, Waiting) { return true; }
};
struct Ready {
  std::string auth_sock_path;  // the socket programs on the machine use
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
  std::string message;  // the report's error message; empty without one
  friend bool operator==(const Failed&, const Failed&) = default;
};
// Switched on, but the session offers no SSH-agent channels.
struct NotOffered {
  friend bool operator==(NotOffered, NotOffered) { return true; }
};
// A running forwarding was switched off.
struct Stopped {
  friend bool operator==(Stopped, Stopped) { return true; }
};
}  // namespace ssh_agent_event
using SshAgentEvent = std::variant<ssh_agent_event::Waiting, ssh_agent_event::Ready, ssh_agent_event::Failed,
                                   ssh_agent_event::NotOffered, ssh_agent_event::Stopped>;

namespace session_event {
// A forward as the machine reported it on the control channel, unchanged.
struct ForwardUpdated {
  pfv1::Forward forward;
  friend bool operator==(const ForwardUpdated&, const ForwardUpdated&) = default;
};
struct ForwardFailed {
  ForwardFailure failure;
  friend bool operator==(const ForwardFailed&, const ForwardFailed&) = default;
};
// Forwards were asked for, but the session runs no port forwarding.
struct ForwardsUnavailable {
  friend bool operator==(ForwardsUnavailable, ForwardsUnavailable) { return true; }
};
struct SshAgent {
  SshAgentEvent event;
  friend bool operator==(const SshAgent&, const SshAgent&) = default;
};
struct TerminalGrid {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const TerminalGrid&, const TerminalGrid&) = default;
};
struct TerminalAttached {
  std::uint64_t offset = 0;
  // How many of the following output bytes repeat output from before the attach.
  std::uint64_t replay = 0;
  std::optional<TerminalGrid> size;
  bool reset = false;  // the page clears its terminal first
  friend bool operator==(const TerminalAttached&, const TerminalAttached&) = default;
};
struct TerminalOutput {
  base::Bytes data;
  friend bool operator==(const TerminalOutput&, const TerminalOutput&) = default;
};
struct TerminalResized {
  std::uint32_t columns = 0;
  std::uint32_t rows = 0;
  friend bool operator==(const TerminalResized&, const TerminalResized&) = default;
};
// The terminal's exit as the machine reported it: an exit code or a signal,
// and whether it dumped core.
struct TerminalExited {
  termv1::TerminalExit exit;
};
// A privilege prompt of the terminal's session to show, or a request that closed.
struct PrivilegePrompt {
  norla::proto::privilege::PromptReceived prompt;
  bool approve_allowed = false;
};
struct Privilege {
  std::variant<PrivilegePrompt, norla::proto::privilege::RequestClosed> change;
};
}  // namespace session_event

using SessionEvent =
    std::variant<session_event::ForwardUpdated, session_event::ForwardFailed, session_event::ForwardsUnavailable,
                 session_event::SshAgent, session_event::TerminalAttached, session_event::TerminalOutput,
                 session_event::TerminalResized, session_event::TerminalExited, session_event::Privilege>;

// The session's event callback: shared by every task of the session that
// reports something and called from any runtime thread, so what it wraps
// must be safe to call concurrently.
using SessionEventCallback = std::shared_ptr<const std::function<void(SessionEvent)>>;

namespace forwarding_setting {
struct SshAgent {
  bool enabled = false;
  friend bool operator==(const SshAgent&, const SshAgent&) = default;
};
// The complete list of wanted forwards.
struct Forwards {
  std::vector<pfv1::ForwardSpec> specs;
  friend bool operator==(const Forwards&, const Forwards&) = default;
};
}  // namespace forwarding_setting
// One change of a machine's forwarding settings, handed to its sessions.
using ForwardingSetting = std::variant<forwarding_setting::SshAgent, forwarding_setting::Forwards>;

}  // namespace desktop::session
