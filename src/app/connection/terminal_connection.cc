#include "app/connection/terminal_connection.h"

#include <boost/asio/this_coro.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "app/connection/connection_task.h"
#include "app/connection/join_refusal.h"
#include "app/connection/queue_wait.h"
#include "app/connection/session_prompt.h"
#include "app/controller/forwarding.h"
#include "app/controller/service_texts.h"
#include "app/loop/terminal_end.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "base/uuid.h"
#include "desktop/session/participant/participant_api.h"

namespace app::connection {

namespace ds = desktop::session;
namespace se = desktop::session::session_event;
namespace te = controller::terminal_event;
namespace ti = controller::terminal_input;
namespace tc = desktop::session::terminal_command;
namespace to = desktop::session::terminal_outcome;
using controller::kCannotConnect;
using controller::kInterruptedTooOften;

namespace {

constexpr std::string_view kNoTerminal = "该会话未提供终端。";
constexpr std::string_view kRefused = "会话拒绝打开终端。";

// The session side's command for one input of the page or the controller;
// none for `Close`, which ends the command queue instead.
std::optional<ds::TerminalCommand> terminal_command_of(TerminalInput input) {
  return std::visit(
      [](auto& in) -> std::optional<ds::TerminalCommand> {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, ti::Input>) {
          return tc::Input{std::move(in.bytes)};
        } else if constexpr (std::is_same_v<T, ti::Answer>) {
          return tc::Answers{std::move(in.bytes)};
        } else if constexpr (std::is_same_v<T, ti::Resize>) {
          ds::termv1::TerminalSize size;
          size.columns = in.columns;
          size.rows = in.rows;
          size.width_px = in.width;
          size.height_px = in.height;
          return tc::Resize{std::move(size)};
        } else if constexpr (std::is_same_v<T, ti::Applied>) {
          return tc::Applied{in.bytes};
        } else if constexpr (std::is_same_v<T, ti::Settings>) {
          return tc::Forwarding{controller::forwarding_setting(std::move(in.update))};
        } else if constexpr (std::is_same_v<T, ti::PrivilegeDecision>) {
          return tc::PrivilegeDecision{std::move(in.request_id), std::move(in.reason), in.approve};
        } else {
          return std::nullopt;
        }
      },
      input);
}

// The event for the page or the controller of one report of the session
// side, when it has one; the sink reports the exit itself, to remember it.
std::optional<TerminalEvent> terminal_event_of(ds::SessionEvent event) {
  if (auto* attached = std::get_if<se::TerminalAttached>(&event)) {
    te::Attached a;
    a.replay = attached->replay;
    a.reset = attached->reset;
    if (attached->size) a.size = te::Grid{attached->size->columns, attached->size->rows};
    return a;
  }
  if (auto* output = std::get_if<se::TerminalOutput>(&event)) return te::Output{std::move(output->data)};
  if (auto* resized = std::get_if<se::TerminalResized>(&event)) return te::Resized{resized->columns, resized->rows};
  if (auto* exited = std::get_if<se::TerminalExited>(&event)) return loop::terminal_exit_event(exited->exit);
  if (auto* privilege = std::get_if<se::Privilege>(&event)) {
    if (auto* raised = std::get_if<se::PrivilegePrompt>(&privilege->change)) {
      return te::Prompt{prompt_raised(raised->prompt.request, raised->approve_allowed)};
    }
    return te::Prompt{controller::PromptClosed{
        std::move(std::get<norla::proto::privilege::RequestClosed>(privilege->change).request_id)}};
  }
  // Every other kind is about the session's forwarding.
  auto report = controller::report_of_forwarding(std::move(event));
  if (!report) return std::nullopt;
  return te::Forwarding{std::move(*report)};
}

// Where the terminal's events go, from the task and from every session
// task that reports. It is let go when the task ends, so that session work
// still running then does not keep the controller's relay alive.
class EventRelay {
 public:
  explicit EventRelay(base::Sender<TerminalEvent> events) : events_(std::move(events)) {}

  void send(TerminalEvent event) {
    std::lock_guard lock(mu_);
    if (events_) (void)events_.send_now(std::move(event));
  }
  // The remote process's exit: reported once, and remembered so that the
  // session's end that follows adds nothing.
  void exited(const ::marquen::norla::terminal::v1::TerminalExit& exit) {
    std::lock_guard lock(mu_);
    exited_ = true;
    if (events_) (void)events_.send_now(loop::terminal_exit_event(exit));
  }
  bool has_exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }
  void close() {
    base::Sender<TerminalEvent> events;
    std::lock_guard lock(mu_);
    events = std::move(events_);
  }

 private:
  std::mutex mu_;
  base::Sender<TerminalEvent> events_;
  bool exited_ = false;
};

