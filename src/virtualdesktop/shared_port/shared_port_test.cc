// The shared port on real loopback sockets: binding, the receive loop, and
// the port's own STUN requests against a small server of the test.

#include "virtualdesktop/shared_port/shared_port.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/log.h"
#include "base/notify.h"
#include "base/race.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/shared_port/udp_buffers.h"

namespace virtualdesktop::shared_port {
namespace {

namespace asio = boost::asio;
namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using Time = base::testing::TestRuntime::Time;
using Bytes = std::vector<std::uint8_t>;

const ip::address kV4 = ip::make_address("127.0.0.1");
const ip::address kV6 = ip::make_address("::1");

Bytes request_named(std::string_view name) {
  Bytes m{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Bytes attr{0x00, 0x06, 0x00, static_cast<std::uint8_t>(name.size())};
  attr.insert(attr.end(), name.begin(), name.end());
  while (attr.size() % 4) attr.push_back(0);
  m[3] = static_cast<std::uint8_t>(attr.size());
  m.insert(m.end(), attr.begin(), attr.end());
  return m;
}

// The next datagram of the queue, woken by the queue itself.
base::Task<std::optional<RouteQueue::Datagram>> next_datagram(std::shared_ptr<RouteQueue> q) {
  base::Notifier arrived;
  for (;;) {
    if (auto d = q->take_or_arm([arrived]() mutable { arrived.notify_one(); })) co_return d;
    co_await arrived.notified();
  }
}

TEST(SharedPortSockets, BindsOnePortOnEveryAddress) {
  base::testing::TestRuntime rt;
  auto port = SharedPort::bind(rt.executor(), 0, {kV6, kV4, kV4});
  ASSERT_TRUE(port);
  auto locals = port->local_addresses();
  ASSERT_EQ(locals.size(), 2u);  // IPv4 first, the repeat left out
  EXPECT_EQ(locals[0].address(), kV4);
  EXPECT_EQ(locals[1].address(), kV6);
  EXPECT_NE(port->port(), 0);
  EXPECT_EQ(locals[1].port(), port->port());

  // The port is taken now: a second shared port on it gets nothing.
  EXPECT_FALSE(SharedPort::bind(rt.executor(), port->port(), {kV4, kV6}));

  // An address the machine does not have is skipped, the others are bound.
  auto bound = bind_shared_port_sockets(rt.executor(), {kV4, ip::make_address("192.0.2.1"), kV6}, 0);
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0]->local().address(), kV4);
  EXPECT_EQ(bound[1]->local().address(), kV6);

  // Collecting stops at the first address that cannot be bound.
  const std::vector<ip::address> three{kV4, ip::make_address("192.0.2.1"), kV6};
  auto leading = collect_shared_port_sockets(rt.executor(), three, 0);
  ASSERT_EQ(leading.size(), 1u);
  EXPECT_EQ(leading[0]->local().address(), kV4);
  EXPECT_FALSE(bind_next_shared_port_socket(rt.executor(), three, 0, leading));
  EXPECT_EQ(leading.size(), 1u);
  EXPECT_EQ(collect_shared_port_sockets(rt.executor(), std::vector<ip::address>{kV6, kV4}, 0).size(), 2u);

  auto other_port = bind_shared_port_sockets(rt.executor(), {kV4}, 0);
  auto wanted = collect_shared_port_addresses({kV6, kV4, ip::make_address("127.0.0.2")}, false, other_port);
  EXPECT_EQ(wanted, (std::vector<ip::address>{ip::make_address("127.0.0.2")}));
  EXPECT_EQ(collect_shared_port_addresses({kV6, kV4}, true, other_port), (std::vector<ip::address>{kV6}));

