#include "desktop/session/terminal/terminal_session.h"

#include <boost/asio/this_coro.hpp>

#include <limits>
#include <optional>
#include <utility>

#include "base/race.h"
#include "base/task.h"
#include "base/watch.h"
#include "desktop/session/privilege/privilege_decisions.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"
#include "norla/proto/privilege/privilege_prompt.h"
#include "norla/proto/terminal/terminal_stream.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace pv1 = ::marquen::norla::privilege::v1;
namespace priv = norla::proto::privilege;
namespace term = norla::proto::terminal;

namespace {

constexpr std::string_view kTerminalType = "marquen.norla.terminal.v1";
constexpr std::string_view kPrivilegeType = "marquen.norla.privilege.v1";
constexpr std::string_view kSessionMessageName = "marquen_norla::proto::marquen::norla::session::v1::ServerMessage";
constexpr std::string_view kPrivilegeMessageName =
    "marquen_norla::proto::marquen::norla::privilege::v1::ServerMessage";

std::vector<std::string> announced_channel_types() {
  return {"marquen.norla.terminal.v1",
          "marquen.norla.privilege.v1",
          "marquen.norla.sshagent.v1",
          "marquen.norla.sshagent.v1.connection",
          "marquen.norla.portforward.v1",
          "marquen.norla.portforward.v1.PortForwardService",
          "marquen.norla.portforward.v1.tcp",
          "marquen.norla.portforward.v1.udp",
          "marquen.norla.session.v1"};
}

struct PumpFailed {
  std::string text;
};
using PumpItem = std::variant<sv1::ServerMessage, pv1::ServerMessage, PumpFailed>;

// Reads one channel into the loop's queue until the channel or the queue
// ends; a failure other than the channel's close is handed on once.
template <typename M>
base::Task<void> pump_channel_messages(transport::ChannelReceiver channel, base::Sender<PumpItem> queue,
                                       std::string_view type_name) {
  for (;;) {
    auto message = co_await transport::receive_decoded<M>(channel);
    if (!message) {
      if (message.error().kind != transport::ChannelError::Kind::closed) {
        queue.send_now(PumpFailed{std::string(type_name) + " channel: " + message.error().text()});
      }
      co_return;
    }
    if (!*message) co_return;
    if (!queue.send_now(PumpItem(std::move(**message)))) co_return;
  }
}

// A source of the loop that is switched off for this round.
base::Task<void> never() {
  auto [keep, wait] = base::unbounded<base::Unit>();
  co_await wait.ready();
}

// A copy waits, so that a losing branch leaves the loop's own receiver unseen.
base::Task<bool> end_state_changed(base::WatchReceiver<EndReason> probe) { co_return co_await probe.changed(); }

constexpr int kTerminalBatch = 16;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

class TerminalLoop {
 public:
  TerminalLoop(TerminalSessionInputs& in, transport::Channel& terminal, transport::ChannelSender session,
               std::optional<transport::Channel>& privilege, base::Receiver<PumpItem>& pumped,
               SessionForwarding& forwarding)
      : in_(in),
        terminal_(terminal),
        session_(std::move(session)),
        privilege_(privilege),
        pumped_(pumped),
        forwarding_(forwarding),
        end_state_(in.participant.end_reason) {}

  base::Task<TerminalOutcome> run() {
    for (;;) {
      if (reason_) co_return terminal_outcome::Ended{std::move(*reason_)};
      const bool read_terminal = backlog_ < kTerminalBacklogLimit;
      auto ready = co_await base::race(base::RaceStart::random, read_terminal ? terminal_.receiver().ready() : never(),
                                       pumps_open_ ? pumped_.ready() : never(),
                                       incoming_open_ ? in_.participant.incoming_channels.ready() : never(),
                                       in_.commands.ready(), end_state_changed(end_state_));
      switch (ready.index()) {
        case 0:
          // A few queued messages per round: each round costs a race of
          // five waits, while the other sources wait at most one batch.
          for (int i = 0; i < kTerminalBatch && !reason_ && backlog_ < kTerminalBacklogLimit; ++i) {
            bool taken = false;
            if (auto refused = on_terminal_message(taken)) co_return std::move(*refused);
            if (!taken) break;
          }
          break;
        case 1:
          co_await on_pumped();
          break;
        case 2:
          on_incoming();
          break;
        case 3:
          co_await on_command();
          break;
        default:
          on_end_state(std::get<4>(ready));
          break;
      }
    }
  }