ds::SessionEventCallback event_sink(std::shared_ptr<EventRelay> relay) {
  return std::make_shared<const std::function<void(ds::SessionEvent)>>([relay](ds::SessionEvent e) {
    if (auto* exit = std::get_if<se::TerminalExited>(&e)) {
      relay->exited(exit->exit);
    } else {
      if (auto event = terminal_event_of(std::move(e))) relay->send(std::move(*event));
    }
  });
}

// The machine's settings as the task keeps them across joins.
struct Kept {
  bool ssh_agent = false;
  std::vector<controller::pf::ForwardSpec> forwards;

  void update(const controller::SettingsUpdate& update) {
    if (const auto* agent = std::get_if<controller::SshAgentSetting>(&update)) {
      ssh_agent = agent->enabled;
    } else {
      forwards = std::get<controller::ForwardsSetting>(update).forwards;
    }
  }
};

// Waits out the delay while reading the input: settings are kept for the
// next join, a close ends the wait, and everything else (keys, sizes) has
// no terminal to go to. False when the terminal was closed meanwhile.
base::Task<bool> wait_before_join(std::chrono::milliseconds delay, base::Receiver<TerminalInput>& input, Kept& kept) {
  return wait_out_delay(delay, input, [&kept](TerminalInput& in) {
    if (std::holds_alternative<ti::Close>(in)) return true;
    if (auto* settings = std::get_if<ti::Settings>(&in)) kept.update(settings->update);
    return false;
  });
}

using SessionRun = base::Result<ds::TerminalOutcome, base::TaskError>;

// Runs the terminal on one joined participant, relaying the input to it,
// until the session side ends; nothing when the input closed the terminal
// (the session side has ended too).
// Until the path to the machine is lost or back, as `reachable` says it is
// now; never without a connection.
base::Task<void> reachability_changes(std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                      bool reachable) {
  if (connection) {
    co_await connection->wait_established_other_than(reachable);
    co_return;
  }
  // Nothing arrives while the sender lives in this frame; the race ends it.
  auto [tx, rx] = base::unbounded<base::Unit>();
  (void)co_await rx.recv();
}

