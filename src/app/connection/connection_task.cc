#include "app/connection/connection_task.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "base/clock.h"
#include "base/log.h"
#include "base/race.h"

namespace app::connection {

std::chrono::milliseconds retry_delay(std::uint32_t failures) {
  auto ms = std::chrono::milliseconds(500LL << std::min<std::uint32_t>(failures, 5));
  return std::min(ms, std::chrono::milliseconds(15000));
}

namespace {

enum class WaitEnd { retry, stop };

base::Task<std::optional<HostCommand>> next_command(base::Receiver<HostCommand>& commands) {
  co_return co_await commands.recv();
}

// Waits out the delay while keeping the commands a later session needs.
base::Task<WaitEnd> wait_before_retry(std::chrono::milliseconds delay,
                                      base::Receiver<HostCommand>& commands,
                                      std::deque<HostCommand>& pending) {
  auto deadline = base::clock_of(co_await boost::asio::this_coro::executor).now() + delay;
  for (;;) {
    auto r = co_await base::race(base::sleep_until(deadline), next_command(commands));
    if (r.index() == 0) co_return WaitEnd::retry;
    auto& cmd = std::get<1>(r);
    if (!cmd || cmd->kind == HostCommand::Kind::stop) co_return WaitEnd::stop;
    // Input and the like is meaningless without a session: dropped.
    if (cmd->kind == HostCommand::Kind::deliver) pending.push_back(std::move(*cmd));
  }
}

}  // namespace

base::Task<void> run_desktop_connection(ConnectionSteps& steps,
                                        base::Sender<ConnectionEvent> events,
                                        base::Receiver<HostCommand>& commands) {
  std::uint32_t failures = 0;
  std::deque<HostCommand> pending;
  auto send = [&](auto ev) { events.send_now(ConnectionEvent{std::move(ev)}); };
  for (;;) {
    send(ConnectionEvent::Connecting{});
    auto session = co_await steps.open_session();
    if (!session) {
      send(ConnectionEvent::Failed{steps.service_error(session.error())});
      co_return;
    }
    auto joined = co_await steps.join(*session);
    if (!joined) {
      if (joined.error().status) {
        send(ConnectionEvent::Failed{steps.service_error(joined.error())});
        co_return;
      }
      ++failures;
      base::log::info(kLogTarget, "joining the session failed",
                 {{"error", joined.error().message}, {"failures", failures}});
      if (failures > kJoinFailureLimit) {
        send(ConnectionEvent::Failed{
            UserError::with_error("无法连接该机器，请稍后重试。", joined.error())});
        co_return;
      }
    } else {
      failures = 0;
      send(ConnectionEvent::Connected{*session});
      auto outcome = co_await steps.run_session(std::exchange(pending, {}));
      switch (outcome.kind) {
        case SessionOutcome::Kind::ended:
          send(ConnectionEvent::Ended{});
          co_return;
        case SessionOutcome::Kind::participant_lost:
          base::log::info(kLogTarget, "the participant was lost; joining again",
                     {{"reason", outcome.detail}});
          break;
        case SessionOutcome::Kind::no_desktop:
          send(ConnectionEvent::Failed{
              UserError::with_str("该会话未提供桌面。", "the session offers no desktop")});
          co_return;
        case SessionOutcome::Kind::failed:
          base::log::warn(kLogTarget, "the session failed", {{"error", outcome.detail}});
          ++failures;
          break;
      }
    }
    send(ConnectionEvent::Retrying{});
    if (co_await wait_before_retry(retry_delay(failures), commands, pending) == WaitEnd::stop) {
      send(ConnectionEvent::Ended{});
      co_return;
    }
  }
}

}  // namespace app::connection
