#include "desktop/session/terminal/terminal_session.h"

#include <boost/asio/this_coro.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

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

// A copy waits, so that the loop's own receiver stays unseen until it reads it.
base::Task<bool> end_state_changed(base::WatchReceiver<EndReason> probe) { co_return co_await probe.changed(); }

constexpr int kTerminalBatch = 16;
constexpr unsigned kBusyPassesBeforeYield = 16;

// Wakes the loop when one of its sources has something. A race of the
// sources' waits on every idle round would cancel the waits that lost, each
// cancellation an exception through their frames, once per output message.
// Instead each source has a watcher on the loop's own context: it waits for
// its source, wakes the loop, and waits again only once the loop arms it,
// which the loop does for the sources it wants when a pass found nothing.
// The watchers touch their sources only while not stopped: the loop stops
// them before a source goes away.
class SourceWatch {
 public:
  // Waits until the source would not wait; false: it never will again.
  using Wait = std::function<base::Task<bool>()>;

  SourceWatch() = default;
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;
  ~SourceWatch() { stop(); }

  // Index of the source, for arm() and given_up().
  std::size_t add(const base::Executor& executor, Wait wait) {
    const std::size_t index = shared_->watchers.size();
    auto& w = shared_->watchers.emplace_back();
    boost::asio::co_spawn(executor, run(shared_, index, std::move(wait)),
                          boost::asio::bind_cancellation_slot(w.signal.slot(), [s = shared_](std::exception_ptr) {}));
    return index;
  }

  // Lets a source wake the loop once more (again a no-op while it may).
  void arm(std::size_t index) {
    auto& w = shared_->watchers[index];
    if (w.armed || w.given_up) return;
    w.armed = true;
    w.go.notify_one();
  }
  bool given_up(std::size_t index) const { return shared_->watchers[index].given_up; }

  base::Task<void> woken() { co_await shared_->wake.notified(); }

  void stop() {
    if (shared_->stopped) return;
    shared_->stopped = true;
    // A watcher that has not run yet sees the flag first; one parked in a
    // wait is taken out of its source now, synchronously.
    for (auto& w : shared_->watchers) {
      if (w.started) w.signal.emit(boost::asio::cancellation_type::terminal);
    }
  }

 private:
  struct Watcher {
    boost::asio::cancellation_signal signal;
    base::Notifier go;
    bool started = false;
    bool armed = true;  // watching from the start
    bool given_up = false;
  };
  struct Shared {
    std::deque<Watcher> watchers;  // stable addresses: the signals' slots point into them
    base::Notifier wake;
    bool stopped = false;
  };

