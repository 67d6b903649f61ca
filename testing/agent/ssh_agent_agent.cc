/*
 * Bridges a Unix socket to channels of a transport connection, using the SSH agent's
 * length-prefixed framing on the socket side. serve_ssh_agent_provider waits for the provider's
 * first message, starts listening and reports the path, then runs accept_clients alongside drain,
 * which watches for the provider channel's end. Each accepted program gets its own relay_client
 * coroutine and channel, where RequestReader cuts the byte stream into requests that are answered
 * one at a time.
 */
#include "testing/agent/ssh_agent_agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/race.h"
#include "base/task.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
namespace pb = ::marquen::norla::sshagent::v1;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Largest request body in bytes, checked before the body is allocated, so a bogus length prefix
// cannot demand up to 4 GiB.
constexpr std::uint32_t kLimit = 262144;

// Takes requests off one program's connection: a small request and its
// length come in one read, and what arrived past a request waits for the next.
class RequestReader {
 public:
  explicit RequestReader(Socket& socket) : socket_(socket) {}

  // The next request's body; nothing once the program is gone or framed a
  // length of 0 or above the limit.
  base::Task<std::optional<std::vector<std::uint8_t>>> next() {
    // Collects the four length bytes, however the stream splits them. At most 3 unread bytes are
    // left here, and moving them to the front leaves nearly the whole buffer free for the read.
    while (end_ - begin_ < 4) {
      std::copy(staged_.begin() + begin_, staged_.begin() + end_, staged_.begin());
      end_ -= begin_;
      begin_ = 0;
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(staged_.data() + end_, staged_.size() - end_),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
      end_ += n;
    }
    const std::uint8_t* prefix = staged_.data() + begin_;
    // The length is big-endian and excludes its own four bytes: 00 00 01 02 means a body of 258
    // bytes.
    const std::uint32_t size = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | prefix[3];
    begin_ += 4;
    if (size == 0 || size > kLimit) co_return std::nullopt;
    std::vector<std::uint8_t> body(size);
    // Takes only this request's bytes from the buffer. With 10 bytes staged and a length of 5, 6
    // remain after the prefix, 5 go to the body and 1 stays for the next call.
    const std::size_t staged = std::min<std::size_t>(size, end_ - begin_);
    std::copy_n(staged_.begin() + begin_, staged, body.begin());
    begin_ += staged;
    // The rest of a long body is read straight into place and to its exact size, so no bytes of a
    // later request are consumed.
    if (staged < size) {
      auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(body.data() + staged, size - staged),
                                               asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
    co_return body;
  }

 private:
  // Borrowed, so the socket must outlive the reader; relay_client keeps both in one frame.
  Socket& socket_;
  std::array<std::uint8_t, 4096> staged_{};
  // Unread bytes of staged_ lie in [begin_, end_).
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// One program's connection to the socket: each length-prefixed request goes
// out as one AgentMessage and the answer comes back the same way.
base::Task<void> relay_client(Socket socket, std::shared_ptr<transport::Connection> connection) {
  // If no channel opens, returning destroys the socket, and the program sees its connection close.
  auto opened = connection->open_channel("marquen.norla.sshagent.v1.connection");
  if (!opened) co_return;
  transport::Channel channel = std::move(*opened);
  RequestReader requests(socket);
  for (;;) {
    auto body = co_await requests.next();
    if (!body) break;
    pb::AgentMessage request;
    request.data = base::Bytes::from_vector(std::move(*body));
    if (!co_await transport::send_message(channel.sender(), request)) break;
    // The next request is not read until this answer is written, so answers need no identifiers to
    // be matched with requests.
    auto answer = co_await transport::receive_decoded<pb::AgentMessage>(channel.receiver());
    if (!answer || !*answer) break;
    const auto len = static_cast<std::uint32_t>((*answer)->data.size());
    const std::array<std::uint8_t, 4> out{static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                          static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    // Prefix and body go out in one gathered write, which avoids copying the answer into a joined
    // buffer.
    const std::array<asio::const_buffer, 2> both{asio::buffer(out),
                                                 asio::buffer((*answer)->data.data(), (*answer)->data.size())};
    auto [wec, wn] = co_await asio::async_write(socket, both, asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  channel.close(transport::ErrorCode::NoError);
}

// The acceptor is borrowed from the caller's frame and must outlive this coroutine. Relays are
// detached, so a slow program does not hold up the next one, and they share ownership of the
// connection.
base::Task<void> accept_clients(asio::local::stream_protocol::acceptor& acceptor,
                                std::shared_ptr<transport::Connection> connection) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    base::spawn_detached(executor, relay_client(std::move(socket), connection));
  }
}

// Reads the provider channel until it ends.
base::Task<void> drain(transport::Channel& provider) {
  for (;;) {
    auto m = co_await provider.receive_message();
    if (!m || !*m) co_return;
  }
}

}  // namespace

base::Task<void> serve_ssh_agent_provider(transport::Channel provider,
                                          std::shared_ptr<transport::Connection> connection,
                                          SshAgentMachineOptions options) {
  auto hello = co_await transport::receive_decoded<pb::ProviderRequest>(provider.receiver());
  if (!hello || !*hello) co_return;
  if (options.status_instead) {
    (void)co_await transport::send_message(provider.sender(), *options.status_instead);
    // Keeps the provider channel held open after the substitute status until the participant ends
    // it.
    co_await drain(provider);
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  std::error_code removed;
  // A socket file left at this path would make the bind fail. The error code overload keeps a
  // removal error from throwing.
  std::filesystem::remove(options.socket_path, removed);
  asio::local::stream_protocol::acceptor acceptor(executor,
                                                  asio::local::stream_protocol::endpoint(options.socket_path.string()));
  // Ready is reported only after the acceptor is bound and listening, so a program can connect as
  // soon as it learns the path.
  pb::ProviderStatus ready;
  ready.state = pb::ProviderState::Ready;
  ready.auth_sock_path = options.socket_path.string();
  if (!co_await transport::send_message(provider.sender(), ready)) co_return;
  // The socket lives as long as the provider channel.
  co_await base::race(accept_clients(acceptor, connection), drain(provider));
  // Closing a Unix socket does not delete its file, so the path is removed separately.
  std::filesystem::remove(options.socket_path, removed);
}

}  // namespace norla::testing::agent
