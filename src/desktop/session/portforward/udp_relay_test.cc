// Forwarded UDP through the agent stand-in to a real echo server on
// loopback, both ways, and how the listener sorts datagrams into flows.

#include "desktop/session/portforward/udp_relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "desktop/session/portforward/testing_fixture.h"

namespace desktop::session {
namespace {

using namespace std::chrono_literals;
using base::testing::TestRuntime;
using testing::AgentRecord;
using testing::ForwardingPair;
using testing::make_spec;
using D = pfv1::ForwardDirection;
using P = pfv1::ForwardProtocol;
namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
using udp = asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");

// A local application's UDP socket.
struct App {
  explicit App(TestRuntime& rt) : rt(rt), socket(rt.executor(), udp::endpoint(kLoopback, 0)) {
    socket.non_blocking(true);
  }
  void send(std::size_t size, const udp::endpoint& to) {
    socket.send_to(asio::buffer(std::vector<char>(size, 'u')), to);
  }
  // The sizes of what comes back, until a datagram of `last` bytes.
  std::vector<std::size_t> sizes_until(std::size_t last, std::chrono::milliseconds limit = 20s) {
    std::vector<std::size_t> sizes;
    std::vector<char> buffer(70000);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      auto n = socket.receive(asio::buffer(buffer), 0, ec);
      if (!ec) {
        sizes.push_back(n);
        if (n == last) break;
        continue;
      }
      if (rt.run_until_idle() == 0) rt.context().run_one_for(5ms);
    }
    return sizes;
  }
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  TestRuntime& rt;
  udp::socket socket;
};

// One local forward to `target`; where it listens, once the machine bound it.
std::optional<udp::endpoint> local_forward(ForwardingPair& pair, std::uint16_t target) {
  pair.forwarding->set_wanted({make_spec(D::Local, P::Udp, "127.0.0.1", 0, "127.0.0.1", target)});
  if (!pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 1; })) return std::nullopt;
  const auto port = pair.agent_side->record().reports[0].bound_endpoint->port;
  return udp::endpoint(kLoopback, static_cast<std::uint16_t>(port));
}

TEST(UdpForwarding, DatagramsUpToTheLimitTravelBothWaysOneFlowPerSource) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_udp_echo(rt);
  auto local = make_spec(D::Local, P::Udp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  auto remote = make_spec(D::Remote, P::Udp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  pair.forwarding->set_wanted({local, remote});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 1 && r.forwards.size() == 2; }));
  const auto record = pair.agent_side->record();
  const udp::endpoint local_at(kLoopback, static_cast<std::uint16_t>(record.reports[0].bound_endpoint->port));
  const udp::endpoint remote_at(kLoopback, static_cast<std::uint16_t>(record.forwards[1].bound_endpoint->port));

  for (const auto& at : {local_at, remote_at}) {
    App app(rt);
    // In order on one flow: were the long one forwarded, it would come back first.
    app.send(1097, at);
    app.send(0, at);
    app.send(1096, at);
    app.send(3, at);
    EXPECT_EQ(app.sizes_until(3), (std::vector<std::size_t>{0, 1096, 3})) << at.port();
  }

  App second(rt);
  second.send(3, local_at);
  EXPECT_EQ(second.sizes_until(3), (std::vector<std::size_t>{3}));
  const auto opens = pair.agent_side->record().udp_opens;
  ASSERT_EQ(opens.size(), 2u) << "two sources, two channels";
  EXPECT_NE(opens[0].originator->port, opens[1].originator->port);
  EXPECT_EQ(opens[1].originator->port, second.port());
  EXPECT_EQ(opens[1].originator->address, "127.0.0.1");
}

