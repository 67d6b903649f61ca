/*
 * Plays the agent end of port forwarding: it answers create, delete and listener-report calls,
 * keeps the resulting forwards, and relays TCP and UDP between real sockets and transport
 * channels. Incoming channels enter through serve; a data channel there belongs to a local
 * forward, for which the agent connects to the target. A remote forward runs the other way: the
 * agent listens, and opens a channel for an accepted connection or a new UDP source. One mutex
 * guards the forwards, the control senders and the record that wait_until watches. State changes
 * made through update reach the control channels by way of a queue and one announcing task.
 */
#include "testing/agent/port_forward_agent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/race.h"
#include "base/task.h"
#include "desktop/session/portforward/join.h"
#include "desktop/session/portforward/socket_write.h"
#include "desktop/session/portforward/udp_send.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"
#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
namespace rpc = virtualdesktop::rpc;
namespace rv1 = ::marquen::norla::rpc::v1;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

namespace {

constexpr std::string_view kControlType = "marquen.norla.portforward.v1";
constexpr std::string_view kServiceType = "marquen.norla.portforward.v1.PortForwardService";
constexpr std::string_view kTcpType = "marquen.norla.portforward.v1.tcp";
constexpr std::string_view kUdpType = "marquen.norla.portforward.v1.udp";
constexpr std::array<std::string_view, 4> kTypes = {kControlType, kServiceType, kTcpType, kUdpType};

constexpr std::string_view kCreate = "/marquen.norla.portforward.v1.PortForwardService/CreateForward";
constexpr std::string_view kDelete = "/marquen.norla.portforward.v1.PortForwardService/DeleteForward";
constexpr std::string_view kReport = "/marquen.norla.portforward.v1.PortForwardService/ReportListenerReady";

// Errors come back as the first tuple element instead of being thrown, so the loops below can end
// or refuse on an error code without a try block.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Socket reads are cut to one byte more than this, so an oversized datagram still shows as over
// the limit instead of passing for a full-sized one: 1096 bytes stay 1096, while 1500 become 1097.
constexpr std::size_t kUdpLimit = 1096;

// Accepts literal IP addresses only; nothing is resolved, so "localhost" gives nullopt just as a
// missing endpoint does. A value returned here therefore also proves that the endpoint is present,
// which callers rely on when they read its port.
std::optional<asio::ip::address> address_of(const std::optional<pfv1::Endpoint>& e) {
  if (!e) return std::nullopt;
  boost::system::error_code ec;
  auto a = asio::ip::make_address(e->address, ec);
  if (ec) return std::nullopt;
  return a;
}

pfv1::Endpoint endpoint_text(const asio::ip::address& a, std::uint16_t port) { return {a.to_string(), port}; }

base::Bytes packet(std::span<const std::uint8_t> data) {
  pfv1::UdpPacket p;
  p.data = base::Bytes::copy_from(data);
  return p.encode();
}

// Socket to channel: every read one TcpMessage, the end of the stream the end marker.
base::Task<bool> tcp_up(tcp::socket& socket, transport::ChannelSender channel) {
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kAwait);
    pfv1::TcpMessage m;
    // An end of stream is a half close, not a failure: the end marker goes out and this direction
    // finishes with true, while tcp_down may still be writing to the same socket.
    if (ec == asio::error::eof) {
      m.set_end();
      co_return (co_await transport::send_message(channel, m)).has_value();
    }
    if (ec) co_return false;
    // The bytes are copied because the next read overwrites the buffer.
    m.set_data(base::Bytes::copy_from(std::span<const std::uint8_t>(buffer.data(), n)));
    if (!co_await transport::send_message(channel, m)) co_return false;
  }
}

// Channel to socket, the counterpart of tcp_up. Returns true only after an end marker; a channel
// that ends or fails before it, a message that is neither data nor end, or a failed write gives
// false, which makes relay_tcp close the channel.
base::Task<bool> tcp_down(transport::ChannelReceiver& channel, tcp::socket& socket) {
  // With this set, a synchronous call on the socket reports would_block instead of blocking the
  // executor's thread.
  socket.non_blocking(true);
  for (;;) {
    auto got = co_await transport::receive_decoded<pfv1::TcpMessage>(channel);
    if (!got || !*got) co_return false;
    if (const auto* data = (*got)->data()) {
      if (!co_await desktop::session::write_all(socket, data->span())) co_return false;
      continue;
    }
    if ((*got)->message_case() != pfv1::TcpMessage::MessageCase::kEnd) co_return false;
    boost::system::error_code ec;
    // Passes the participant's half close on to the socket peer, and leaves the receiving side
    // open for tcp_up. An error is ignored, since the peer may already have gone.
    socket.shutdown(tcp::socket::shutdown_send, ec);
    co_return true;
  }
}

