// Forwarded TCP through the agent stand-in to a real echo server on
// loopback, both ways; and the relay against a peer played by the test.

#include "desktop/session/portforward/tcp_relay.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/write.hpp>

#include <random>

#include "base/testing/log_capture.h"
#include "desktop/session/portforward/join.h"
#include "desktop/session/portforward/peer_messages.h"
#include "desktop/session/portforward/testing_fixture.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
using testing::AgentRecord;
using testing::ForwardingPair;
using testing::make_spec;
using D = pfv1::ForwardDirection;
using P = pfv1::ForwardProtocol;
namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
using tcp = asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Sends `data` through the local end at `at`, ends its side, and gives back
// everything that came back until the far end ended.
base::Task<std::vector<std::uint8_t>> round_trip(tcp::endpoint at, const std::vector<std::uint8_t>& data) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(at, kAwait);
  if (ec) co_return std::vector<std::uint8_t>{};
  auto send = [](tcp::socket& s, const std::vector<std::uint8_t>& d) -> base::Task<bool> {
    auto [wec, n] = co_await asio::async_write(s, asio::buffer(d), kAwait);
    boost::system::error_code sec;
    s.shutdown(tcp::socket::shutdown_send, sec);
    co_return !wec;
  };
  auto receive = [](tcp::socket& s) -> base::Task<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> got, buffer(65536);
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buffer), kAwait);
      if (rec) co_return got;
      got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
  };
  auto [sent, got] = co_await detail::join_both(send(socket, data), receive(socket));
  co_return got;
}

TEST(TcpForwarding, TenMebibytesTravelBothWaysIntactAndTheChannelsCloseCleanly) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_tcp_echo(rt);
  auto local = make_spec(D::Local, P::Tcp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  auto remote = make_spec(D::Remote, P::Tcp, "127.0.0.1", 0, "127.0.0.1", echo.port());
  pair.forwarding->set_wanted({local, remote});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 1 && r.forwards.size() == 2; }));
  const auto record = pair.agent_side->record();
  const tcp::endpoint local_at(asio::ip::make_address("127.0.0.1"),
                               static_cast<std::uint16_t>(record.reports[0].bound_endpoint->port));
  const tcp::endpoint remote_at(asio::ip::make_address("127.0.0.1"),
                                static_cast<std::uint16_t>(record.forwards[1].bound_endpoint->port));

  std::vector<std::uint8_t> data(10 * 1024 * 1024);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (const auto& at : {local_at, remote_at}) {
    auto got = rt.run(round_trip(at, data), TestRuntime::Time::frozen, std::chrono::seconds(120));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), data.size());
    EXPECT_EQ(sha256(*got), sha256(data));
  }
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.closed.size() == 2; }));
  for (const auto& c : pair.agent_side->record().closed) {
    EXPECT_EQ(c.type, "marquen.norla.portforward.v1.tcp");
    EXPECT_EQ(c.code, transport::ErrorCode::NoError);
  }
}

// The reasons of the refusals the machine's side received, as its
// connection logs them.
std::vector<std::string> refusals(const base::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    if (e.message == "channel refused") out.push_back(e.text("reason"));
  }
  return out;
}

TEST(TcpForwarding, ChannelsOfTheMachineNamingNoRemoteForwardOrAnUnreachableTargetAreRefused) {
  base::testing::LogCapture log(base::log::Level::debug);
  TestRuntime rt;
  ForwardingPair pair(rt);
  tcp::acceptor closed(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto closed_port = closed.local_endpoint().port();
  closed.close();
  auto local = make_spec(D::Local, P::Tcp, "127.0.0.1", 0, "127.0.0.1", 9);
  auto refused = make_spec(D::Remote, P::Tcp, "127.0.0.1", 0, "127.0.0.1", closed_port);
  auto udp = make_spec(D::Remote, P::Udp, "127.0.0.1", 0, "127.0.0.1", 9);
  pair.forwarding->set_wanted({local, refused, udp});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.forwards.size() == 3; }));
  const auto record = pair.agent_side->record();

  // Opened by the machine's side by hand: an unknown id, a local forward's
  // id, and a TCP channel for the UDP forward.
  for (std::uint64_t id : {std::uint64_t{99}, record.forwards[0].forward_id, record.forwards[2].forward_id}) {
    auto channel = pair.agent->open_channel("marquen.norla.portforward.v1.tcp");
    ASSERT_TRUE(channel);
    pfv1::TcpOpen open;
    open.forward_id = id;
    auto answered = rt.run(
        [](transport::Channel& c, pfv1::TcpOpen m) -> base::Task<bool> {
          (void)co_await transport::send_message(c.sender(), m);
          co_return (co_await c.sender().wait_answered()).has_value();
        }(*channel, open),
        TestRuntime::Time::frozen);
    ASSERT_TRUE(answered);
    EXPECT_FALSE(*answered) << id;
  }
  EXPECT_EQ(refusals(log), (std::vector<std::string>(3, "AdministrativelyProhibited")));

  tcp::socket client(rt.executor());
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<std::uint16_t>(record.forwards[1].bound_endpoint->port)));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (refusals(log).size() < 4 && std::chrono::steady_clock::now() < until) {
    if (rt.run_until_idle() == 0) rt.context().run_one_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(refusals(log).back(), "ConnectFailed");
}

// The relay between a local socket pair and a channel whose far end the
// test plays.
struct RelayBench {
  TestRuntime rt;
  std::shared_ptr<transport::Connection> near, far;
  std::optional<virtualdesktop::transport::testing::LoopbackLink> link;
  base::Receiver<transport::ConnectionEvent> far_events;
  tcp::socket app{rt.executor()};  // the local application's end
  transport::Channel peer;          // the machine's end of the channel
  base::WatchSender<bool> stop{false};
  base::JoinHandle<void> relay;

