#include "desktop/session/portforward/tcp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <span>
#include <vector>

#include "base/race.h"
#include "base/task.h"
#include "desktop/session/portforward/join.h"
#include "desktop/session/portforward/peer_messages.h"
#include "desktop/session/portforward/socket_write.h"
#include "norla/proto/portforward/forward_calls.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kSocketBuffer = 1 << 20;

// What one read brings goes to the channel in one write: the transport's
// cost per write (its send turn and budgets) is paid once for up to
// kMaxSpaces frames. The socket's receive buffer is sized so that that
// much can wait in it while the write goes on.
base::Task<bool> copy_socket_to_channel(tcp::socket& socket, transport::ChannelSender channel) {
  boost::system::error_code buffer_ec;
  socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), buffer_ec);  // a refusal keeps the default
  TcpReadFrames frames;
  std::array<asio::mutable_buffer, TcpReadFrames::kMaxSpaces> buffers;
  for (;;) {
    const auto counters = channel.connection()->channel_counters(channel.id());
    const std::uint64_t credit =
        counters && counters->send_limit > counters->sent ? counters->send_limit - counters->sent : 0;
    const auto spaces = frames.spaces(credit);
    for (std::size_t i = 0; i < spaces.size(); ++i) buffers[i] = asio::buffer(spaces[i].data(), spaces[i].size());
    auto [ec, n] =
        co_await socket.async_read_some(std::span<const asio::mutable_buffer>(buffers.data(), spaces.size()), kAwait);
    if (ec == asio::error::eof) {
      pfv1::TcpMessage message;
      message.set_end();
      co_return (co_await transport::send_message(channel, message)).has_value();
    }
    if (ec) co_return false;
    auto run = frames.take_frames(n);
    // As send_message would: a message larger than the channel carries ends
    // the relay. The first message of the run is its largest.
    auto max = channel.max_message_size();
    if (!max || transport::read_varint(run.span()).value > *max) co_return false;
    if (!co_await channel.write_frame(std::move(run))) co_return false;
  }
}

base::Task<bool> copy_channel_to_socket(transport::ChannelReceiver& channel, tcp::socket& socket) {
  for (;;) {
    auto received = co_await channel.receive_queued_message();
    if (!received || !*received) co_return false;
    auto piece = read_tcp_piece(**received);
    if (std::holds_alternative<TcpInvalid>(piece)) co_return false;
    if (const auto* data = std::get_if<base::Bytes>(&piece)) {
      if (!co_await write_all(socket, data->span())) co_return false;
      channel.release_next_received_credit();
      continue;
    }
    channel.release_next_received_credit();
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return !ec || ec == asio::error::not_connected;
  }
}

}  // namespace

base::Task<void> relay_tcp(transport::Channel channel, tcp::socket socket, ForwardStopReceiver stop) {
  // Writes to the socket are tried at once and awaited only when it is full.
  boost::system::error_code mode_ec;
  socket.non_blocking(true, mode_ec);
  if (mode_ec) {
    channel.sender().close(transport::ErrorCode::Cancelled);
    co_return;
  }
  auto sender = channel.sender();
  auto receiver = channel.take_receiver();
  // A direction that fails ends the other: the application's socket and the
  // channel both close at once, whatever the other side still does.
  auto outcome = co_await base::race(
      detail::both_succeed(copy_socket_to_channel(socket, sender), copy_channel_to_socket(receiver, socket)),
      forward_stopped(std::move(stop)));
  const bool clean = outcome.index() == 0 && std::get<0>(outcome);
  sender.close(clean ? transport::ErrorCode::NoError : transport::ErrorCode::Cancelled);
  if (!clean) {
    // A stream cut short (the machine gone, the peer's end missing) must
    // not reach the application as a clean end that looks whole: it is
    // reset. Closed here: the socket's destructor would take the linger
    // setting back.
    boost::system::error_code ec;
    socket.set_option(tcp::socket::linger(true, 0), ec);
    socket.close(ec);
  }
}

base::Task<void> forward_local_tcp_connection(std::shared_ptr<transport::Connection> connection,
                                              std::uint64_t forward_id, tcp::socket socket, tcp::endpoint peer,
                                              ForwardStopReceiver stop) {
  auto channel = connection->open_channel(norla::proto::portforward::kTcpChannelType);
  if (!channel) co_return;
  pfv1::TcpOpen open;
  open.forward_id = forward_id;
  open.originator = endpoint_from_socket_addr(peer.address(), peer.port());
  auto sender = channel->sender();
  auto announce = [](transport::ChannelSender s, pfv1::TcpOpen m) -> base::Task<bool> {
    if (!co_await transport::send_message(s, m)) co_return false;
    co_return (co_await s.wait_answered()).has_value();
  };
  auto opened = co_await base::timeout(kTcpOpenLimit, announce(sender, std::move(open)));
  if (!opened || !*opened) {
    sender.close(transport::ErrorCode::Cancelled);
    co_return;
  }
  co_await relay_tcp(std::move(*channel), std::move(socket), std::move(stop));
}

base::Task<void> run_tcp_listener(tcp::acceptor listener, std::shared_ptr<PortForwardShared> shared,
                                  std::uint64_t forward_id, ForwardStopReceiver stop) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto accept = [](tcp::acceptor& l) -> base::Task<std::tuple<boost::system::error_code, tcp::socket>> {
      co_return co_await l.async_accept(kAwait);
    };
    auto got = co_await base::race(base::RaceStart::random, accept(listener), forward_stopped(stop));
    if (got.index() == 1) co_return;
    auto& [ec, socket] = std::get<0>(got);
    if (ec) co_return;
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone again
    base::spawn_detached(executor, forward_local_tcp_connection(shared->connection, forward_id, std::move(socket),
                                                                peer, stop));
  }
}

}  // namespace desktop::session