// Relays until the participant closes the channel; the agent closes it only
// after a failure of its own.
base::Task<transport::ErrorCode> relay_tcp(transport::Channel channel, tcp::socket socket) {
  auto sender = channel.sender();
  auto receiver = channel.take_receiver();
  // The socket and receiver are references into relay_tcp's frame, which outlives the awaited
  // race. The lambda captures nothing, so its coroutine does not depend on the closure object.
  auto both = [](tcp::socket& s, transport::ChannelSender tx, transport::ChannelReceiver& rx) -> base::Task<bool> {
    auto [up, down] = co_await desktop::session::detail::join_both(tcp_up(s, tx), tcp_down(rx, s));
    co_return up && down;
  };
  auto r = co_await base::race(both(socket, sender, receiver), sender.wait_ended());
  // Index 1 means the channel ended while data was still moving, and its code is the result.
  // Otherwise both directions have finished: after a clean finish the channel is left open for the
  // participant to close, after a failure it is closed as Cancelled first, and either way the code
  // comes from wait_ended.
  if (r.index() == 1) co_return std::get<1>(r);
  if (!std::get<0>(r)) sender.close(transport::ErrorCode::Cancelled);
  co_return co_await sender.wait_ended();
}

// Datagrams of a channel and a UDP socket, both ways, until the participant
// closes the channel. `to` is the peer of an unconnected socket.
base::Task<transport::ErrorCode> relay_udp(transport::Channel& channel, udp::socket& socket,
                                           std::optional<udp::endpoint> to,
                                           base::Receiver<base::Bytes>* from_source) {
  // What queued on the channel goes to the socket in one send call; only a
  // full socket waits.
  auto down = [](transport::Channel& c, udp::socket& s, std::optional<udp::endpoint> peer) -> base::Task<void> {
    // Unwraps the UdpPacket around the payload; a datagram that does not decode yields nullopt.
    const auto read = [](const base::Bytes& d) -> std::optional<base::Bytes> {
      auto p = pfv1::UdpPacket::decode(d);
      if (!p) return std::nullopt;
      return std::move(p->data);
    };
    std::vector<base::Bytes> batch;
    batch.reserve(desktop::session::kUdpSendBatch);
    while (co_await desktop::session::next_datagrams(c, batch, read)) {
      // A null address means the socket is connected. Otherwise the pointer refers to this
      // coroutine's own copy of the endpoint, so it stays valid while the send is suspended.
      co_await desktop::session::send_datagrams(s, batch, peer ? &*peer : nullptr);
    }
  };
  auto up_socket = [](transport::Channel& c, udp::socket& s) -> base::Task<void> {
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      auto [ec, n] = co_await s.async_receive(asio::buffer(buffer), kAwait);
      if (ec) co_return;
      (void)c.send_datagram(packet(std::span<const std::uint8_t>(buffer.data(), std::min(n, kUdpLimit + 1))));
    }
  };
  // Used for a remote forward, where one socket serves many sources. receive_loop alone reads that
  // socket and sorts datagrams by source, so each relay takes its share from a queue instead of
  // reading the socket itself.
  auto up_queue = [](transport::Channel& c, base::Receiver<base::Bytes>& q) -> base::Task<void> {
    while (auto d = co_await q.recv()) (void)c.send_datagram(packet(*d));
  };
  // Messages have no meaning on a UDP channel once the opening one is through, so they are read
  // and discarded.
  auto drain = [](transport::Channel& c) -> base::Task<void> {
    while (auto m = co_await c.receive_message()) {
      if (!*m) break;
    }
  };
  auto sender = channel.sender();
  auto r = co_await base::race(sender.wait_ended(), down(channel, socket, to),
                               from_source ? up_queue(channel, *from_source) : up_socket(channel, socket),
                               drain(channel));
  if (r.index() == 0) co_return std::get<0>(r);
  // A socket error or an exhausted queue can finish the race before the channel has ended; the
  // result is still the channel's own end code, so wait for it.
  co_return co_await sender.wait_ended();
}

}  // namespace

