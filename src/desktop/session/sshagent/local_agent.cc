/*
 * Connects to the SSH agent's Unix socket and carries requests to it and answers back. open()
 * builds a connection around a non-blocking socket, and exchange() then writes one length-prefixed
 * request and reads one length-prefixed answer. Answer bytes that arrive early wait in staged_
 * between staged_begin_ and staged_end_, and they survive from one exchange to the next. Exchanges
 * on one connection must therefore run one after another. Failures come back as text.
 */
#include "desktop/session/sshagent/local_agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace desktop::session {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
namespace agent = norla::proto::sshagent;

// An unset variable becomes an empty path, which open() turns into its own error text.
std::string local_agent_socket_path(const agent::Environment& env) {
  return env.variable("SSH_AUTH_SOCK").value_or("");
}

base::Result<LocalAgentConnection, std::string> LocalAgentConnection::open(const base::Executor& executor,
                                                                           const std::string& path) {
  if (path.empty()) return base::make_unexpected(std::string("SSH_AUTH_SOCK is not set"));
  sockaddr_un addr{};
  // An equal size is refused too, because the last byte must remain the terminating zero that
  // addr{} put there. With a 108-byte sun_path, 107 characters is the longest path accepted.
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
    // The text is taken before close(), which may overwrite errno.
    std::string text = std::strerror(errno);
    ::close(fd);
    return base::make_unexpected(std::move(text));
  }
  Socket socket(executor);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  // A failed assign leaves the descriptor with this function, so it is closed by hand. Once assign
  // succeeds the socket owns it, and the later error return must not close it again.
  if (ec) {
    ::close(fd);
    return base::make_unexpected(ec.message());
  }
  // Reads and writes are tried at once and wait only when the socket would block.
  socket.non_blocking(true, ec);
  if (ec) return base::make_unexpected(ec.message());
  return LocalAgentConnection(std::move(socket));
}

namespace {
std::string io_text(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("the agent closed the connection") : ec.message();
}
}  // namespace

// Reads from the socket only: bytes that an exchange left in staged_ are not returned here.
base::Task<base::Result<std::size_t, std::string>> LocalAgentConnection::read_some(std::span<std::uint8_t> into) {
  // The reactor tries the read at once and only then waits; the socket stays
  // registered for reading, so a wait costs no re-registration.
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::make_unexpected(io_text(ec));
  co_return n;
}

// The request is held by reference across suspensions, so the caller must keep it alive until the
// task finishes.
base::Task<base::Result<base::Bytes, std::string>> LocalAgentConnection::exchange(const base::Bytes& request) {
  const auto n = static_cast<std::uint32_t>(request.size());
  const std::array<std::uint8_t, 4> prefix{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                           static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(request.data(), request.size())};
  // An idle connection takes a request at once; only the rest, if any, waits.
  boost::system::error_code wec;
  const std::size_t written = socket_.write_some(out, wec);
  if (wec && wec != asio::error::would_block && wec != asio::error::try_again) {
    co_return base::make_unexpected(io_text(wec));
  }
  // Covers a short write as well as one that would block, where written is 0 and everything is
  // still to be sent.
  if (const std::size_t total = prefix.size() + request.size(); written < total) {
    std::array<asio::const_buffer, 2> remaining = out;
    std::size_t skip = written;
    // Drops the bytes already sent from the front of the two buffers. With a 10-byte request and 6
    // bytes written, the first pass removes the whole 4-byte prefix and the second moves 2 bytes
    // into the request.
    for (auto& b : remaining) {
      const std::size_t k = std::min(skip, b.size());
      b += k;
      skip -= k;
    }
    auto [aec, more] = co_await asio::async_write(socket_, remaining, asio::as_tuple(asio::use_awaitable));
    if (aec) co_return base::make_unexpected(io_text(aec));
  }

  while (staged_end_ - staged_begin_ < 4) {
    // Moves the leftover, at most 3 bytes, to the front. Without this, a staged_end_ at the end of
    // the array would leave an empty span to read into, and the loop could make no progress.
    if (staged_begin_ > 0) {
      std::copy(staged_.begin() + staged_begin_, staged_.begin() + staged_end_, staged_.begin());
      staged_end_ -= staged_begin_;
      staged_begin_ = 0;
    }
    auto got = co_await read_some(std::span(staged_).subspan(staged_end_));
    if (!got) co_return base::make_unexpected(std::move(got.error()));
    staged_end_ += *got;
  }
  const std::uint8_t* length = staged_.data() + staged_begin_;
  const std::uint32_t size = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                             (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
  staged_begin_ += 4;
  // The size comes from the peer, so it is checked before it decides an allocation. On this return
  // the prefix is consumed but the body is not, so the connection no longer stands at the start of
  // an answer.
  if (!agent::agent_message_size_usable(size)) {
    co_return base::make_unexpected(std::string(agent::kUnusableAnswerText));
  }
  std::vector<std::uint8_t> answer(size);
  // If the answer has 20 bytes and 12 are staged, 12 are copied and 8 are read below. If it has 5,
  // the other 7 stay staged for the next exchange.
  const std::size_t from_stage = std::min<std::size_t>(size, staged_end_ - staged_begin_);
  std::copy_n(staged_.begin() + staged_begin_, from_stage, answer.begin());
  staged_begin_ += from_stage;
  if (staged_begin_ == staged_end_) staged_begin_ = staged_end_ = 0;
  // The rest straight into the answer: nothing past it is read.
  for (std::size_t have = from_stage; have < size;) {
    auto got = co_await read_some(std::span(answer).subspan(have));
    if (!got) co_return base::make_unexpected(std::move(got.error()));
    have += *got;
  }
  co_return base::Bytes::from_vector(std::move(answer));
}

}  // namespace desktop::session