  static base::Task<void> run(std::shared_ptr<Shared> s, std::size_t index, Wait wait) {
    if (s->stopped) co_return;
    s->watchers[index].started = true;
    for (;;) {
      const bool more = co_await wait();
      if (s->stopped) co_return;
      auto& w = s->watchers[index];
      w.armed = false;
      w.given_up = !more;
      s->wake.notify_one();
      if (!more) co_return;
      co_await w.go.notified();
      if (s->stopped) co_return;
    }
  }

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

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
    const auto executor = co_await boost::asio::this_coro::executor;
    // Started here, where the sources are the loop's for its whole run.
    const auto readiness = [](auto& source) -> SourceWatch::Wait {
      return [&source]() -> base::Task<bool> {
        co_await source.ready();
        co_return true;
      };
    };
    terminal_source_ = watch_.add(executor, readiness(terminal_.receiver()));
    pumped_source_ = watch_.add(executor, readiness(pumped_));
    incoming_source_ = watch_.add(executor, readiness(in_.participant.incoming_channels));
    commands_source_ = watch_.add(executor, readiness(in_.commands));
    end_source_ = watch_.add(executor, [this] { return end_state_changed(end_state_); });
    for (;;) {
      if (ended()) {
        watch_.stop();
        if (refused_) co_return std::move(*refused_);
        co_return terminal_outcome::Ended{std::move(*reason_)};
      }
      if (co_await serve_queued()) {
        // A source that never runs dry must not keep the worker's other
        // tasks from running.
        if (++busy_passes_ % kBusyPassesBeforeYield == 0) {
          co_await boost::asio::post(executor, boost::asio::use_awaitable);
        }
        continue;
      }
      if (watch_.given_up(end_source_)) {
        on_end_state(false);
        continue;
      }
      // Only the sources the next pass would serve: a full backlog or a
      // queue that ended would wake the loop for nothing, again and again.
      if (backlog_ < kTerminalBacklogLimit) watch_.arm(terminal_source_);
      if (pumps_open_) watch_.arm(pumped_source_);
      if (incoming_open_) watch_.arm(incoming_source_);
      watch_.arm(commands_source_);
      watch_.arm(end_source_);
      co_await watch_.woken();
    }
  }

 private:
  void emit(SessionEvent event) {
    if (in_.events) (*in_.events)(std::move(event));
  }
  void lost(std::string text) { reason_ = terminal_end::Lost{std::move(text)}; }

  bool ended() const { return reason_ || refused_; }

  // One pass over every source without waiting; false when none had
  // anything. Nothing is touched after an end: a close hands the
  // participant, and its queues, to the leave.
  base::Task<bool> serve_queued() {
    bool any = false;
    // A few messages each, so that a steady source does not hold up the others.
    for (int i = 0; i < kTerminalBatch && !ended() && backlog_ < kTerminalBacklogLimit && on_terminal_message(); ++i) {
      any = true;
    }
    for (int i = 0; i < kTerminalBatch && !ended() && co_await on_command(); ++i) any = true;
    if (!ended() && pumps_open_ && co_await on_pumped()) any = true;
    if (!ended() && incoming_open_ && on_incoming()) any = true;
    if (!ended() && end_state_.has_changed()) {
      on_end_state(true);
      any = true;
    }
    co_return any;
  }

  // False when no message was queued.
  bool on_terminal_message() {
    auto received = terminal_.receiver().try_receive_message();
    if (!received) return false;
    auto read = read_terminal_frame(std::move(*received), in_.output_offset, backlog_);
    if (read.refused) {
      refused_ = TerminalOutcome(std::move(*read.refused));
      return true;
    }
    if (read.event) emit(std::move(*read.event));
    if (read.end) reason_ = std::move(*read.end);
    return true;
  }

  // False when nothing was queued and the queue goes on.
  base::Task<bool> on_pumped() {
    auto item = pumped_.try_recv();
    if (!item) {
      if (item.error() == base::TryRecvError::empty) co_return false;
      pumps_open_ = false;
      co_return true;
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
    co_return true;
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

  // False when nothing was queued and the queue goes on.
  bool on_incoming() {
    auto channel = in_.participant.incoming_channels.try_recv();
    if (!channel) {
      if (channel.error() == base::TryRecvError::empty) return false;
      incoming_open_ = false;
      return true;
    }
    route_forwarding_channel(forwarding_, std::move(*channel));
    return true;
  }

  // False when no command was queued and the queue goes on.
  base::Task<bool> on_command() {
    auto command = in_.commands.try_recv();
    if (!command) {
      if (command.error() == base::TryRecvError::empty) co_return false;
      // The participant's queues go with it.
      watch_.stop();
      co_await send_session_close(session_);
      if (in_.leave) co_await in_.leave(std::move(in_.participant));
      reason_ = terminal_end::Closed{};
      co_return true;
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
    co_return true;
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
  std::optional<TerminalOutcome> refused_;
  std::uint64_t backlog_ = 0;
  SourceWatch watch_;
  unsigned busy_passes_ = 0;
  std::size_t terminal_source_ = 0, pumped_source_ = 0, incoming_source_ = 0, commands_source_ = 0, end_source_ = 0;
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