namespace {

constexpr auto kRunning = static_cast<pfv1::ForwardState>(2);
constexpr auto kFailed = static_cast<pfv1::ForwardState>(3);

}  // namespace

// spec is written once in answer, before the forward is listed, and not changed afterwards, which
// is why it is read without the mutex. now changes with reports and connection counts and needs
// it.
struct PortForwardAgent::Forward {
  pfv1::ForwardSpec spec;
  pfv1::Forward now;                          // as announced; under the agent's mutex
  std::vector<base::JoinHandle<void>> tasks;  // the listener of a remote forward
};

// The agent must be owned by a shared_ptr, because serve and listen_remote call shared_from_this.
// The announcing task gets only a weak reference, so it does not keep the agent alive.
std::shared_ptr<PortForwardAgent> PortForwardAgent::create(const base::Executor& executor,
                                                           PortForwardAgentOptions options) {
  auto made = std::make_shared<PortForwardAgent>(PassKey{}, executor, std::move(options));
  auto [tx, rx] = base::unbounded<std::uint64_t>();
  made->announcements_ = std::move(tx);
  base::spawn_detached(executor, announce(made, std::move(rx)));
  return made;
}

// Applies f to the forward's announced state under the mutex and then queues its id. f must not
// call back into a method that takes the mutex.
template <typename F>
void PortForwardAgent::update(const std::shared_ptr<Forward>& forward, F&& f) {
  std::uint64_t id = 0;
  bool current = false;
  {
    std::lock_guard lock(mu_);
    f(forward->now);
    id = forward->now.forward_id;
    // The pointer is compared as well as the id, because with a fixed forward id a later create
    // replaces the entry under the same number. A relay still counting on the replaced forward
    // then announces nothing for the new one.
    current = std::any_of(forwards_.begin(), forwards_.end(),
                          [&](const auto& kv) { return kv.first == id && kv.second == forward; });
  }
  if (current) (void)announcements_.send_now(id);
}

// Sends the state as it is when the id is taken from the queue, not as it was when queued. If the
// connection count goes from 0 to 1 to 2 before this task runs, both announcements carry 2.
base::Task<void> PortForwardAgent::announce(std::weak_ptr<PortForwardAgent> weak, base::Receiver<std::uint64_t> ids) {
  while (auto id = co_await ids.recv()) {
    auto self = weak.lock();
    if (!self) co_return;
    pfv1::ServerMessage update;
    std::vector<transport::ChannelSender> controls;
    {
      std::lock_guard lock(self->mu_);
      auto it = std::find_if(self->forwards_.begin(), self->forwards_.end(),
                             [&](const auto& kv) { return kv.first == *id; });
      // The forward was deleted after its id was queued, so there is nothing left to announce.
      if (it == self->forwards_.end()) continue;
      update.set_forward(it->second->now);
      controls = self->controls_;
    }
    // Drops the strong reference before the sends, which may suspend for long; the message and the
    // senders are local copies and need neither the agent nor its mutex.
    self.reset();
    for (const auto& c : controls) (void)co_await transport::send_message(c, update);
  }
}

PortForwardAgent::PortForwardAgent(PassKey, const base::Executor& executor, PortForwardAgentOptions options)
    : executor_(executor), options_(std::move(options)) {}

PortForwardAgent::~PortForwardAgent() = default;

std::span<const std::string_view> PortForwardAgent::channel_types() { return kTypes; }

// Edits the record under the mutex, then bumps the change counter after releasing it, so that a
// woken waiter can take the mutex in record at once.
template <typename F>
void PortForwardAgent::change(F&& f) {
  {
    std::lock_guard lock(mu_);
    f(record_);
  }
  changes_.modify([](std::uint64_t& v) { ++v; });
}

PortForwardRecord PortForwardAgent::record() const {
  std::lock_guard lock(mu_);
  return record_;
}

// Returns when done accepts a snapshot of the record, but also when the change source ends, so a
// caller that needs the condition must check it again.
base::Task<void> PortForwardAgent::wait_until(std::function<bool(const PortForwardRecord&)> done) const {
  // Subscribing comes before the first check, so a change that falls between the check and the
  // wait is still noticed.
  auto changes = changes_.subscribe();
  for (;;) {
    if (done(record())) co_return;
    if (!co_await changes.changed()) co_return;
  }
}

