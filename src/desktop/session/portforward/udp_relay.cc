#include "desktop/session/portforward/udp_relay.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/portforward/peer_messages.h"
#include "desktop/session/portforward/udp_send.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
using udp = asio::ip::udp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// When the flow last carried a datagram either way.
struct Activity {
  base::Clock& clock;
  base::Clock::time_point last;
  void touch() { last = clock.now(); }
};

// Ends once the flow carried nothing for the idle limit.
base::Task<void> idle(Activity& activity) {
  for (;;) {
    const auto due = activity.last + kUdpFlowIdleLimit;
    if (activity.clock.now() >= due) co_return;
    co_await base::sleep_until(due);
  }
}

// Reads and drops what the machine sends on the ordered stream after the
// open message, until the stream ends.
base::Task<void> drain_stream(transport::ChannelReceiver& stream) {
  for (;;) {
    auto got = co_await stream.receive_message();
    if (!got || !*got) co_return;
  }
}

void send_on_channel(const transport::Channel& channel, std::span<const std::uint8_t> datagram) {
  (void)channel.send_datagram(encode_udp_packet(datagram));  // a refusal drops the datagram
}

// Three ways at once: the forward's stop, the end of the ordered stream, and
// the datagram loop (its two directions and the idle limit).
base::Task<UdpRelayEnd> relay(transport::Channel& channel, ForwardStopReceiver stop, base::Task<void> datagrams) {
  auto stream = channel.take_receiver();
  auto r = co_await base::race(base::RaceStart::random, forward_stopped(std::move(stop)), drain_stream(stream),
                               std::move(datagrams));
  switch (r.index()) {
    case 0: co_return UdpRelayEnd::stopped;
    case 1: co_return UdpRelayEnd::stream_ended;
    default: co_return UdpRelayEnd::loop_ended;
  }
}

struct LocalFlow {
  std::shared_ptr<PortForwardShared> shared;
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<UdpFlowTable> table;
  std::uint64_t forward_id;
  ForwardStopReceiver stop;
  base::Receiver<base::Bytes> queue;
  udp::endpoint source;
};

// What queued for the flow goes on in one turn, as the listener hands it a
// batch in one turn.
base::Task<void> local_to_channel(base::Receiver<base::Bytes>& queue, const transport::Channel& channel,
                                  Activity& activity) {
  while (auto datagram = co_await queue.recv()) {
    activity.touch();
    send_on_channel(channel, *datagram);
    for (std::size_t taken = 1; taken < kUdpFlowQueue; ++taken) {
      auto more = queue.try_recv();
      if (!more) break;
      send_on_channel(channel, *more);
    }
  }
}

// Sends on the forward's socket, which the listener and every flow of the
// forward share: no operation of this flow is pending on it across a wait
// other than its writability.
base::Task<void> channel_to_source(transport::Channel& channel, udp::socket& socket, const udp::endpoint& source,
                                   Activity& activity) {
  std::vector<base::Bytes> batch;
  batch.reserve(kUdpSendBatch);
  while (co_await next_datagrams(channel, batch, read_udp_packet)) {
    activity.touch();
    co_await send_datagrams(socket, batch, &source);
  }
}

base::Task<void> local_datagrams(transport::Channel& channel, LocalFlow& flow, Activity& activity) {
  co_await base::race(base::RaceStart::random, local_to_channel(flow.queue, channel, activity),
                      channel_to_source(channel, *flow.socket, flow.source, activity), idle(activity));
}

base::Task<void> run_udp_flow(LocalFlow flow) {
  {
    auto channel = flow.shared->connection->open_channel(norla::proto::portforward::kUdpChannelType);
    if (channel && channel->has_datagrams()) {
      pfv1::UdpOpen open;
      open.forward_id = flow.forward_id;
      open.originator = endpoint_from_socket_addr(flow.source.address(), flow.source.port());
      // The machine has nowhere to put a datagram before it accepts the
      // channel: the flow's first datagrams wait in its queue until then.
      auto announce = [](transport::ChannelSender s, pfv1::UdpOpen m) -> base::Task<bool> {
        if (!co_await transport::send_message(s, m)) co_return false;
        co_return (co_await s.wait_answered()).has_value();
      };
      auto sent = co_await base::timeout(kUdpOpenLimit, announce(channel->sender(), std::move(open)));
      if (!sent || !*sent) {
        channel->close(transport::ErrorCode::Cancelled);
      } else {
        Activity activity{base::clock_of(co_await asio::this_coro::executor), {}};
        activity.touch();
        auto end = co_await relay(*channel, flow.stop, local_datagrams(*channel, flow, activity));
        channel->close(end == UdpRelayEnd::stopped ? transport::ErrorCode::Cancelled : transport::ErrorCode::NoError);
      }
    }
  }
  flow.queue = {};
  {
    std::lock_guard lock(flow.table->mu);
    flow.table->flows.erase(flow.source);
  }
  flow.shared->udp_flows.fetch_sub(1);
}

}  // namespace

std::optional<base::Receiver<base::Bytes>> route_datagram(UdpFlowTable& table, std::atomic<std::size_t>& running,
                                                          const udp::endpoint& source, base::Bytes datagram) {
  std::lock_guard lock(table.mu);
  if (auto it = table.flows.find(source); it != table.flows.end()) {
    (void)it->second.try_send(std::move(datagram));  // full or gone: dropped
    return std::nullopt;
  }
  auto count = running.load();
  do {
    if (count >= kMaxUdpFlows) return std::nullopt;
  } while (!running.compare_exchange_weak(count, count + 1));
  auto [tx, rx] = base::bounded<base::Bytes>(kUdpFlowQueue);
  (void)tx.try_send(std::move(datagram));
  table.flows.emplace(source, std::move(tx));
  return std::move(rx);
}