// A burst sent before the relay runs at all. The listener takes at most 16
// datagrams per receive and hands them on in one turn of the executor; each
// step after it, up to the stand-in's socket on the far side, takes in one
// turn what queued for it, so no batch outgrows the far side's channel queue
// of 32 (here the whole burst came through). A relay that hands the whole
// burst on in one turn loses most of it there (it kept 33 of these 200).
TEST(UdpForwarding, ABurstIsHandedOnAtThePaceTheFarSideTakesIt) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_udp_echo(rt);
  const auto at = local_forward(pair, echo.port());
  ASSERT_TRUE(at);
  App app(rt);
  // The flow's channel first, so that the burst meets a running flow.
  app.send(3, *at);
  ASSERT_EQ(app.sizes_until(3), (std::vector<std::size_t>{3}));
  constexpr std::size_t kBurst = 200;
  for (std::size_t i = 0; i < kBurst; ++i) app.send(100 + i, *at);
  for (int i = 0; i < 20; ++i) {
    if (rt.run_until_idle() == 0) rt.context().run_one_for(5ms);
  }
  app.send(3, *at);  // after the burst has gone through
  auto got = app.sizes_until(3);
  ASSERT_FALSE(got.empty());
  got.pop_back();
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  EXPECT_GE(got.size(), kBurst / 2);
  EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.begin() + 32), [] {
    std::vector<std::size_t> first(32);
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = 100 + i;
    return first;
  }()) << "the far side's queue takes the first 32 whole";
}

// Interleaved sources in bursts that the listener takes in batches: each
// datagram reaches its source's flow and comes back to that source alone.
TEST(UdpForwarding, SourcesInterleavedInOneBurstEachGetTheirOwnDatagramsBack) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_udp_echo(rt);
  const auto at = local_forward(pair, echo.port());
  ASSERT_TRUE(at);
  App a(rt), b(rt);
  std::vector<std::size_t> from_a, from_b;
  for (std::size_t i = 0; i < 20; ++i) {  // more than one batch, two new flows in the first
    a.send(100 + i, *at);
    from_a.push_back(100 + i);
    b.send(200 + i, *at);
    from_b.push_back(200 + i);
  }
  EXPECT_EQ(a.sizes_until(from_a.back()), from_a);
  EXPECT_EQ(b.sizes_until(from_b.back()), from_b);
  EXPECT_EQ(pair.agent_side->record().udp_channels, 2u);
}

// The machine takes its time to accept each new flow's channel (its target
// socket first); a datagram that reached it before the accept would have
// nowhere to go. Twenty new flows: the first datagram of each comes back.
TEST(UdpForwarding, ANewFlowsFirstDatagramsWaitForItsChannel) {
  TestRuntime rt;
  ForwardingPair pair(rt, testing::AgentOptions{.udp_accept_delay = 50ms});
  const auto echo = testing::start_udp_echo(rt);
  const auto at = local_forward(pair, echo.port());
  ASSERT_TRUE(at);
  std::vector<std::unique_ptr<App>> apps;
  for (std::size_t i = 0; i < 20; ++i) {
    apps.push_back(std::make_unique<App>(rt));
    apps.back()->send(10 + i, *at);
    apps.back()->send(100 + i, *at);
  }
  for (std::size_t i = 0; i < apps.size(); ++i) {
    EXPECT_EQ(apps[i]->sizes_until(100 + i, 2s), (std::vector<std::size_t>{10 + i, 100 + i})) << "flow " << i;
  }
  EXPECT_EQ(pair.agent_side->record().udp_channels, 20u);
}