std::shared_ptr<PortForwardAgent::Forward> PortForwardAgent::forward(std::uint64_t id) const {
  std::lock_guard lock(mu_);
  for (const auto& [fid, f] : forwards_) {
    if (fid == id) return f;
  }
  return nullptr;
}

// Hands back a channel whose type is not handled here, so the caller can offer it elsewhere;
// nullopt means it was taken, even if accepting it failed. TCP and UDP channels are passed on
// unaccepted, because serve_local_channel may still refuse them after reading the opening message.
std::optional<transport::IncomingChannel> PortForwardAgent::serve(transport::IncomingChannel incoming) {
  const std::string type = incoming.channel_type();
  auto self = shared_from_this();
  if (type == kTcpType || type == kUdpType) {
    base::spawn_detached(executor_, serve_local_channel(self, std::move(incoming)));
    return std::nullopt;
  }
  if (type != kControlType && type != kServiceType) return incoming;
  auto channel = incoming.accept();
  if (!channel) return std::nullopt;
  if (type == kControlType) {
    base::spawn_detached(executor_, serve_control(self, std::move(*channel)));
  } else {
    base::spawn_detached(executor_, serve_service(self, std::move(*channel)));
  }
  return std::nullopt;
}

// Registers the channel for forward updates and then reads until it ends, ignoring what the
// participant sends.
base::Task<void> PortForwardAgent::serve_control(std::shared_ptr<PortForwardAgent> self, Channel channel) {
  {
    std::lock_guard lock(self->mu_);
    self->controls_.push_back(channel.sender());
  }
  while (auto m = co_await channel.receive_message()) {
    if (!*m) break;
  }
}

// Calls are handled strictly one after another: the next is not read until the previous answer has
// been sent. A message that is not a call is skipped, and a message that cannot be received or
// decoded ends the service.
base::Task<void> PortForwardAgent::serve_service(std::shared_ptr<PortForwardAgent> self, Channel channel) {
  for (;;) {
    auto m = co_await transport::receive_decoded<rv1::ClientMessage>(channel.receiver());
    if (!m || !*m) co_return;
    const auto* call = (*m)->call();
    if (call == nullptr) continue;
    auto result = co_await self->answer(*call, channel.connection());
    if (!result) continue;
    rv1::ServerMessage out;
    out.set_call_result(std::move(*result));
    if (!co_await transport::send_message(channel.sender(), out)) co_return;
  }
}

