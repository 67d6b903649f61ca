/*
 * Hands an update over to a verified installer. The data operation registry is drained first, then
 * the installer is started with a fresh pipe id and this process's pid as arguments. It connects
 * back, receives the request as a length-prefixed JSON frame and answers 1 when ready; the client
 * sends 1 to commit and expects 2. Both exchanges race against the installer's exit under a time
 * limit. The maintenance hold taken at the start reaches the caller only if both succeed.
 */
#include "marquen/install/handover.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstdio>
#include <random>

#include "base/log_json.h"
#include "base/race.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "marquen/install/pipes.h"
#include "marquen/release/json_members.h"
#include "platform/local_pipe.h"

namespace marquen::install {

namespace {

namespace asio = boost::asio;
using Socket = platform::LocalPipeListener::Socket;

// Messages ending in a full-width colon are followed directly by the installer's exit text.
// kCannotStart gets ": " and a system error text instead, and the rest stand alone.
constexpr std::string_view kNoParent = "更新安装包没有父目录";
constexpr std::string_view kCannotStart = "无法启动更新安装器；当前客户端未退出";
constexpr std::string_view kExitedBeforeReady = "更新安装器在交接前退出：";
constexpr std::string_view kStranger = "更新连接不是刚启动的安装器";
constexpr std::string_view kNotUtf8 = "path contains invalid UTF-8 characters";
constexpr std::string_view kNotReady = "更新安装器没有确认界面与安装准备就绪";
constexpr std::string_view kReadyLate = "更新安装器准备超时；当前客户端未退出";
constexpr std::string_view kExitedBeforeCommit = "更新安装器在接管前退出：";
constexpr std::string_view kNotTaken = "更新安装器没有提交接管";
constexpr std::string_view kCommitLate = "更新交接超时；当前客户端未退出";

template <typename T = void>
base::Result<T, std::string> fail(std::string_view text) {
  return base::make_unexpected(std::string(text));
}

// Takes the low byte of sixteen random draws, then fixes the version and variant bits of a version
// 4 UUID: a drawn 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes 0xBF.
base::Uuid random_v4() {
  std::random_device rd;
  std::array<std::uint8_t, 16> b{};
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return base::Uuid(b);
}

// The installer: started from the sealed copy that was verified, in its own
// update directory. A pipe with close-on-exec tells a failed exec apart.
struct Launched {
  pid_t pid = 0;
  int pidfd = -1;
};

base::Result<Launched, std::string> launch(const VerifiedInstaller& installer, const base::Uuid& id) {
  if (!installer.path().has_parent_path()) return fail<Launched>(kNoParent);
  // The strings behind argv are built before the fork, so the child needs no allocation. Another
  // thread could hold the allocator's lock at the fork, and the child would then wait for it
  // forever.
  const std::string dir = installer.path().parent_path().string();
  const std::string argv0 = installer.path().string();
  const std::string token = id.to_string();
  const std::string own_pid = std::to_string(::getpid());
  const char* argv[] = {argv0.c_str(), "--update", token.c_str(), own_pid.c_str(), nullptr};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail<Launched>(std::string(kCannotStart) + ": " + system_text(errno));
  const int image = installer.sealed_fd();
  pid_t pid = ::fork();
  if (pid < 0) {
    // Saved before the two closes, which may overwrite errno.
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return fail<Launched>(std::string(kCannotStart) + ": " + system_text(err));
  }
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    // The directory change counts as part of the start: if it fails, exec is not tried and its
    // errno goes through the same pipe.
    if (::chdir(dir.c_str()) != 0) {
      err = errno;
    } else {
      ::syscall(SYS_execveat, image, "", const_cast<char* const*>(argv), environ, AT_EMPTY_PATH);
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  // Stays 0 unless the child reports. A successful exec closes the child's write end, so the read
  // returns 0 bytes; a failed one delivers a whole int. The parent must have closed its own write
  // end by now, or end of file would never arrive.
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  // A full int means that the child is on its way to _exit(127), so this blocking wait is short
  // and leaves no zombie.
  if (got == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return fail<Launched>(std::string(kCannotStart) + ": " + system_text(err));
  }
  // The child has not been collected yet, so its pid cannot have been reused when the descriptor
  // is opened.
  auto pidfd = follow_started_installer(pid, open_process_descriptor);
  if (!pidfd) return base::make_unexpected(std::move(pidfd.error()));
  return Launched{pid, *pidfd};
}

// Waits until the installer exits and tells its status; the process is
// collected only here, so an installer that runs on is never waited for.
base::Task<std::string> await_exit(asio::posix::stream_descriptor& pidfd, pid_t pid) {
  // The descriptor turns readable when the process ends. An exit with status 3 gives "exit code:
  // 3", a death by signal 9 gives "signal: 9". Errors of the wait itself are returned as text too,
  // so to the caller each return counts as the installer being gone.
  while (true) {
    auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                          asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec.message();
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0) co_return system_text(errno);
    // WNOHANG leaves si_pid at the zero set above when there is nothing to collect yet, so the
    // wait starts again.
    if (info.si_pid == 0) continue;
    if (info.si_code == CLD_EXITED) co_return exit_status_text(static_cast<std::uint32_t>(info.si_status));
    co_return "signal: " + std::to_string(info.si_status);
  }
}

base::Task<base::Result<char, std::string>> read_byte(Socket& socket) {
  char byte = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return fail<char>("unexpected end of file");
  if (ec) co_return base::make_unexpected(ec.message());
  co_return byte;
}

base::Task<base::Result<void, std::string>> write_bytes(Socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::make_unexpected(ec.message());
  co_return base::Result<void, std::string>();
}

// First half of the exchange: accept one client, send the frame, expect byte 1. The socket is
// placed in the caller's optional because the commit step goes on with the same connection after
// this coroutine has ended.
base::Task<base::Result<void, std::string>> await_installer_ready(platform::LocalPipeListener& listener,
                                                                  std::optional<Socket>& connection, pid_t installer,
                                                                  std::string frame) {
  auto client = co_await listener.accept();
  if (!client) co_return base::make_unexpected(client.error().message());
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies the peer's pid, so it does not depend on anything the client sends. A
  // connection from another process fails the whole hand-over; no second one is accepted.
  if (::getsockopt(client->native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != installer) {
    co_return fail(kStranger);
  }
  connection.emplace(std::move(*client));
  if (auto w = co_await write_bytes(*connection, frame); !w) co_return w;
  auto byte = co_await read_byte(*connection);
  if (!byte) co_return base::make_unexpected(byte.error());
  if (*byte != 1) co_return fail(kNotReady);
  co_return base::Result<void, std::string>();
}

// Second half, valid only after the ready byte: 1 goes out and 2 must come back. Another byte, an
// end of file or a write error means the installer did not take over.
base::Task<base::Result<void, std::string>> await_installer_commit(Socket& connection) {
  if (auto w = co_await write_bytes(connection, std::string_view("\x01", 1)); !w) co_return w;
  auto byte = co_await read_byte(connection);
  if (!byte) co_return base::make_unexpected(byte.error());
  if (*byte != 2) co_return fail(kNotTaken);
  co_return base::Result<void, std::string>();
}

bool read_request(release::json_members::Reader& r, HandOverRequest& out) {
  using release::json_members::Members;
  // The switch below uses positions in this list, so a name that moves here must move its case as
  // well. Keys outside the list are skipped.
  Members<6> m({"root", "version", "size", "sha256", "sequence", "channel"}, {true, true, true, true, true, true});
  return release::json_members::object(r, [&](std::string_view key) {
    bool ok;
    switch (m.find(r, key, ok)) {
      case 0: return ok && r.read_string(out.root);
      case 1: return ok && r.read_string(out.version);
      case 2: return ok && r.read_u64(out.size);
      case 3: return ok && r.read_string(out.sha256);
      case 4: return ok && r.read_u64(out.sequence);
      case 5: return ok && r.read_string(out.channel);
      default: return r.skip_value();
    }
  }) && m.finish(r);
}

}  // namespace

// The decimal form ends at the largest signed 32-bit value: 2147483647 stays decimal, while
// 3221225477 becomes 0xc0000005.
std::string exit_status_text(std::uint32_t code) {
  if (code <= 2147483647u) return "exit code: " + std::to_string(code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", code);
  return std::string("exit code: ") + hex;
}

int open_process_descriptor(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

base::Result<int, std::string> follow_started_installer(pid_t pid, const std::function<int(pid_t)>& open_pidfd) {
  int pidfd = open_pidfd(pid);
  if (pidfd >= 0) return pidfd;
  // Kept before kill and waitpid can change errno, since the message must tell why the descriptor
  // could not be opened. SIGKILL cannot be caught or ignored, so the wait that follows does end.
  const int err = errno;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return fail<int>(std::string(kCannotStart) + ": " + system_text(err));
}

// Only the root is checked for UTF-8, as it is a path and may hold arbitrary bytes. The strings
// are escaped one by one, and the numbers are written as plain decimals.
base::Result<std::string, std::string> hand_over_frame(const HandOverRequest& q) {
  if (!base::is_utf8(q.root)) return fail<std::string>(kNotUtf8);
  auto text = [](std::string_view s) {
    std::string out;
    base::log::append_json_string(out, s);
    return out;
  };
  std::string json = "{\"root\":" + text(q.root) + ",\"version\":" + text(q.version) +
                     ",\"size\":" + std::to_string(q.size) + ",\"sha256\":" + text(q.sha256) +
                     ",\"sequence\":" + std::to_string(q.sequence) + ",\"channel\":" + text(q.channel) + "}";
  auto n = static_cast<std::uint32_t>(json.size());
  std::string frame;
  // Shifting makes the byte order independent of the machine: a JSON text of 300 bytes gets the
  // prefix 2C 01 00 00.
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  return frame + json;
}

// Takes the JSON alone; the four length bytes must have been removed before.
base::Result<HandOverRequest, std::string> read_hand_over_request(std::string_view json) {
  return release::json_members::read_document<HandOverRequest>(json, read_request);
}

base::Task<base::Result<MaintenanceHold, std::string>> hand_over(VerifiedInstaller installer,
                                                                 HandOverRequest request,
                                                                 std::function<void(HandOverStage)> report,
                                                                 HandOverOptions options) {
  using Out = base::Result<MaintenanceHold, std::string>;
  // Reported before the drain, which has no time limit here and can last as long as a data
  // operation runs.
  report(HandOverStage::waiting);
  // Declared first so it goes last: data operations resume only once the
  // pipe, the installer and its directory are gone.
  MaintenanceHold hold = co_await options.registry->drain();
  // Moved into a local declared after the hold, because locals are destroyed in reverse order.
  // Left in the parameter, the installer would outlive the hold.
  VerifiedInstaller held = std::move(installer);
  report(HandOverStage::installing);

  // Built before anything is started, so a root that is not UTF-8 fails without a process to clean
  // up.
  auto frame = hand_over_frame(request);
  if (!frame) co_return Out(base::make_unexpected(frame.error()));
  const base::Uuid id = random_v4();
  auto ex = co_await base::asio::this_coro::executor;
  const std::filesystem::path pipe = update_pipe_path(options.user_dir, id);
  if (auto ok = secure_pipe_folder(pipe); !ok) co_return Out(base::make_unexpected(ok.error()));
  // The pipe has to listen before the launch, as the installer may connect as soon as it runs.
  auto listener = platform::LocalPipeListener::create(ex, pipe);
  if (!listener) co_return Out(base::make_unexpected(listener.error()));

  auto launched = launch(held, id);
  if (!launched) co_return Out(base::make_unexpected(launched.error()));
  // Owns the descriptor from here on and closes it on every return.
  asio::posix::stream_descriptor pidfd(ex, launched->pidfd);

  std::optional<Socket> connection;
  {
    // Three layers of result: an empty one means the time limit passed, index 0 means the
    // installer exited first and carries its exit text, and index 1 carries the outcome of the
    // exchange.
    auto ready = co_await base::timeout(
        options.ready_limit, base::race(base::RaceStart::random, await_exit(pidfd, launched->pid),
                                        await_installer_ready(*listener, connection, launched->pid, *frame)));
    if (!ready) co_return Out(fail<MaintenanceHold>(kReadyLate));
    if (ready->index() == 0) {
      co_return Out(base::make_unexpected(std::string(kExitedBeforeReady) + std::get<0>(*ready)));
    }
    if (auto& r = std::get<1>(*ready); !r) co_return Out(base::make_unexpected(r.error()));
  }
  {
    // The commit gets a time limit of its own, so time spent on getting ready does not shorten it.
    auto committed = co_await base::timeout(
        options.commit_limit,
        base::race(base::RaceStart::random, await_exit(pidfd, launched->pid), await_installer_commit(*connection)));
    if (!committed) co_return Out(fail<MaintenanceHold>(kCommitLate));
    if (committed->index() == 0) {
      co_return Out(base::make_unexpected(std::string(kExitedBeforeCommit) + std::get<0>(*committed)));
    }
    if (auto& r = std::get<1>(*committed); !r) co_return Out(base::make_unexpected(r.error()));
  }
  // Reached only after the installer answered 2. Each earlier return leaves the directory to the
  // destructor of held.
  held.keep_directory();
  co_return Out(std::move(hold));
}

}  // namespace marquen::install