base::Bytes encode_udp_packet(std::span<const std::uint8_t> datagram) {
  pfv1::UdpPacket packet;
  packet.data = base::Bytes::copy_from(datagram);
  return packet.encode();
}

namespace {

// Datagrams one receive call takes from the listener's socket.
constexpr std::size_t kReceiveBatch = 16;

// Buffers and headers for one batched receive.
struct ReceiveBatch {
  std::array<std::array<std::uint8_t, kUdpReceiveBuffer>, kReceiveBatch> data{};
  std::array<sockaddr_storage, kReceiveBatch> sources{};
  std::array<iovec, kReceiveBatch> iov{};
  std::array<mmsghdr, kReceiveBatch> headers{};

  // Takes what the socket holds, up to kReceiveBatch datagrams, without
  // waiting; the count, or the error (would_block when nothing was there).
  base::Result<std::size_t, boost::system::error_code> receive(int fd) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
      iov[i] = {data[i].data(), data[i].size()};
      headers[i] = {};
      headers[i].msg_hdr.msg_name = &sources[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    for (;;) {
      const int n = ::recvmmsg(fd, headers.data(), kReceiveBatch, MSG_DONTWAIT, nullptr);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      return base::make_unexpected(boost::system::error_code(errno, boost::system::system_category()));
    }
  }
  udp::endpoint source(std::size_t i) const {
    udp::endpoint e;
    const auto length = std::min<std::size_t>(headers[i].msg_hdr.msg_namelen, e.capacity());
    std::memcpy(e.data(), &sources[i], length);
    e.resize(length);
    return e;
  }
};

// The listener's datagrams, each to its flow, a new flow started for a new
// source; until the socket fails. A batch is taken from the socket in one
// call and handed on in one turn of the executor: a flow and the far side
// each take a whole batch in a turn, so a batch fits their queues, and a
// burst waits in the socket, one batch per turn, rather than overflowing a
// queue further on. Between two batches the wait is a peek at nothing,
// which completes at once when a datagram is there and otherwise waits for
// the next.
base::Task<void> route_listener_datagrams(std::shared_ptr<udp::socket> socket, std::shared_ptr<PortForwardShared> shared,
                                          std::uint64_t forward_id, ForwardStopReceiver stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto table = std::make_shared<UdpFlowTable>();
  auto batch = std::make_unique<ReceiveBatch>();
  for (;;) {
    auto [ec, ignored] = co_await socket->async_receive(asio::mutable_buffer(), udp::socket::message_peek, kAwait);
    if (ec && ec != asio::error::message_size) co_return;
    auto got = batch->receive(socket->native_handle());
    if (!got) {
      if (got.error() == asio::error::would_block || got.error() == asio::error::try_again) continue;
      co_return;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      const auto& header = batch->headers[i];
      // A datagram longer than the buffer arrives cut short, flagged.
      if ((header.msg_hdr.msg_flags & MSG_TRUNC) != 0 || header.msg_len > kUdpDatagramLimit) continue;
      auto datagram = base::Bytes::copy_from(std::span<const std::uint8_t>(batch->data[i].data(), header.msg_len));
      const auto source = batch->source(i);
      auto flow = route_datagram(*table, shared->udp_flows, source, std::move(datagram));
      if (flow) {
        LocalFlow started{shared, socket, table, forward_id, stop, std::move(*flow), source};
        base::spawn_detached(executor, run_udp_flow(std::move(started)));
      }
    }
  }
}

}  // namespace

base::Task<void> run_udp_listener(udp::socket socket, std::shared_ptr<PortForwardShared> shared,
                                  std::uint64_t forward_id, ForwardStopReceiver stop) {
  socket.non_blocking(true);
  auto shared_socket = std::make_shared<udp::socket>(std::move(socket));
  // Raced against the stop once, not for every datagram: each race cancels
  // the wait that lost.
  co_await base::race(base::RaceStart::random, route_listener_datagrams(shared_socket, shared, forward_id, stop),
                      forward_stopped(stop));
}

base::Task<UdpRelayEnd> relay_udp_connected(transport::Channel& channel, udp::socket& socket,
                                            ForwardStopReceiver stop) {
  Activity activity{base::clock_of(co_await asio::this_coro::executor), {}};
  activity.touch();
  auto from_target = [](udp::socket& s, const transport::Channel& c, Activity& a) -> base::Task<void> {
    std::vector<std::uint8_t> buffer(kUdpReceiveBuffer, 0);
    for (;;) {
      auto [ec, n] = co_await s.async_receive(asio::buffer(buffer), kAwait);
      if (ec == asio::error::message_size) continue;
      if (ec) co_return;
      if (n > kUdpDatagramLimit) continue;
      a.touch();
      send_on_channel(c, std::span<const std::uint8_t>(buffer.data(), n));
    }
  };
  auto to_target = [](transport::Channel& c, udp::socket& s, Activity& a) -> base::Task<void> {
    std::vector<base::Bytes> batch;
    batch.reserve(kUdpSendBatch);
    while (co_await next_datagrams(c, batch, read_udp_packet)) {
      a.touch();
      co_await send_datagrams(s, batch, nullptr);
    }
  };
  auto datagrams = [](base::Task<void> a, base::Task<void> b, base::Task<void> c) -> base::Task<void> {
    co_await base::race(base::RaceStart::random, std::move(a), std::move(b), std::move(c));
  };
  co_return co_await relay(channel, std::move(stop),
                           datagrams(from_target(socket, channel, activity), to_target(channel, socket, activity),
                                     idle(activity)));
}

}  // namespace desktop::session