// Computes the reply to one call, or nullopt when the call is to be left unanswered. Calls are
// recorded before they are judged, so refused and unknown methods show in the record too.
base::Task<std::optional<rv1::CallResult>> PortForwardAgent::answer(
    const rv1::Call& call, const std::shared_ptr<transport::Connection>& connection) {
  rv1::CallResult result;
  result.request_id = call.request_id;
  // Keeps the part after the last slash, such as "CreateForward". Without a slash rfind gives
  // npos, and npos + 1 wraps to 0, so the whole name is kept.
  change([&](PortForwardRecord& r) { r.methods.push_back(call.method.substr(call.method.rfind('/') + 1)); });
  auto fail = [&](rpc::RpcError e) {
    result.set_error(rpc::make_rpc_status(e));
    return result;
  };
  if (call.method == kCreate) {
    auto request = pfv1::CreateForwardRequest::decode(call.payload);
    if (!request || !request->spec) co_return fail(rpc::RpcError::make(rpc::RpcCode::InvalidArgument, "", "no spec"));
    const auto spec = *request->spec;
    change([&](PortForwardRecord& r) { r.creates.push_back(spec); });
    // The options apply in this order: silence wins over a refusal, and a refusal over an empty
    // response. The spec has been recorded by then, but no forward exists in any of the three
    // cases.
    if (!options_.answer_create) co_return std::nullopt;
    if (options_.refuse_create) co_return fail(*options_.refuse_create);
    if (options_.answer_without_forward) {
      result.set_payload(pfv1::CreateForwardResponse{}.encode());
      co_return result;
    }
    auto f = std::make_shared<Forward>();
    f->spec = spec;
    pfv1::Forward out;
    out.spec = spec;
    {
      std::lock_guard lock(mu_);
      // The argument of value_or is evaluated either way, so next_id_ advances even when a fixed
      // id is used.
      out.forward_id = options_.fixed_forward_id.value_or(next_id_++);
    }
    if (spec.direction == pfv1::ForwardDirection::Remote) {
      auto bound = listen_remote(connection, out.forward_id, f);
      if (!bound) co_return fail(rpc::RpcError::make(rpc::RpcCode::FailedPrecondition, "", "could not listen"));
      out.bound_endpoint = *bound;
      out.state = kRunning;  // a local forward runs once the participant listens
    }
    std::vector<transport::ChannelSender> controls;
    {
      std::lock_guard lock(mu_);
      f->now = out;
      // Only a fixed id can already be listed; the new forward then replaces the old one.
      std::erase_if(forwards_, [&](const auto& kv) { return kv.first == out.forward_id; });
      forwards_.emplace_back(out.forward_id, f);
      controls = controls_;
    }
    change([&](PortForwardRecord& r) { r.forwards.push_back(out); });
    pfv1::ServerMessage update;
    update.set_forward(out);
    // The control channels are sent the new forward before the response is returned to
    // serve_service for sending.
    for (const auto& c : controls) (void)co_await transport::send_message(c, update);
    pfv1::CreateForwardResponse response;
    response.forward = std::move(out);
    result.set_payload(response.encode());
    co_return result;
  }
  if (call.method == kDelete) {
    auto request = pfv1::DeleteForwardRequest::decode(call.payload);
    if (!request) co_return fail(rpc::RpcError::make(rpc::RpcCode::InvalidArgument, "", "bad request"));
    std::shared_ptr<Forward> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = forwards_.begin(); it != forwards_.end(); ++it) {
        if (it->first == request->forward_id) {
          gone = it->second;
          forwards_.erase(it);
          break;
        }
      }
    }
    // Releases the reference after the lock is gone, so that if it is the last one, the forward
    // and its listener tasks are not destroyed under the mutex.
    gone.reset();
    change([&](PortForwardRecord& r) { r.deletes.push_back(request->forward_id); });
    result.set_payload(pfv1::DeleteForwardResponse{}.encode());
    co_return result;
  }
  if (call.method == kReport) {
    auto request = pfv1::ReportListenerReadyRequest::decode(call.payload);
    if (!request) co_return fail(rpc::RpcError::make(rpc::RpcCode::InvalidArgument, "", "bad request"));
    change([&](PortForwardRecord& r) { r.reports.push_back(*request); });
    // Only a local forward takes its state from a report, since there the participant listens. A
    // report for a remote or unknown id is recorded and answered, but changes nothing.
    if (auto f = forward(request->forward_id); f && f->spec.direction == pfv1::ForwardDirection::Local) {
      update(f, [&](pfv1::Forward& now) {
        now.state = request->error ? kFailed : kRunning;
        now.bound_endpoint = request->bound_endpoint;
        now.error = request->error;
      });
    }
    result.set_payload(pfv1::ReportListenerReadyResponse{}.encode());
    co_return result;
  }
  co_return fail(rpc::RpcError::make(rpc::RpcCode::Unimplemented, "UNKNOWN_METHOD", call.method));
}

// Carries one connection or UDP flow of a remote forward: opens a channel, sends the opening
// message first, and relays once the participant accepts. type is a view held across suspensions,
// so it must refer to static text, as the channel type constants do.
template <typename Open, typename Relay>
base::Task<void> PortForwardAgent::open_remote(std::shared_ptr<PortForwardAgent> self, std::weak_ptr<Forward> forward,
                                               std::shared_ptr<transport::Connection> connection,
                                               std::string_view type, Open open, Relay relay) {
  auto channel = connection->open_channel(type);
  if (!channel) co_return;
  if (!co_await transport::send_message(channel->sender(), open)) co_return;
  if (!co_await channel->sender().wait_answered()) co_return;  // refused: the connection log tells why
  // If the forward has gone by now, the relay still runs and its close is still recorded; only the
  // counting is left out.
  auto counted = forward.lock();
  if (counted) self->update(counted, [](pfv1::Forward& now) { ++now.connection_count; });
  auto code = co_await relay(*channel);
  if (counted) self->update(counted, [](pfv1::Forward& now) { --now.connection_count; });
  self->change([&](PortForwardRecord& r) { r.closed.push_back({std::string(type), code}); });
}

