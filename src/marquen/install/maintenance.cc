/*
 * Lets another local process of the same user ask this client to exit for maintenance. Each
 * connection is served by its own coroutine: it checks the peer, drains the data operations, sends
 * 1, and waits for a 1 that it answers with 2. Only then does the exit sink receive the
 * maintenance hold. On a failure before that the hold is released as the coroutine ends.
 */
#include "marquen/install/maintenance.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <memory>

#include "base/race.h"
#include "base/task.h"
#include "marquen/install/pipes.h"
#include "marquen/install/record.h"

namespace marquen::install {

namespace {

using Socket = platform::LocalPipeListener::Socket;
namespace asio = boost::asio;

constexpr std::string_view kNotLocal = "维护请求不是本机进程";
constexpr std::string_view kWithdrawn = "维护请求取消";
constexpr std::string_view kNotCommitted = "维护请求未提交";
constexpr std::string_view kLate = "维护退出交接超时";

base::Result<void, std::string> fail(std::string_view text) { return base::make_unexpected(std::string(text)); }

// Closes the descriptor on every way out of the coroutine that holds it.
struct ProcessHandle {
  int fd;
  ~ProcessHandle() { ::close(fd); }
};

base::Task<base::Result<char, std::string>> read_byte(Socket& socket) {
  char byte = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return base::make_unexpected(std::string("unexpected end of file"));
  if (ec) co_return base::make_unexpected(ec.message());
  co_return byte;
}

base::Task<base::Result<void, std::string>> write_byte(Socket& socket, char byte) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::make_unexpected(ec.message());
  co_return base::Result<void, std::string>();
}

// The answer 2 is part of the commit: if it cannot be written, the request fails and the exit sink
// is not called.
base::Task<base::Result<void, std::string>> await_maintenance_commit(Socket& socket) {
  auto byte = co_await read_byte(socket);
  if (!byte) co_return base::make_unexpected(byte.error());
  if (*byte != 1) co_return fail(kNotCommitted);
  co_return co_await write_byte(socket, 2);
}

// Gives the drain the form of a task, so that it can race against a read.
base::Task<MaintenanceHold> drain(DataOperationRegistry* registry) { co_return co_await registry->drain(); }

// Runs until accept fails. The shared pointer is a parameter, so the coroutine frame keeps the
// listener alive after listen_for_maintenance has returned.
base::Task<void> serve_connections(std::shared_ptr<platform::LocalPipeListener> listener, MaintenanceExitSink on_exit,
                                   MaintenanceOptions options) {
  auto ex = co_await base::asio::this_coro::executor;
  while (true) {
    // The listener hands over only clients of this user.
    auto client = co_await listener->accept();
    if (!client) co_return;
    // Everything is passed as parameters and nothing is captured: the coroutine frame keeps its
    // parameters, while captures would die with the temporary lambda at the end of this statement.
    base::spawn_detached(ex, [](Socket s, MaintenanceExitSink sink, MaintenanceOptions o) -> base::Task<void> {
      (void)co_await serve_maintenance_request(std::move(s), std::move(sink), o);
    }(std::move(*client), on_exit, options));
  }
}

}  // namespace

base::Result<int, std::string> open_client_process(pid_t pid) {
  // Zero names no process; the kernel also reports it for a peer outside this pid namespace.
  if (pid == 0) return base::make_unexpected(std::string("进程编号无效"));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::make_unexpected("无法打开维护进程：" + system_text(errno));
  return fd;
}

base::Task<base::Result<void, std::string>> serve_maintenance_request(Socket socket, MaintenanceExitSink on_exit,
                                                                      MaintenanceOptions options) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid == 0) {
    co_return fail(kNotLocal);
  }
  // The listener checked the uid already; this one is for requests made
  // straight on a socket.
  if (cred.uid != ::geteuid()) co_return fail(kNotLocal);
  auto process = open_client_process(cred.pid);
  if (!process) co_return base::make_unexpected(process.error());
  ProcessHandle held{*process};

  // The client has to stay silent until it is sent 1. Whatever ends the read earlier, be it a
  // byte, a closed connection or an error, withdraws the request, so a client that gives up does
  // not leave the drain waiting.
  auto first = co_await base::race(base::RaceStart::random, drain(options.registry), read_byte(socket));
  if (first.index() == 1) co_return fail(kWithdrawn);
  MaintenanceHold hold = std::move(std::get<0>(first));

  if (auto w = co_await write_byte(socket, 1); !w) co_return w;
  auto committed = co_await base::timeout(options.commit_limit, await_maintenance_commit(socket));
  // The outer result is empty when the time limit passed; the inner one tells how the exchange
  // itself ended.
  if (!committed) co_return fail(kLate);
  if (!*committed) co_return base::make_unexpected(committed->error());
  // A loop that has ended drops the hold with the event.
  on_exit(std::move(hold));
  co_return base::Result<void, std::string>();
}

base::Result<void, std::string> listen_for_maintenance(const base::Executor& ex, const std::filesystem::path& user_dir,
                                                       MaintenanceExitSink on_exit, MaintenanceOptions options) {
  const std::filesystem::path path = maintenance_pipe_path(user_dir);
  // Folder and listener are set up before the return, so the caller learns of these failures
  // directly. Later ones end only the detached coroutines.
  if (auto ok = secure_pipe_folder(path); !ok) return ok;
  auto listener = platform::LocalPipeListener::create(ex, path);
  if (!listener) return base::make_unexpected(listener.error());
  base::spawn_detached(ex, serve_connections(std::make_shared<platform::LocalPipeListener>(std::move(*listener)),
                                             std::move(on_exit), options));
  return {};
}

}  // namespace marquen::install