  RelayBench() {
    namespace tt = virtualdesktop::transport::testing;
    auto [n, ne] = tt::make_connection(rt.executor(), transport::kParticipantRole);
    auto [f, fe] = tt::make_connection(rt.executor(), transport::kAnsweringRole);
    near = n;
    far = f;
    far_events = std::move(fe);
    link = *tt::LoopbackLink::connect(rt.executor(), near, far, 1);
    tcp::acceptor acceptor(rt.executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    app.connect(acceptor.local_endpoint());
    tcp::socket relayed = acceptor.accept();
    auto channel = *near->open_channel("marquen.norla.portforward.v1.tcp");
    (void)rt.run(transport::send_message(channel.sender(), pfv1::TcpOpen{}), TestRuntime::Time::frozen);
    (void)rt.run(
        [](base::Receiver<transport::ConnectionEvent>& events, transport::Channel& out) -> base::Task<void> {
          auto event = co_await events.recv();
          out = *std::get<transport::IncomingChannel>(std::move(*event)).accept();
        }(far_events, peer),
        TestRuntime::Time::frozen);
    (void)rt.run(peer.receive_message(), TestRuntime::Time::frozen);  // the TcpOpen
    relay = rt.spawn(relay_tcp(std::move(channel), std::move(relayed), stop.subscribe()));
  }
  ~RelayBench() {
    near->close(transport::TransportError::connection_closed());
    far->close(transport::TransportError::connection_closed());
    rt.run_until_idle();
  }
  void send(const pfv1::TcpMessage& m) {
    ASSERT_TRUE(*rt.run(transport::send_message(peer.sender(), m), TestRuntime::Time::frozen));
  }
  transport::ErrorCode close_code() {
    return *rt.run(peer.sender().wait_ended(), TestRuntime::Time::frozen);
  }
  // What the application reads until its socket ends.
  std::size_t app_reads() {
    std::size_t total = 0;
    std::vector<std::uint8_t> buffer(70000);
    boost::system::error_code ec;
    while (!ec) total += app.read_some(asio::buffer(buffer), ec);
    return total;
  }
};

pfv1::TcpMessage data_of(std::size_t n) {
  pfv1::TcpMessage m;
  m.set_data(base::Bytes::from_vector(std::vector<std::uint8_t>(n, 0x5a)));
  return m;
}
pfv1::TcpMessage end_marker() {
  pfv1::TcpMessage m;
  m.set_end();
  return m;
}

TEST(RelayTcp, ClosesWith1OnlyWhenBothDirectionsEndCleanly) {
  struct Case {
    const char* name;
    std::vector<pfv1::TcpMessage> from_peer;
    bool peer_closes;  // instead of ending with the end marker
    std::size_t app_gets;
    transport::ErrorCode code;
  } cases[] = {
      {"the largest piece, an empty one, the end", {data_of(65536), data_of(0), end_marker()}, false, 65536,
       transport::ErrorCode::NoError},
      {"a piece above 65536 bytes", {data_of(65537)}, false, 0, transport::ErrorCode::Cancelled},
      {"a message with no member", {pfv1::TcpMessage{}}, false, 0, transport::ErrorCode::Cancelled},
      {"the peer closes without its end marker", {data_of(10)}, true, 10, transport::ErrorCode::Cancelled},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    for (const auto& m : c.from_peer) b.send(m);
    if (c.peer_closes) b.peer.close(transport::ErrorCode::NoError);
    b.app.shutdown(tcp::socket::shutdown_send);  // the application half-closes: the peer sees the end marker
    if (c.code == transport::ErrorCode::NoError) EXPECT_EQ(b.app_reads(), c.app_gets);
    if (!c.peer_closes) EXPECT_EQ(b.close_code(), c.code);
    b.rt.run_until_idle();
    (void)b.rt.run(b.relay.join(), TestRuntime::Time::frozen);
    if (c.code != transport::ErrorCode::NoError) EXPECT_EQ(b.app_reads(), c.app_gets);
  }
}

TEST(RelayTcp, AStoppedForwardClosesAnIdleConnectionWith2) {
  RelayBench b;
  b.stop.send(true);
  EXPECT_EQ(b.close_code(), transport::ErrorCode::Cancelled);
  (void)b.rt.run(b.relay.join(), TestRuntime::Time::frozen);
  EXPECT_EQ(b.app_reads(), 0u) << "the local connection is closed";
}

// Reads framed in place encode as the generated message does, at every
// length-prefix size, and a frame keeps its bytes when the buffer is read
// into again (small reads reuse it, large ones hand it over).
TEST(TcpReadFrames, FramesEncodeAsTheGeneratedMessageAndKeepTheirBytes) {
  TcpReadFrames frames;
  std::vector<std::pair<base::Bytes, base::Bytes>> kept;  // frame, expected
  std::uint8_t fill = 1;
  for (std::size_t n : {1u, 127u, 128u, 16383u, 16384u, 32767u, 32768u, 65535u, 65536u}) {
    auto space = frames.space();
    ASSERT_EQ(space.size(), 65536u);
    std::fill(space.begin(), space.begin() + static_cast<std::ptrdiff_t>(n), fill++);
    pfv1::TcpMessage m;
    m.set_data(base::Bytes::copy_from(space.first(n)));
    auto expected = *transport::encode_frame(m, transport::kMaxMessageSize);
    auto frame = frames.take_frame(n);
    EXPECT_EQ(frame.as_string_view(), expected.as_string_view()) << n;
    kept.emplace_back(std::move(frame), std::move(expected));
  }
  for (const auto& [frame, expected] : kept) EXPECT_EQ(frame.as_string_view(), expected.as_string_view());
}

}  // namespace
}  // namespace desktop::session
