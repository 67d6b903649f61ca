#include "desktop/session/sshagent/local_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace desktop::session {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
namespace agent = norla::proto::sshagent;

std::string local_agent_socket_path(const agent::Environment& env) {
  return env.variable("SSH_AUTH_SOCK").value_or("");
}

base::Result<LocalAgentConnection, std::string> LocalAgentConnection::open(const base::Executor& executor,
                                                                           const std::string& path) {
  if (path.empty()) return base::make_unexpected(std::string("SSH_AUTH_SOCK is not set"));
  sockaddr_un addr{};
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::make_unexpected(std::string("the agent's socket path is too long"));
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking from the start: a server whose backlog is full answers
  // EAGAIN at once instead of holding the runtime's thread.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::make_unexpected(std::string(std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::string text = std::strerror(errno);
    ::close(fd);
    return base::make_unexpected(std::move(text));
  }
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::make_unexpected(ec.message());
  }
  return LocalAgentConnection(std::move(socket));
}

namespace {
std::string io_text(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("the agent closed the connection") : ec.message();
}
}  // namespace

base::Task<base::Result<base::Bytes, std::string>> LocalAgentConnection::exchange(const base::Bytes& request) {
  const auto n = static_cast<std::uint32_t>(request.size());
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(request.data(), request.size())};
  auto [wec, written] = co_await asio::async_write(socket_, out, asio::as_tuple(asio::use_awaitable));
  if (wec) co_return base::make_unexpected(io_text(wec));

  std::array<std::uint8_t, 4> length{};
  auto [lec, got] = co_await asio::async_read(socket_, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  if (lec) co_return base::make_unexpected(io_text(lec));
  const std::uint32_t size = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                             (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  if (!agent::agent_message_size_usable(size)) {
    co_return base::make_unexpected(std::string(agent::kUnusableAnswerText));
  }
  std::vector<std::uint8_t> answer(size);
  auto [aec, read] = co_await asio::async_read(socket_, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (aec) co_return base::make_unexpected(io_text(aec));
  co_return base::Bytes::from_vector(std::move(answer));
}

}  // namespace desktop::session