// Binds the listener before returning, so the create call can report a failure at once. The result
// holds the address actually bound: for a requested port 0 it names the port the system chose.
std::optional<pfv1::Endpoint> PortForwardAgent::listen_remote(const std::shared_ptr<transport::Connection>& connection,
                                                              std::uint64_t id, const std::shared_ptr<Forward>& made) {
  Forward& forward = *made;
  // The loops it starts live in the forward, so they hold it weakly.
  std::weak_ptr<Forward> weak = made;
  auto address = address_of(forward.spec.listen_endpoint);
  if (!address) return std::nullopt;
  const auto port = static_cast<std::uint16_t>(forward.spec.listen_endpoint->port);
  auto self = shared_from_this();
  boost::system::error_code ec;
  if (forward.spec.protocol == pfv1::ForwardProtocol::Tcp) {
    tcp::acceptor acceptor(executor_);
    tcp::endpoint at(*address, port);
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::nullopt;
    auto bound = acceptor.local_endpoint(ec);
    // The loop's state is passed as parameters, not captured: parameters live in the coroutine's
    // frame, while the closure is destroyed when listen_remote returns.
    auto accept_loop = [](std::shared_ptr<PortForwardAgent> self, std::weak_ptr<Forward> f,
                          std::shared_ptr<transport::Connection> c, std::uint64_t id,
                          tcp::acceptor a) -> base::Task<void> {
      for (;;) {
        auto [ec, socket] = co_await a.async_accept(kAwait);
        if (ec) co_return;
        pfv1::TcpOpen open;
        open.forward_id = id;
        auto peer = socket.remote_endpoint(ec);
        open.originator = endpoint_text(peer.address(), peer.port());
        // The shared_ptr makes the move-only socket fit a copyable callable. The call moves the
        // socket out, so this relay can run only once.
        auto relay = [s = std::make_shared<tcp::socket>(std::move(socket))](transport::Channel& channel) {
          return relay_tcp(std::move(channel), std::move(*s));
        };
        // Detached, so that a participant slow to answer does not hold up the next accept.
        base::spawn_detached(self->executor_, open_remote(self, f, c, kTcpType, std::move(open), std::move(relay)));
      }
    };
    forward.tasks.push_back(base::spawn(executor_, accept_loop(self, weak, connection, id, std::move(acceptor))));
    return endpoint_text(bound.address(), bound.port());
  }
  udp::socket socket(executor_);
  udp::endpoint at(*address, port);
  socket.open(at.protocol(), ec);
  if (!ec) socket.bind(at, ec);
  if (ec) return std::nullopt;
  auto bound = socket.local_endpoint(ec);
  auto receive_loop = [](std::shared_ptr<PortForwardAgent> self, std::weak_ptr<Forward> f,
                         std::shared_ptr<transport::Connection> c, std::uint64_t id,
                         std::shared_ptr<udp::socket> s) -> base::Task<void> {
    // One queue and one channel per source endpoint: the first datagram from a source creates
    // both, later ones only join the queue.
    std::map<udp::endpoint, base::Sender<base::Bytes>> flows;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buffer), from, kAwait);
      if (ec) co_return;
      auto data = base::Bytes::copy_from(std::span<const std::uint8_t>(buffer.data(), std::min(n, kUdpLimit + 1)));
      if (auto it = flows.find(from); it != flows.end()) {
        (void)it->second.try_send(std::move(data));
        continue;
      }
      // The queue bridges the time until the participant accepts. It is bounded at 64 and filled
      // without waiting, so one slow flow cannot stall the loop for the other sources; what does
      // not fit is dropped.
      auto [tx, rx] = base::bounded<base::Bytes>(64);
      (void)tx.try_send(std::move(data));
      flows.emplace(from, std::move(tx));
      pfv1::UdpOpen open;
      open.forward_id = id;
      open.originator = endpoint_text(from.address(), from.port());
      // The callable shares the socket with the listener loop and owns the queue. It lives in
      // open_remote's frame during the relay, so the raw pointer to the queue stays valid.
      auto relay = [s, from, q = std::make_shared<base::Receiver<base::Bytes>>(std::move(rx))](
                       transport::Channel& channel) { return relay_udp(channel, *s, from, q.get()); };
      base::spawn_detached(self->executor_, open_remote(self, f, c, kUdpType, std::move(open), std::move(relay)));
    }
  };
  forward.tasks.push_back(base::spawn(
      executor_, receive_loop(self, weak, connection, id, std::make_shared<udp::socket>(std::move(socket)))));
  return endpoint_text(bound.address(), bound.port());
}