 private:
  void emit(SessionEvent event) {
    if (in_.events) (*in_.events)(std::move(event));
  }
  void lost(std::string text) { reason_ = terminal_end::Lost{std::move(text)}; }

  std::optional<TerminalOutcome> on_terminal_message(bool& taken) {
    auto received = terminal_.receiver().try_receive_message();
    taken = received.has_value();
    if (!received) return std::nullopt;
    auto read = read_terminal_frame(std::move(*received), in_.output_offset, backlog_);
    if (read.refused) return TerminalOutcome(std::move(*read.refused));
    if (read.event) emit(std::move(*read.event));
    if (read.end) reason_ = std::move(*read.end);
    return std::nullopt;
  }

  base::Task<void> on_pumped() {
    auto item = pumped_.try_recv();
    if (!item) {
      if (item.error() == base::TryRecvError::closed) pumps_open_ = false;
      co_return;
    }
    if (auto* failed = std::get_if<PumpFailed>(&*item)) {
      lost(std::move(failed->text));
    } else if (auto* message = std::get_if<sv1::ServerMessage>(&*item)) {
      auto outcome = co_await handle_session_message(session_, std::move(*message));
      if (outcome.ended) {
        if (outcome.end_text) {
          lost(std::move(*outcome.end_text));
        } else {
          reason_ = terminal_end::Finished{};
        }
      }
    } else {
      on_privilege(std::get<pv1::ServerMessage>(*item));
    }
  }

  void on_privilege(const pv1::ServerMessage& message) {
    auto event = priv::read_server_message(message);
    if (auto* allowed = std::get_if<priv::ApproveAllowed>(&event)) {
      approve_allowed_ = allowed->allowed;
    } else if (auto* prompt = std::get_if<priv::PromptReceived>(&event)) {
      prompts_[prompt->request.request_id] = prompt->request_bytes;
      emit(session_event::Privilege{session_event::PrivilegePrompt{std::move(*prompt), approve_allowed_}});
    } else if (auto* closed = std::get_if<priv::RequestClosed>(&event)) {
      prompts_.erase(closed->request_id);
      emit(session_event::Privilege{std::move(*closed)});
    }
  }

  void on_incoming() {
    auto channel = in_.participant.incoming_channels.try_recv();
    if (!channel) {
      if (channel.error() == base::TryRecvError::closed) incoming_open_ = false;
      return;
    }
    route_forwarding_channel(forwarding_, std::move(*channel));
  }

  base::Task<void> on_command() {
    auto command = in_.commands.try_recv();
    if (!command) {
      if (command.error() == base::TryRecvError::closed) {
        co_await send_session_close(session_);
        if (in_.leave) co_await in_.leave(std::move(in_.participant));
        reason_ = terminal_end::Closed{};
      }
      co_return;
    }
    // Send failures are dropped: a broken channel shows on the terminal's own read.
    if (auto* input = std::get_if<terminal_command::Input>(&*command)) {
      termv1::ClientMessage m;
      m.set_input().data = std::move(input->data);
      (void)co_await transport::send_message(terminal_.sender(), m);
    } else if (auto* answers = std::get_if<terminal_command::Answers>(&*command)) {
      termv1::ClientMessage m;
      m.set_answer().data = std::move(answers->data);
      (void)co_await transport::send_message(terminal_.sender(), m);
    } else if (auto* resize = std::get_if<terminal_command::Resize>(&*command)) {
      const auto& s = resize->size;
      (void)co_await transport::send_message(terminal_.sender(),
                                             term::resize_message(s.columns, s.rows, s.width_px, s.height_px));
    } else if (auto* applied = std::get_if<terminal_command::Applied>(&*command)) {
      backlog_ = applied->bytes >= backlog_ ? 0 : backlog_ - applied->bytes;
    } else if (auto* decision = std::get_if<terminal_command::PrivilegeDecision>(&*command)) {
      const auto& p = in_.participant;
      if (privilege_ && p.signer && p.service_clock) {
        co_await send_privilege_decision(std::move(decision->reason), privilege_->sender(), prompts_, *p.signer,
                                         *p.service_clock, decision->request_id, decision->approve);
      }
    } else {
      update_ssh_agent_channel(forwarding_, std::move(std::get<terminal_command::Forwarding>(*command).setting));
    }
  }

  void on_end_state(bool changed) {
    if (!changed) {
      lost("the participant ended");
      return;
    }
    const EndReason end = end_state_.get();
    if (!end) return;
    if (end->text) {
      lost(*end->text);
    } else {
      reason_ = terminal_end::Finished{};
    }
  }

