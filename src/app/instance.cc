#include "app/instance.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/race.h"
#include "base/log.h"
#include "base/task.h"
#include "marquen/install/pipes.h"
#include "platform/local_pipe.h"

namespace app {

namespace {
constexpr int kShowAttempts = 20;
constexpr std::chrono::milliseconds kShowAttemptPause{50};
}  // namespace

std::string instance_pipe_name(const std::filesystem::path& user_dir) {
  return marquen::install::directory_tag_name(user_dir);
}

std::filesystem::path instance_pipe_path(const std::filesystem::path& user_dir) {
  return platform::local_pipe_path(instance_pipe_name(user_dir), user_dir);
}

base::Result<void, std::string> request_show(const std::filesystem::path& user_dir) {
  // The holder of the lock may be starting: its socket is bound a moment
  // before it listens, and made a moment after the lock is taken.
  auto connect = [&] {
    for (int attempt = 1;; ++attempt) {
      auto pipe = platform::LocalPipeClient::connect(instance_pipe_path(user_dir));
      if (pipe || attempt == kShowAttempts) return pipe;
      std::this_thread::sleep_for(kShowAttemptPause);
    }
  };
  auto pipe = connect();
  if (!pipe) return base::make_unexpected(pipe.error());
  static constexpr char kShow[] = {'s', 'h', 'o', 'w'};
  return pipe->write_all(kShow);
}

base::Result<std::optional<platform::FileLock>, std::string> claim_single_instance(
    const std::filesystem::path& user_dir) {
  std::filesystem::path path = user_dir / "instance.lock";
  auto lock = platform::FileLock::try_exclusive(path);
  if (!lock) return base::make_unexpected(path.string() + ": " + lock.error().message());
  if (*lock) return std::move(*lock);
  if (auto shown = request_show(user_dir); !shown) {
    base::log::info("marquen_norla_desktop::instance", "the running instance was not reached",
                    {{"error", shown.error()}});
  }
  return std::optional<platform::FileLock>();
}

namespace {

// Reads until the client closes, at most a few bytes.
base::Task<void> drain(platform::LocalPipeListener::Socket socket) {
  char buf[16];
  std::size_t total = 0;
  while (total < 64) {
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(buf),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) break;
    total += n;
  }
}

}  // namespace

base::Task<void> serve_instance_pipe(std::filesystem::path path, std::function<void()> on_show) {
  auto ex = co_await base::asio::this_coro::executor;
  auto listener = platform::LocalPipeListener::create(ex, path);
  if (!listener) {
    base::log::warn("marquen_norla_desktop::instance::imp", "other instances cannot reach this one",
                    {{"error", listener.error()}});
    co_return;
  }
  while (true) {
    auto client = co_await listener->accept();
    if (!client) {
      if (client.error() == boost::asio::error::operation_aborted) co_return;
      // Out of descriptors or the like: try again a little later.
      co_await base::sleep(std::chrono::milliseconds(100));
      continue;
    }
    // Any connection is a request to show, whatever it sends.
    on_show();
    // Closing at once could fail the client's write ("show") with a broken
    // pipe after its request was taken; wait briefly for it to finish.
    co_await base::timeout(std::chrono::seconds(1), drain(std::move(*client)));
  }
}

void spawn_instance_listener(const base::Executor& ex, const std::filesystem::path& user_dir,
                             std::function<void()> on_show) {
  base::spawn_detached(ex, serve_instance_pipe(instance_pipe_path(user_dir), std::move(on_show)));
}

}  // namespace app