// Serves a data channel of a local forward. The target is reached before the channel is accepted,
// so a failure can still be told as a refusal; a refused channel leaves no entry among the closed
// ones.
base::Task<void> PortForwardAgent::serve_local_channel(std::shared_ptr<PortForwardAgent> self,
                                                       transport::IncomingChannel incoming) {
  const bool is_tcp = incoming.channel_type() == kTcpType;
  auto first = co_await incoming.wait_first_message();
  if (!first) co_return;
  std::uint64_t id = 0;
  std::optional<pfv1::UdpOpen> udp_open;
  if (is_tcp) {
    auto open = pfv1::TcpOpen::decode(*first);
    if (!open) co_return incoming.refuse(transport::OpenFailureReason::AdministrativelyProhibited);
    id = open->forward_id;
  } else {
    // An undecodable UdpOpen becomes a default message and is then judged by the forward id that
    // carries, whereas a bad TcpOpen is refused outright.
    udp_open = pfv1::UdpOpen::decode(*first).value_or(pfv1::UdpOpen{});
    id = udp_open->forward_id;
  }
  auto f = self->forward(id);
  const auto want = is_tcp ? pfv1::ForwardProtocol::Tcp : pfv1::ForwardProtocol::Udp;
  auto target = f ? address_of(f->spec.target_endpoint) : std::nullopt;
  // The channel must match a listed forward in direction and protocol, so a TCP channel naming a
  // UDP forward is refused just like an unknown id.
  if (!f || f->spec.direction != pfv1::ForwardDirection::Local || f->spec.protocol != want || !target) {
    co_return incoming.refuse(transport::OpenFailureReason::AdministrativelyProhibited);
  }
  const auto port = static_cast<std::uint16_t>(f->spec.target_endpoint->port);
  const auto type = incoming.channel_type();
  transport::ErrorCode code{};
  if (is_tcp) {
    tcp::socket socket(self->executor_);
    auto [ec] = co_await socket.async_connect(tcp::endpoint(*target, port), kAwait);
    if (ec) co_return incoming.refuse(transport::OpenFailureReason::ConnectFailed);
    // Waiting for the first message left it in the channel. It has to be read off before relaying,
    // or tcp_down would take the TcpOpen for a TcpMessage.
    auto channel = incoming.accept();
    if (!channel) co_return;
    (void)co_await channel->receive_message();  // the TcpOpen
    self->update(f, [](pfv1::Forward& now) { ++now.connection_count; });
    code = co_await relay_tcp(std::move(*channel), std::move(socket));
    self->update(f, [](pfv1::Forward& now) { --now.connection_count; });
  } else {
    udp::socket socket(self->executor_);
    boost::system::error_code ec;
    socket.open(target->is_v4() ? udp::v4() : udp::v6(), ec);
    // Connecting a UDP socket sends nothing, so an absent target goes unnoticed here. It fixes the
    // peer: only the target's datagrams are received, and sends need no address.
    if (!ec) socket.connect(udp::endpoint(*target, port), ec);
    if (ec) co_return incoming.refuse(transport::OpenFailureReason::ConnectFailed);
    // Keeps the participant waiting for its answer for the configured time; zero skips the timer.
    if (self->options_.udp_accept_delay.count() > 0) {
      asio::steady_timer wait(self->executor_, self->options_.udp_accept_delay);
      (void)co_await wait.async_wait(kAwait);
    }
    auto channel = incoming.accept();
    if (!channel) co_return;
    (void)co_await channel->receive_message();  // the UdpOpen
    self->change([&](PortForwardRecord& r) {
      r.udp_opens.push_back(*udp_open);
      ++r.udp_channels;
    });
    self->update(f, [](pfv1::Forward& now) { ++now.connection_count; });
    // The socket is connected and belongs to this channel alone, so there is no peer address to
    // pass and no source queue.
    code = co_await relay_udp(*channel, socket, std::nullopt, nullptr);
    self->update(f, [](pfv1::Forward& now) { --now.connection_count; });
  }
  self->change([&](PortForwardRecord& r) { r.closed.push_back({type, code}); });
}

}  // namespace norla::testing::agent