  TerminalSessionInputs& in_;
  transport::Channel& terminal_;
  transport::ChannelSender session_;
  std::optional<transport::Channel>& privilege_;
  base::Receiver<PumpItem>& pumped_;
  SessionForwarding& forwarding_;
  base::WatchReceiver<EndReason> end_state_;
  std::optional<TerminalEnd> reason_;
  std::uint64_t backlog_ = 0;
  bool pumps_open_ = true;
  bool incoming_open_ = true;
  bool approve_allowed_ = false;
  PromptTable prompts_;
};

}  // namespace

TerminalRead read_terminal_frame(transport::Received received, std::uint64_t& output_offset, std::uint64_t& backlog) {
  TerminalRead out;
  auto decoded = transport::decode_received<termv1::ServerMessage>(std::move(received));
  if (!decoded) {
    out.end = terminal_end::Lost{decoded.error().kind == transport::ChannelError::Kind::closed
                                     ? std::string("the terminal channel closed")
                                     : "the terminal channel failed: " + decoded.error().text()};
    return out;
  }
  if (!*decoded) {
    out.end = terminal_end::Lost{"the terminal channel closed"};
    return out;
  }
  auto& message = **decoded;
  if (auto* attached = message.terminal_attached()) {
    output_offset = attached->offset;
    session_event::TerminalAttached event{attached->offset, term::replay_length(*attached), std::nullopt,
                                          attached->reset};
    if (attached->size) event.size = session_event::TerminalGrid{attached->size->columns, attached->size->rows};
    out.event = std::move(event);
  } else if (auto* output = message.terminal_output()) {
    const std::uint64_t n = output->data.size();
    output_offset = saturating_add(output_offset, n);
    backlog = saturating_add(backlog, n);
    out.event = session_event::TerminalOutput{std::move(output->data)};
  } else if (auto* size = message.terminal_size()) {
    out.event = session_event::TerminalResized{size->columns, size->rows};
  } else if (auto* exit = message.terminal_exit()) {
    out.event = session_event::TerminalExited{std::move(*exit)};
    out.end = terminal_end::Finished{};
  } else if (auto* status = message.error()) {
    out.refused = terminal_outcome::Refused{status->code, std::move(status->message)};
  }
  return out;
}

base::Task<TerminalOutcome> run_terminal_session(TerminalSessionInputs in) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto connection = in.participant.connection;
  auto handshake = co_await run_session_handshake(connection, announced_channel_types());
  if (!handshake) co_return terminal_outcome::HandshakeFailed{std::move(handshake.error())};
  const auto& offered = handshake->channel_types;
  if (handshake->read_only || !offered.count(std::string(kTerminalType))) co_return terminal_outcome::NoTerminal{};

  auto [pump_tx, pump_rx] = base::unbounded<PumpItem>();
  const transport::ChannelSender session = handshake->channel.sender();
  // Dropped with this frame, whatever the outcome: the pumps end with it.
  std::vector<base::JoinHandle<void>> pumps;
  pumps.push_back(base::spawn(executor, pump_channel_messages<sv1::ServerMessage>(
                                            handshake->channel.take_receiver(), pump_tx, kSessionMessageName)));

  std::optional<transport::Channel> privilege;
  if (offered.count(std::string(kPrivilegeType))) {
    auto opened = connection->open_channel(kPrivilegeType);
    if (!opened) co_return terminal_outcome::OpenFailed{std::move(opened.error())};
    privilege = std::move(*opened);
    pumps.push_back(base::spawn(executor, pump_channel_messages<pv1::ServerMessage>(privilege->take_receiver(),
                                                                                    pump_tx, kPrivilegeMessageName)));
  }
  pump_tx = {};

  auto opened = connection->open_channel(kTerminalType);
  if (!opened) co_return terminal_outcome::OpenFailed{std::move(opened.error())};
  transport::Channel terminal = std::move(*opened);
  auto attached = co_await transport::send_message(terminal.sender(), term::attach_message(in.output_offset));
  if (!attached) co_return terminal_outcome::AttachFailed{std::move(attached.error())};

  SessionForwarding forwarding =
      start_port_forwarding(executor, connection, offered, in.events, in.port_service, in.env);
  TerminalLoop loop(in, terminal, session, privilege, pump_rx, forwarding);
  co_return co_await loop.run();
}

}  // namespace desktop::session
