/*
 * Opens the two channels of port forwarding and answers the connection channels the machine opens
 * for remote forwards. Opening starts two detached tasks, a reader that turns control messages
 * into session events and a forward manager that shares its state with the returned
 * PortForwarding. An incoming channel stays unanswered while its open message is read, its forward
 * is looked up in that state and its target is connected, so that an unknown forward or an
 * unreachable target can still be refused. Then it is accepted and relayed.
 */
#include "desktop/session/portforward/portforward_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/race.h"
#include "base/task.h"
#include "desktop/session/channels/service_channels.h"
#include "desktop/session/portforward/forward_manager.h"
#include "desktop/session/portforward/peer_messages.h"
#include "desktop/session/portforward/tcp_relay.h"
#include "desktop/session/portforward/udp_relay.h"
#include "norla/proto/portforward/forward_calls.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
namespace pf = norla::proto::portforward;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Until `creating` reads false (at once when it already does).
base::Task<void> creation_settled(base::WatchReceiver<bool> creating) {
  while (creating.peek()) {
    if (!co_await creating.changed()) co_return;
  }
}

base::Task<std::optional<tcp::socket>> connect_tcp(const AddressLiteral& target) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [](tcp::socket& s, tcp::endpoint at) -> base::Task<boost::system::error_code> {
    auto [ec] = co_await s.async_connect(at, kAwait);
    co_return ec;
  };
  auto done = co_await base::timeout(kTcpConnectLimit, connect(socket, tcp::endpoint(target.address, target.port)));
  // An empty `done` means the 60 seconds ran out, and a set error code converts to true, so just a
  // connect that finished without error gets past this.
  if (!done || *done) co_return std::nullopt;
  co_return std::move(socket);
}

std::optional<udp::socket> connect_udp(const base::Executor& executor, const AddressLiteral& target) {
  udp::socket socket(executor);
  udp::endpoint at(target.address, target.port);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free local port; the wildcard address has to be of the target's
  // family or the bind fails.
  const auto any = at.protocol() == udp::v4() ? udp::endpoint(asio::ip::address_v4::any(), 0)
                                              : udp::endpoint(asio::ip::address_v6::any(), 0);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(any, ec);
  // Connecting a UDP socket sends nothing, it just fixes the peer address: success does not show
  // that something listens at the target.
  if (!ec) socket.connect(at, ec);
  if (ec) return std::nullopt;
  return socket;
}

}  // namespace

base::Result<std::shared_ptr<PortForwarding>, std::string> open_portforward_channels(
    const base::Executor& executor, const std::shared_ptr<transport::Connection>& connection,
    SessionEventCallback events) {
  auto control = connection->open_channel(pf::kControlChannelType);
  if (!control) return base::make_unexpected(control.error().text());
  base::spawn_detached(executor, read_portforward_control(std::move(*control), events));
  auto service = connection->open_channel(pf::kServiceChannelType);
  if (!service) return base::make_unexpected(service.error().text());
  auto shared = std::make_shared<PortForwardShared>(connection, spawn_rpc_client(executor, std::move(*service)));
  WantedForwards wanted(std::vector<pfv1::ForwardSpec>{});
  // Subscribed before `wanted` is moved into the PortForwarding below.
  base::spawn_detached(executor, run_forward_manager(wanted.subscribe(), shared, std::move(events)));
  return std::make_shared<PortForwarding>(std::move(shared), std::move(wanted));
}

base::Task<void> read_portforward_control(transport::Channel channel, SessionEventCallback events) {
  for (;;) {
    auto got = co_await transport::receive_decoded<pfv1::ServerMessage>(channel.receiver());
    if (!got || !*got) co_return;
    // A message that decodes but carries no forward is passed over and the reading goes on.
    if (auto* forward = (*got)->forward()) (*events)(session_event::ForwardUpdated{std::move(*forward)});
  }
}

base::Task<void> serve_remote_forward_channel(std::shared_ptr<PortForwardShared> shared,
                                              transport::IncomingChannel incoming) {
  const bool is_tcp = incoming.channel_type() == pf::kTcpChannelType;
  auto first = co_await base::timeout(kRemoteOpenLimit, incoming.wait_first_message());
  if (!first || !*first) co_return;  // released undecided
  const auto forward_id = read_open_forward_id(**first, is_tcp);
  if (!forward_id) co_return incoming.refuse(transport::OpenFailureReason::AdministrativelyProhibited);
  const auto protocol = is_tcp ? pfv1::ForwardProtocol::Tcp : pfv1::ForwardProtocol::Udp;
  auto target = lookup_remote_target(*shared, *forward_id, protocol);
  // The machine may open a channel while its forward is still being created and not yet in the
  // table. The wait is bounded, and the second lookup decides however the wait ended. With the
  // other limits a TCP channel can go 15 + 40 + 60 = 115 seconds before its answer.
  if (!target) {
    (void)co_await base::timeout(kCreatingLimit, creation_settled(shared->creating.subscribe()));
    target = lookup_remote_target(*shared, *forward_id, protocol);
  }
  if (!target) co_return incoming.refuse(transport::OpenFailureReason::AdministrativelyProhibited);

  const auto executor = co_await asio::this_coro::executor;
  if (is_tcp) {
    auto socket = co_await connect_tcp(target->address);
    if (!socket) co_return incoming.refuse(transport::OpenFailureReason::ConnectFailed);
    auto channel = incoming.accept();
    if (!channel) co_return;
    // wait_first_message left the message queued; unless it is taken here, relay_tcp would read it
    // as the first TcpMessage.
    auto open = co_await channel->receive_message();  // the open message, read above already
    if (!open || !*open) co_return;
    co_await relay_tcp(std::move(*channel), std::move(*socket), std::move(target->stop));
    co_return;
  }
  auto socket = connect_udp(executor, target->address);
  if (!socket) co_return incoming.refuse(transport::OpenFailureReason::ConnectFailed);
  auto channel = incoming.accept();
  if (!channel || !channel->has_datagrams()) co_return;
  auto open = co_await channel->receive_message();
  if (!open || !*open) co_return;
  // Unlike relay_tcp, this borrows the channel and the socket, which live in this coroutine's
  // frame, so the close code is chosen here.
  auto end = co_await relay_udp_connected(*channel, *socket, std::move(target->stop));
  channel->close(end == UdpRelayEnd::stopped ? transport::ErrorCode::Cancelled : transport::ErrorCode::NoError);
}

void SessionPortForwardService::serve_remote_forward_channel(const std::shared_ptr<PortForwarding>& forwarding,
                                                             transport::IncomingChannel channel) const {
  // `session::` names the free function, which this member would otherwise hide. The task holds
  // the shared state itself and does not need `forwarding` to stay alive.
  base::spawn_detached(executor_, session::serve_remote_forward_channel(forwarding->shared(), std::move(channel)));
}

}  // namespace desktop::session
