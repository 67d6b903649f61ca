/*
 * Opens both ends of a Unix stream socket and keeps a connection only when both processes run as
 * the same user. A client connects without blocking, checks its peer's uid, and then exchanges
 * bytes with blocking calls. A listener binds the path, clearing a stale socket file first,
 * restricts the file's mode, starts listening and hands the descriptor to an asio acceptor, whose
 * accept loop makes the same uid check. It remembers the file's inode so that its destructor can
 * recognise its own file.
 */
#include "platform/local_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace platform {

namespace {

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

base::Result<sockaddr_un, std::string> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating NUL must fit too: where sun_path holds 108 bytes, a path of 107 is accepted
  // and one of 108 refused.
  if (p.size() >= sizeof addr.sun_path) {
    return base::make_unexpected("the pipe's path is too long: " + p);
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

std::optional<PeerCredentials> peer_of(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCredentials{cred.pid, cred.uid};
}

// Connects without waiting: a server whose queue is full counts as busy.
base::Result<int, int> connect_now(const sockaddr_un& addr) {
  // Non-blocking, so a full queue fails at once with EAGAIN; create relies on this to tell a busy
  // server from a dead one, which gives ECONNREFUSED.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::make_unexpected(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd);
    return base::make_unexpected(err);
  }
  // Back to blocking mode, which write_all and read_exact depend on: they would report EAGAIN as
  // an error.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::filesystem::path local_pipe_path(std::string_view name,
                                      const std::filesystem::path& fallback_dir) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') return std::filesystem::path(runtime) / name;
  return fallback_dir / name;
}

base::Result<LocalPipeClient, std::string> LocalPipeClient::connect(
    const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return base::make_unexpected(addr.error());
  auto fd = connect_now(*addr);
  if (!fd) return base::make_unexpected(system_text(fd.error()));
  auto peer = peer_of(*fd);
  if (!peer || peer->uid != ::geteuid()) {
    ::close(*fd);
    return base::make_unexpected(std::string("the pipe is served by another user"));
  }
  return LocalPipeClient(*fd, *peer);
}

LocalPipeClient::~LocalPipeClient() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void, std::string> LocalPipeClient::write_all(std::span<const char> bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. send may take
    // only part of the bytes, so the loop goes on with the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(system_text(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void, std::string> LocalPipeClient::read_exact(std::span<char> out) {
  while (!out.empty()) {
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::make_unexpected(system_text(errno));
    }
    // out is not empty here, so zero can only mean that the peer closed its end.
    if (n == 0) return base::make_unexpected(std::string("unexpected end of file"));
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<LocalPipeListener, std::string> LocalPipeListener::create(
    const base::Executor& ex, const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return base::make_unexpected(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::make_unexpected(system_text(errno));
  auto fail = [&](int err) {
    ::close(fd);
    return base::make_unexpected(system_text(err));
  };
  // At most two binds: the first may find a stale file and unlink it, and a second EADDRINUSE is
  // final.
  for (int attempt = 0;; ++attempt) {
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
    int err = errno;
    if (err != EADDRINUSE || attempt > 0) return fail(err);
    // Someone answering there owns the name; a socket of ours that nobody
    // answers is what a process that died left behind.
    auto probe = connect_now(*addr);
    if (probe) {
      ::close(*probe);
      return fail(EADDRINUSE);
    }
    struct stat st{};
    // Only a refused connection to a socket file of our own user allows the unlink; lstat does not
    // follow a symlink, so a link at the path is left alone.
    if (probe.error() != ECONNREFUSED || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      return fail(EADDRINUSE);
    }
    ::unlink(path.c_str());
  }
  // Nobody can connect before listen(), so the mode is set before anyone can.
  struct stat st{};
  if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 || ::listen(fd, 64) != 0) {
    // bind has created the file by now, so failures from here on remove it as well as closing fd.
    int err = errno;
    ::unlink(path.c_str());
    return fail(err);
  }
  boost::asio::local::stream_protocol::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(boost::asio::local::stream_protocol(), fd, ec);
  // A failed assign leaves fd with us, so fail still closes it; on success the acceptor owns it.
  if (ec) {
    ::unlink(path.c_str());
    return fail(ec.value());
  }
  return LocalPipeListener(std::move(acceptor), path, st.st_ino);
}

LocalPipeListener::LocalPipeListener(LocalPipeListener&& o) noexcept
    : acceptor_(std::move(o.acceptor_)), path_(std::move(o.path_)), inode_(o.inode_) {
  // The empty path marks the moved-from listener, whose destructor must not unlink the file the
  // new one serves.
  o.path_.clear();
}

LocalPipeListener::~LocalPipeListener() {
  if (path_.empty()) return;
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

base::Task<base::Result<LocalPipeListener::Socket, boost::system::error_code>>
LocalPipeListener::accept() {
  while (true) {
    auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return base::make_unexpected(ec);
    auto peer = peer_of(socket.native_handle());
    if (peer && peer->uid == ::geteuid()) co_return std::move(socket);
    // A process of another user: closed without a word.
  }
}

}  // namespace platform
