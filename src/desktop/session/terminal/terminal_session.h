#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "desktop/session/events/session_events.h"
#include "desktop/session/handshake/session_handshake.h"
#include "desktop/session/participant/participant.h"
#include "desktop/session/sshagent/session_forwarding.h"
#include "marquen/norla/terminal/v1/terminal.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// While this many output bytes wait for the page's acknowledgement the
// terminal channel is not read, so the machine's terminal waits for the page.
inline constexpr std::uint64_t kTerminalBacklogLimit = 1024 * 1024;

// What the terminal's page and its connection task hand to the loop.
namespace terminal_command {
struct Input {
  base::Bytes data;
};
struct Answers {
  base::Bytes data;
};
struct Resize {
  termv1::TerminalSize size;
};
struct Applied {
  std::uint64_t bytes = 0;
};
struct PrivilegeDecision {
  std::string request_id;
  std::string reason;
  bool approve = false;
};
struct Forwarding {
  ForwardingSetting setting;
};
}  // namespace terminal_command
using TerminalCommand =
    std::variant<terminal_command::Input, terminal_command::Answers, terminal_command::Resize,
                 terminal_command::Applied, terminal_command::PrivilegeDecision, terminal_command::Forwarding>;

// Why a running terminal ended.
namespace terminal_end {
struct Closed {  // the command queue ended; the close went out and the participant left
  friend bool operator==(Closed, Closed) { return true; }
};
struct Finished {  // the remote process exited, or the session closed for good
  friend bool operator==(Finished, Finished) { return true; }
};
struct Lost {
  std::string text;
  friend bool operator==(const Lost&, const Lost&) = default;
};
}  // namespace terminal_end
using TerminalEnd = std::variant<terminal_end::Closed, terminal_end::Finished, terminal_end::Lost>;

namespace terminal_outcome {
struct Ended {
  TerminalEnd end;
};
struct NoTerminal {};
struct Refused {  // the machine answered the terminal with an error status
  std::int32_t code = 0;
  std::string message;
};
struct HandshakeFailed {
  HandshakeError error;
};
struct OpenFailed {  // the privilege or the terminal channel did not open
  virtualdesktop::transport::TransportError error;
};
struct AttachFailed {
  virtualdesktop::transport::ChannelError error;
};
}  // namespace terminal_outcome
using TerminalOutcome =
    std::variant<terminal_outcome::Ended, terminal_outcome::NoTerminal, terminal_outcome::Refused,
                 terminal_outcome::HandshakeFailed, terminal_outcome::OpenFailed, terminal_outcome::AttachFailed>;

// What one frame of the terminal channel means for the terminal's loop: an
// event for the page, the end of the terminal, or the machine's refusal.
struct TerminalRead {
  std::optional<SessionEvent> event;
  std::optional<TerminalEnd> end;
  std::optional<terminal_outcome::Refused> refused;
};
// Reads one received frame (or the channel's end or failure), moving the
// output offset and the unacknowledged backlog by the output it carries.
TerminalRead read_terminal_frame(virtualdesktop::transport::Received received, std::uint64_t& output_offset,
                                 std::uint64_t& backlog);

// What one run of a terminal needs. The participant, the output offset and
// the command queue stay the caller's: the offset (output bytes of this
// terminal received so far, 0 for a new one) is kept across joins so that
// the next attach continues where this one stopped.
struct TerminalSessionInputs {
  Participant& participant;
  std::uint64_t& output_offset;
  SessionEventCallback events;
  base::Receiver<TerminalCommand>& commands;
  // How the participant leaves after a close of the page; leave_participant
  // in the program.
  std::function<base::Task<void>(Participant)> leave;
  // The session's port forwarding, when the program has one.
  std::shared_ptr<const SessionPortForwardService> port_service;
  // Where the SSH agent's bridge finds this computer's agent; null: this
  // process's environment.
  std::shared_ptr<const norla::proto::sshagent::Environment> env;
};

// Joins the machine's terminal for one page: the session handshake, the
// terminal and privilege channels, an attach at `output_offset`, then one
// loop carrying output to the page and its input, size and acknowledgements
// to the machine, with the session's keep-alive, privilege prompts and
// forwarding, until something ends it. Only the Closed end leaves the
// participant.
base::Task<TerminalOutcome> run_terminal_session(TerminalSessionInputs inputs);

}  // namespace desktop::session