TEST(UdpForwarding, IdleFlowsEndAndTheNextDatagramOpensANewChannel) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_udp_echo(rt);
  auto local = make_spec(D::Local, P::Udp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  auto remote = make_spec(D::Remote, P::Udp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  pair.forwarding->set_wanted({local, remote});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 1 && r.forwards.size() == 2; }));
  const auto record = pair.agent_side->record();
  const udp::endpoint local_at(kLoopback, static_cast<std::uint16_t>(record.reports[0].bound_endpoint->port));
  const udp::endpoint remote_at(kLoopback, static_cast<std::uint16_t>(record.forwards[1].bound_endpoint->port));
  App app(rt);
  for (const auto& at : {local_at, remote_at}) {
    app.send(3, at);
    ASSERT_EQ(app.sizes_until(3), (std::vector<std::size_t>{3}));
  }

  rt.advance(kUdpFlowIdleLimit - 1s);
  EXPECT_TRUE(pair.agent_side->record().closed.empty());
  rt.advance(2s);
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.closed.size() == 2; }));
  for (const auto& c : pair.agent_side->record().closed) {
    EXPECT_EQ(c.type, "marquen.norla.portforward.v1.udp");
    EXPECT_EQ(c.code, transport::ErrorCode::NoError);
  }
  app.send(4, local_at);
  EXPECT_EQ(app.sizes_until(4), (std::vector<std::size_t>{4}));
  EXPECT_EQ(pair.agent_side->record().udp_channels, 2u);
  EXPECT_EQ(pair.forwarding->shared()->udp_flows.load(), 1u);
}

TEST(UdpForwarding, RemovingTheForwardClosesItsFlowsWith2) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_udp_echo(rt);
  auto local = make_spec(D::Local, P::Udp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  auto remote = make_spec(D::Remote, P::Udp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  pair.forwarding->set_wanted({local, remote});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 1 && r.forwards.size() == 2; }));
  const auto record = pair.agent_side->record();
  App app(rt);
  for (auto port : {record.reports[0].bound_endpoint->port, record.forwards[1].bound_endpoint->port}) {
    app.send(3, udp::endpoint(kLoopback, static_cast<std::uint16_t>(port)));
    ASSERT_EQ(app.sizes_until(3), (std::vector<std::size_t>{3}));
  }
  pair.forwarding->set_wanted({});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.closed.size() == 2; }));
  for (const auto& c : pair.agent_side->record().closed) EXPECT_EQ(c.code, transport::ErrorCode::Cancelled);
  EXPECT_EQ(pair.agent_side->record().deletes.size(), 2u);
}

TEST(RouteDatagram, QueuesPerSourceDropsWhatDoesNotFitAndCapsTheFlows) {
  UdpFlowTable table;
  std::atomic<std::size_t> running{0};
  const udp::endpoint a(kLoopback, 4000), b(kLoopback, 4001);
  auto one = base::Bytes::copy_from(std::string_view("x"));

  auto flow_a = route_datagram(table, running, a, one);
  ASSERT_TRUE(flow_a);
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(route_datagram(table, running, a, one));
  EXPECT_EQ(flow_a->size(), kUdpFlowQueue) << "the 33rd and later are dropped";
  auto flow_b = route_datagram(table, running, b, one);
  ASSERT_TRUE(flow_b) << "another port is another flow";
  EXPECT_EQ(flow_b->size(), 1u);
  EXPECT_EQ(running.load(), 2u);

  flow_b.reset();  // its flow ended without taking its entry out yet
  EXPECT_FALSE(route_datagram(table, running, b, one));

  std::vector<base::Receiver<base::Bytes>> more;
  for (std::uint16_t port = 5000; more.size() + 2 < kMaxUdpFlows; ++port) {
    auto f = route_datagram(table, running, udp::endpoint(kLoopback, port), one);
    ASSERT_TRUE(f);
    more.push_back(std::move(*f));
  }
  EXPECT_FALSE(route_datagram(table, running, udp::endpoint(kLoopback, 6000), one)) << "over the cap";
  EXPECT_EQ(running.load(), kMaxUdpFlows);
}

TEST(EncodeUdpPacket, IsTheBareMessage) {
  EXPECT_EQ(encode_udp_packet(base::Bytes::copy_from(std::string_view("abc"))).to_vector(),
            (std::vector<std::uint8_t>{0x0A, 0x03, 0x61, 0x62, 0x63}));
  EXPECT_TRUE(encode_udp_packet({}).empty());
}

}  // namespace
}  // namespace desktop::session