  // From the setting: nothing without it; on the machine's addresses with it
  // (in this namespace only loopback ones, which are taken only when asked).
  EXPECT_FALSE(bind_shared_port(rt.executor(), std::nullopt, true));
  EXPECT_FALSE(bind_shared_port(rt.executor(), 0, false));
  auto configured = bind_shared_port(rt.executor(), 0, true);
  ASSERT_TRUE(configured);
  EXPECT_EQ(configured->local_addresses().size(), 2u);
}

int receive_buffer_of(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  return ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

TEST(SharedPortSockets, TakeTheSessionBuffersTheKernelAllows) {
  base::testing::TestRuntime rt;
  ip::udp::socket fresh(rt.executor(), ip::udp::endpoint(kV4, 0));
  const int stock = receive_buffer_of(fresh.native_handle());
  // What the kernel gives for the ask depends on net.core.rmem_max; a
  // fresh socket asking the same is the measure.
  const UdpBuffers session = enlarge_udp_buffers(fresh.native_handle());
  EXPECT_GT(session.receive, stock);
  EXPECT_GT(session.send, 0);
  auto s = bind_shared_port_socket(rt.executor(), Endpoint(kV4, 0));
  ASSERT_TRUE(s);
  EXPECT_EQ(receive_buffer_of(s->socket().native_handle()), session.receive);
}

TEST(SharedPortSockets, RelayWakesSendersThatFoundTheSocketFull) {
  base::testing::TestRuntime rt;
  auto s = bind_shared_port_socket(rt.executor(), Endpoint(kV4, 0));
  ASSERT_TRUE(s);
  auto relay = rt.spawn(run_shared_port_writable_relay(s));
  int woken = 0;
  for (int round = 1; round <= 2; ++round) {
    {
      std::lock_guard lock(s->waiting().mu);
      s->waiting().wakers.push_back([&] { ++woken; });
      s->waiting().wakers.push_back([&] { ++woken; });
    }
    s->waiting().added.notify_one();
    auto r = rt.run(
        [](int& woken, int want) -> base::Task<bool> {
          for (int i = 0; i < 1000 && woken < want; ++i) co_await base::sleep(1ms);
          co_return woken == want;
        }(woken, 2 * round));
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r) << "round " << round;
  }
  EXPECT_FALSE(relay.is_finished());
}

TEST(SharedPortSockets, ReceivedDatagramsReachTheirRouteAndRepliesComeBack) {
  base::testing::TestRuntime rt;
  auto port = SharedPort::bind(rt.executor(), 0, {kV4});
  ASSERT_TRUE(port);
  auto route = port->open_route({});
  route->set_ufrag("frag");
  auto sock = route->claim(kV4);
  ASSERT_TRUE(sock);

  ip::udp::socket peer(rt.executor(), ip::udp::endpoint(kV4, 0));
  Endpoint to(kV4, port->port());
  auto result = rt.run(
      [](ip::udp::socket& peer, Endpoint to, Route::Socket sock) -> base::Task<bool> {
        // A stranger's DTLS is dropped; its request naming our fragment gets through.
        Bytes dtls{22, 0xfe, 0xfd, 0, 1};
        co_await peer.async_send_to(asio::buffer(dtls), to, asio::use_awaitable);
        auto request = request_named("frag:remote");
        co_await peer.async_send_to(asio::buffer(request), to, asio::use_awaitable);
        auto got = co_await next_datagram(sock.queue);
        if (!got || got->bytes != request || got->source != peer.local_endpoint()) co_return false;

        // What the route sends goes out of the shared port, and the peer it
        // went to is known from then on.
        Bytes reply{1, 2, 3};
        if (sock.send_to(reply, peer.local_endpoint(), [] {}).kind != PortSocket::Sent::sent) co_return false;
        Bytes in(16);
        Endpoint from;
        auto n = co_await peer.async_receive_from(asio::buffer(in), from, asio::use_awaitable);
        if (n != 3 || from != to) co_return false;
        co_await peer.async_send_to(asio::buffer(dtls), to, asio::use_awaitable);
        auto again = co_await next_datagram(sock.queue);
        co_return again && again->bytes == dtls && sock.queue->size() == 0;
      }(peer, to, *sock),
      Time::frozen);
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST(SharedPortSockets, ReceiverEndsOnceTheRouterIsGone) {
  base::testing::LogCapture log;
  base::testing::TestRuntime rt;
  auto s = bind_shared_port_socket(rt.executor(), Endpoint(kV4, 0));
  ASSERT_TRUE(s);
  auto router = std::make_shared<Router>(base::shared_clock_of(rt.executor()));
  auto receiver = rt.spawn(run_shared_port_receiver(s, s->local(), router));
  rt.run_until_idle();
  router.reset();
  EXPECT_FALSE(receiver.is_finished());

  ip::udp::socket peer(rt.executor(), ip::udp::endpoint(kV4, 0));
  Bytes d{22, 1};
  peer.send_to(asio::buffer(d), s->local());
  auto r = rt.run(
      [](base::JoinHandle<void>& h) -> base::Task<bool> {
        auto j = co_await base::timeout(5s, h.join());
        co_return j && j->has_value();
      }(receiver),
      Time::frozen);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  // It ends quietly: no warning, the datagram left unread by anyone.
  for (const auto& e : log.events()) {
    EXPECT_LT(e.level, base::log::Level::warn) << e.message;
  }
}

// The error a peer's ICMP "port unreachable" leaves on the socket is read
// and passed over: the receiver goes on with the next datagram.
TEST(SharedPortSockets, ReceiverGoesOnAfterARefusedSend) {
  base::testing::LogCapture log;
  base::testing::TestRuntime rt;
  auto s = bind_shared_port_socket(rt.executor(), Endpoint(kV4, 0));
  ASSERT_TRUE(s);
  auto router = std::make_shared<Router>(base::shared_clock_of(rt.executor()));
  auto route = std::make_shared<Route>(router, std::vector{s}, std::vector<StunServer>{});
  route->set_ufrag("frag");
  auto sock = route->claim(kV4);
  ASSERT_TRUE(sock);

  // A port nobody listens on; only a connected UDP socket hears of the refusal.
  Endpoint gone;
  {
    ip::udp::socket probe(rt.executor(), ip::udp::endpoint(kV4, 0));
    gone = probe.local_endpoint();
  }
  s->socket().connect(gone);
  Bytes hello{22, 1};
  s->socket().send(asio::buffer(hello));
  pollfd readable{s->socket().native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  ASSERT_TRUE(readable.revents & POLLERR);

  auto receiver = rt.spawn(run_shared_port_receiver(s, s->local(), router));
  rt.run_until_idle();
  EXPECT_FALSE(receiver.is_finished());
  int pending_error = -1;
  socklen_t length = sizeof pending_error;
  ASSERT_EQ(::getsockopt(s->socket().native_handle(), SOL_SOCKET, SO_ERROR, &pending_error, &length), 0);
  EXPECT_EQ(pending_error, 0) << "the receiver took the refusal";

  // The port comes alive: what it sends now reaches the route.
  ip::udp::socket peer(rt.executor(), gone);
  auto request = request_named("frag:remote");
  peer.send_to(asio::buffer(request), s->local());
  auto got = rt.run(next_datagram(sock->queue), Time::frozen);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((**got).bytes, request);
  EXPECT_FALSE(receiver.is_finished());
  for (const auto& e : log.events()) EXPECT_LT(e.level, base::log::Level::warn) << e.message;
  receiver.stop();
  rt.run_until_idle();
}

// Answers each Binding request with the given reflexive address.
base::Task<void> stun_server(ip::udp::socket& s, Endpoint reported) {
  Bytes in(2048);
  for (;;) {
    Endpoint from;
    auto n = co_await s.async_receive_from(asio::buffer(in), from, asio::use_awaitable);
    if (n != 20 || in[1] != 0x01) continue;
    Bytes out(in.begin(), in.begin() + 20);
    out[0] = 0x01;
    out[1] = 0x01;
    std::uint16_t p = reported.port() ^ 0x2112;
    std::uint32_t a = reported.address().to_v4().to_uint() ^ kStunMagicCookie;
    Bytes attr{0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(p >> 8),
               static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(a >> 24),
               static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
               static_cast<std::uint8_t>(a)};
    out[3] = 12;
    out.insert(out.end(), attr.begin(), attr.end());
    co_await s.async_send_to(asio::buffer(out), from, asio::use_awaitable);
  }
}

TEST(SharedPortSockets, OwnStunRequestsGiveReflexiveCandidates) {
  base::testing::TestRuntime rt;
  auto port = SharedPort::bind(rt.executor(), 0, {kV4, kV6});
  ASSERT_TRUE(port);
  ip::udp::socket server(rt.executor(), ip::udp::endpoint(kV4, 0));
  Endpoint reported(ip::make_address("203.0.113.9"), 7000);
  auto serving = rt.spawn(stun_server(server, reported));
  auto url = "stun:127.0.0.1:" + std::to_string(server.local_endpoint().port());
  auto route = port->open_route({"turn:relay.example.net", url});

  std::vector<std::string> lines;
  auto done = rt.run(gather_shared_port_candidates(
                         port, route, [&](std::string line) { lines.push_back(std::move(line)); }),
                     Time::frozen);
  ASSERT_TRUE(done);
  auto p = std::to_string(port->port());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" 127.0.0.1 " + p + " typ host"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" ::1 " + p + " typ host"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" 203.0.113.9 7000 typ srflx raddr 127.0.0.1 rport " + p), std::string::npos)
      << lines[2];
  EXPECT_EQ(port->router()->pending_count(), 0u);
  serving.stop();
  rt.run_until_idle();
}

TEST(SharedPortSockets, ServersThatDoNotAnswerAreGivenUp) {
  base::testing::TestRuntime rt;
  auto port = SharedPort::bind(rt.executor(), 0, {kV4});
  ASSERT_TRUE(port);
  // A server that reads and never answers, and one that reports our own
  // address back (no reflexive candidate then).
  ip::udp::socket silent(rt.executor(), ip::udp::endpoint(kV4, 0));
  auto route = port->open_route({"stun:127.0.0.1:" + std::to_string(silent.local_endpoint().port())});
  auto seen = rt.run(port->observe(route, port->local_addresses()));  // virtual time
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, (std::vector<std::optional<Endpoint>>{std::nullopt}));
  EXPECT_EQ(port->router()->pending_count(), 0u);

  ip::udp::socket mirror(rt.executor(), ip::udp::endpoint(kV4, 0));
  auto serving = rt.spawn(stun_server(mirror, port->local_addresses()[0]));
  auto mirrored = port->open_route({"stun:127.0.0.1:" + std::to_string(mirror.local_endpoint().port())});
  std::vector<std::string> lines;
  auto done = rt.run(gather_shared_port_candidates(port, mirrored, [&](std::string l) { lines.push_back(l); }),
                     Time::frozen);
  ASSERT_TRUE(done);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("typ host"), std::string::npos);
  serving.stop();
  rt.run_until_idle();
}

}  // namespace
}  // namespace virtualdesktop::shared_port