base::Task<std::optional<SessionRun>> run_joined(TerminalSteps& steps, ds::Participant participant,
                                                 const std::string& session_id,
                                                 const std::shared_ptr<std::uint64_t>& offset,
                                                 const std::shared_ptr<EventRelay>& relay,
                                                 base::Receiver<TerminalInput>& input, Kept& kept) {
  // While the path to the machine is lost the page shows the interruption,
  // and what is typed meanwhile is dropped rather than run long after.
  const auto connection = participant.connection;
  bool reachable = true;
  auto [commands, commands_rx] = base::bounded<ds::TerminalCommand>(kTerminalCommandQueue);
  (void)commands.try_send(tc::Forwarding{controller::forwarding_setting(controller::SshAgentSetting{kept.ssh_agent})});
  (void)commands.try_send(tc::Forwarding{controller::forwarding_setting(controller::ForwardsSetting{kept.forwards})});
  // A task of its own, so that waiting for input never cancels it; dropping
  // the handle with this frame stops it.
  auto session = base::spawn(co_await boost::asio::this_coro::executor,
                             steps.run_terminal(std::move(participant), offset, event_sink(relay),
                                                std::move(commands_rx)));
  for (;;) {
    auto r = co_await base::race(base::RaceStart::random, session.join(), queued(input),
                                 reachability_changes(connection, reachable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    if (r.index() == 2) {
      reachable = !reachable;
      base::log::info(kTerminalLogTarget, reachable ? "the terminal's machine is reachable again"
                                                    : "the terminal's machine is out of reach");
      if (reachable) {
        relay->send(te::Connected{session_id});
      } else {
        relay->send(te::Interrupted{});
      }
      continue;
    }
    for (;;) {
      auto in = input.try_recv();
      if (!in && in.error() == base::TryRecvError::empty) break;
      if (!in || std::holds_alternative<ti::Close>(*in)) {
        // The end of its queue closes the terminal and leaves the participant.
        commands = {};
        (void)co_await session.join();
        co_return std::nullopt;
      }
      if (auto* settings = std::get_if<ti::Settings>(&*in)) kept.update(settings->update);
      if (!reachable && std::holds_alternative<ti::Input>(*in)) continue;
      auto command = terminal_command_of(std::move(*in));
      if (!command) continue;
      // Waits for room; a session side that ends meanwhile drops the command.
      auto sent = co_await base::race(session.join(), commands.send(std::move(*command)));
      if (sent.index() == 0) co_return std::move(std::get<0>(sent));
    }
  }
}

// How the attempt after a join went, for the retry rules.
struct AfterSession {
  enum class Kind { done, lost, failed } kind = Kind::done;
  std::string detail;
};

}  // namespace

base::Task<void> run_terminal_connection(std::shared_ptr<TerminalSteps> steps, std::string machine_id,
                                         TerminalChannels channels) {
  auto& clock = base::clock_of(co_await boost::asio::this_coro::executor);
  auto relay = std::make_shared<EventRelay>(std::move(channels.events));
  struct CloseRelay {
    std::shared_ptr<EventRelay> relay;
    ~CloseRelay() { relay->close(); }
  } close_relay{relay};
  auto& input = channels.input;
  auto failed = [&](UserError e) { relay->send(te::Failed{std::move(e)}); };

  relay->send(te::Connecting{});
  if (!base::Uuid::parse(machine_id)) {
    // The API layer's answer to a bad argument, without asking the service.
    failed(controller::service_error_to_user_error(
        desktop_service::NorlaApiError(rest::ServiceError(
            rest::ServiceError::Rejected{400, "invalid machine id", std::nullopt, std::nullopt, {}}))));
    co_return;
  }
  auto created = co_await steps->create_session();
  if (!created) {
    failed(controller::service_error_to_user_error(created.error()));
    co_return;
  }
  const std::string session_id = std::move(*created);
  auto close_session = [&]() -> base::Task<void> {
    auto closed = co_await steps->close_session(session_id);
    if (!closed) {
      base::log::info(kTerminalLogTarget, "the terminal session was not closed", {{"error", closed.error().text()}});
    }
  };

  auto offset = std::make_shared<std::uint64_t>(0);
  Kept kept;
  std::uint32_t failures = 0;
  // Consecutive terminals that ended sooner than kSteadySession after their
  // join: a terminal that breaks right after every join backs off like a
  // failing join instead of rejoining at once without end.
  std::uint32_t interruptions = 0;

  for (;;) {
    std::chrono::milliseconds delay{};
    auto joined = co_await steps->join(session_id);
    if (!joined) {
      const ds::ParticipantError& error = joined.error();
      if (join_refused_by_service(error)) {
        const desktop_service::NorlaApiError& api = *error.api();
        if (ds::has_service_reason(api, "SESSION_NOT_FOUND") || ds::has_service_reason(api, "SESSION_CLOSED")) {
          relay->send(loop::terminal_session_ended_event());
        } else {
          failed(join_refusal_error(error));
        }
        co_return;
      }
      ++failures;
      base::log::info(kTerminalLogTarget, "joining the terminal failed",
                      {{"error", error.text()}, {"failures", failures}});
      if (failures > kFailureLimit) {
        failed(UserError::with_error(kCannotConnect, error));
        co_return;
      }
      delay = retry_delay(failures);
    } else {
      failures = 0;
      relay->send(te::Connected{session_id});
      const auto joined_at = clock.now();
      auto ran = co_await run_joined(*steps, std::move(*joined), session_id, offset, relay, input, kept);
      if (!ran) {
        co_await close_session();
        relay->send(te::Closed{});
        co_return;
      }
      if (clock.now() - joined_at >= kSteadySession) interruptions = 0;
      ++interruptions;
      std::optional<std::string> failure;
      if (!*ran) {
        failure = ran->error().text();
      } else if (auto* ended = std::get_if<to::Ended>(&**ran)) {
        if (std::holds_alternative<ds::terminal_end::Closed>(ended->end)) {
          relay->send(te::Closed{});
          co_return;
        }
        if (std::holds_alternative<ds::terminal_end::Finished>(ended->end)) {
          if (!relay->has_exited()) relay->send(loop::terminal_session_ended_event());
          co_return;
        }
        base::log::info(kTerminalLogTarget, "the terminal's participant was lost; joining again",
                        {{"reason", std::get<ds::terminal_end::Lost>(ended->end).text}});
        // A loss after a steady terminal rejoins after 500 ms; losses right
        // after each join back off. The join failures stay as they are.
        delay = retry_delay(interruptions - 1);
      } else if (std::holds_alternative<to::NoTerminal>(**ran)) {
        failed(UserError::with_str(kNoTerminal, "the session offers no terminal"));
        co_return;
      } else if (auto* refused = std::get_if<to::Refused>(&**ran)) {
        base::log::info(kTerminalLogTarget, "the session refused the terminal",
                        {{"code", refused->code}, {"message", refused->message}});
        failed(UserError::with_string(kRefused, std::to_string(refused->code) + " " + refused->message));
        co_return;
      } else if (auto* handshake = std::get_if<to::HandshakeFailed>(&**ran)) {
        failure = handshake->error.text();
      } else if (auto* open = std::get_if<to::OpenFailed>(&**ran)) {
        failure = open->error.text();
      } else {
        failure = std::get<to::AttachFailed>(**ran).error.text();
      }
      if (failure) {
        base::log::warn(kTerminalLogTarget, "the terminal failed", {{"error", *failure}});
        failures = interruptions;
        if (failures > kFailureLimit) {
          failed(UserError::with_string(kInterruptedTooOften, std::move(*failure)));
          co_return;
        }
        delay = retry_delay(failures);
      }
    }
    relay->send(te::Interrupted{});
    if (!co_await wait_before_join(delay, input, kept)) {
      co_await close_session();
      relay->send(te::Closed{});
      co_return;
    }
  }
}

}  // namespace app::connection
