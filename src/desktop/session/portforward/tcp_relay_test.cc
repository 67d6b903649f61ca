// Forwarded TCP through the agent stand-in to a real echo server on
// loopback, both ways; and the relay against a peer played by the test.

#include "desktop/session/portforward/tcp_relay.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/read.hpp>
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

// A session's forwarding let go (the session ended, as when its machine
// vanished) takes its forwards along: the connection still open through
// one is reset, and its port takes no connection any more, so that the
// next session can listen there again.
TEST(TcpForwarding, ForwardingLetGoResetsItsConnectionsAndClosesItsListeners) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  const auto echo = testing::start_tcp_echo(rt);
  pair.forwarding->set_wanted({make_spec(D::Local, P::Tcp, "127.0.0.1", 0, "127.0.0.1", echo.port())});
  ASSERT_TRUE(pair.wait_agent([](const AgentRecord& r) { return r.reports.size() == 1; }));
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                         static_cast<std::uint16_t>(pair.agent_side->record().reports[0].bound_endpoint->port));
  auto echoed = [](tcp::socket& socket, tcp::endpoint at) -> base::Task<bool> {
    auto [ec] = co_await socket.async_connect(at, kAwait);
    if (ec) co_return false;
    std::array<char, 4> buf{};
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer("ping", 4), kAwait);
    auto [rec, r] = co_await asio::async_read(socket, asio::buffer(buf), kAwait);
    co_return !wec && !rec;
  };
  tcp::socket socket(rt.executor());
  auto open = rt.run(echoed(socket, at), TestRuntime::Time::frozen, std::chrono::seconds(20));
  ASSERT_TRUE(open && *open) << "the forward carries nothing";

  pair.forwarding.reset();
  rt.run_until_idle();
  auto connect = [](tcp::endpoint at) -> base::Task<boost::system::error_code> {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(at, kAwait);
    co_return ec;
  };
  auto again = rt.run(connect(at), TestRuntime::Time::frozen, std::chrono::seconds(20));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, asio::error::connection_refused) << again->message();
  auto end_of = [](tcp::socket& s) -> base::Task<boost::system::error_code> {
    std::array<char, 16> buf{};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kAwait);
    co_return ec;
  };
  auto ended = rt.run(end_of(socket), TestRuntime::Time::frozen, std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, asio::error::connection_reset) << ended->message();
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

  std::vector<transport::Channel> held;  // the far side's, using up its window pool

  // With `small_window`, the far side has given its whole window pool to
  // other channels first, so the relay's channel gets the smallest window.
  explicit RelayBench(bool small_window = false) {
    namespace tt = virtualdesktop::transport::testing;
    auto [n, ne] = tt::make_connection(rt.executor(), transport::kParticipantRole);
    auto [f, fe] = tt::make_connection(rt.executor(), transport::kAnsweringRole);
    near = n;
    far = f;
    far_events = std::move(fe);
    link = *tt::LoopbackLink::connect(rt.executor(), near, far, 1);
    while (small_window && far->window_pool() < transport::kReceiveWindowPool) {
      held.push_back(*far->open_channel("marquen.norla.filetransfer.v1.content"));
    }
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
  // What the application reads until its socket ends, and how it ended.
  std::size_t app_reads() {
    std::size_t total = 0;
    std::vector<std::uint8_t> buffer(70000);
    boost::system::error_code ec;
    while (!ec) total += app.read_some(asio::buffer(buffer), ec);
    app_end = ec;
    return total;
  }
  boost::system::error_code app_end;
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
    bool app_keeps_open = false;  // the application never ends its side
  } cases[] = {
      {"the largest piece, an empty one, the end", {data_of(65536), data_of(0), end_marker()}, false, 65536,
       transport::ErrorCode::NoError},
      {"a piece above 65536 bytes", {data_of(65537)}, false, 0, transport::ErrorCode::Cancelled},
      {"a message with no member", {pfv1::TcpMessage{}}, false, 0, transport::ErrorCode::Cancelled},
      {"the peer closes without its end marker", {data_of(10)}, true, 10, transport::ErrorCode::Cancelled},
      // A failed direction ends the relay without waiting for the application.
      {"a piece above 65536 bytes, the application still connected", {data_of(65537)}, false, 0,
       transport::ErrorCode::Cancelled, true},
      {"a message with no member, the application still connected", {pfv1::TcpMessage{}}, false, 0,
       transport::ErrorCode::Cancelled, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayBench b;
    for (const auto& m : c.from_peer) b.send(m);
    if (c.peer_closes) b.peer.close(transport::ErrorCode::NoError);
    // The application half-closes: the peer sees the end marker (unless the
    // relay has reset the connection already).
    boost::system::error_code shut;
    if (!c.app_keeps_open) b.app.shutdown(tcp::socket::shutdown_send, shut);
    if (c.code == transport::ErrorCode::NoError) EXPECT_EQ(b.app_reads(), c.app_gets);
    if (!c.peer_closes) EXPECT_EQ(b.close_code(), c.code);
    b.rt.run_until_idle();
    (void)b.rt.run(b.relay.join(), TestRuntime::Time::frozen);
    if (c.code != transport::ErrorCode::NoError) EXPECT_EQ(b.app_reads(), c.app_gets);
    // Only a clean end reaches the application as its end; a stream cut
    // short is reset, so that it never looks whole.
    if (c.code == transport::ErrorCode::NoError) {
      EXPECT_EQ(b.app_end, asio::error::eof) << b.app_end.message();
    } else {
      EXPECT_EQ(b.app_end, asio::error::connection_reset) << b.app_end.message();
    }
  }
}

// The machine vanishes mid-stream: once the connection gives it up, the
// application's connection is reset, not ended.
TEST(RelayTcp, AConnectionThatEndsMidStreamResetsTheApplicationsConnection) {
  RelayBench b;
  b.send(data_of(1000));
  b.rt.run_until_idle();
  b.near->close(transport::TransportError::connection_closed());
  (void)b.rt.run(b.relay.join(), TestRuntime::Time::frozen);
  (void)b.app_reads();
  EXPECT_EQ(b.app_end, asio::error::connection_reset) << b.app_end.message();
}

TEST(RelayTcp, AStoppedForwardClosesAnIdleConnectionWith2) {
  RelayBench b;
  b.stop.send(true);
  EXPECT_EQ(b.close_code(), transport::ErrorCode::Cancelled);
  (void)b.rt.run(b.relay.join(), TestRuntime::Time::frozen);
  EXPECT_EQ(b.app_reads(), 0u) << "the local connection is closed";
}

// The data the peer receives until the end marker, or nothing when the
// channel fails or carries something else first.
base::Task<std::optional<std::size_t>> received_until_end(transport::Channel& peer) {
  std::size_t total = 0;
  for (;;) {
    auto got = co_await transport::receive_decoded<pfv1::TcpMessage>(peer.receiver());
    if (!got || !*got) co_return std::nullopt;
    if (const auto* data = (*got)->data()) {
      total += data->size();
      continue;
    }
    if ((*got)->message_case() != pfv1::TcpMessage::MessageCase::kEnd) co_return std::nullopt;
    co_return total;
  }
}

// A peer may give a channel no more window than every channel has; each
// read's frames must fit it (a full 65536-byte read framed would not).
TEST(RelayTcp, ReadsFitAPeerWindowOfTheSmallestSize) {
  RelayBench b(true);
  ASSERT_EQ(b.far->channel_counters(b.peer.id())->receive_window, transport::kMinReceiveWindow);
  const std::vector<std::uint8_t> data(4 * 65536, 0x33);
  auto send = [](tcp::socket& s, const std::vector<std::uint8_t>& d) -> base::Task<bool> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(d), kAwait);
    s.shutdown(tcp::socket::shutdown_send);
    co_return !ec;
  };
  auto both = [&]() -> base::Task<std::optional<std::size_t>> {
    auto [sent, got] = co_await detail::join_both(send(b.app, data), received_until_end(b.peer));
    co_return sent ? got : std::nullopt;
  };
  auto got = b.rt.run(both(), TestRuntime::Time::frozen, std::chrono::seconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::size_t>(data.size()));
}

// The frames of one read, back to back, are the generated messages of each
// 65536 bytes and the rest, at every length-prefix size and with one to four
// spaces; frames keep their bytes when the buffer is read into again (small
// reads are copied out of it, large ones take it over).
TEST(TcpReadFrames, FramesEncodeAsTheGeneratedMessagesAndKeepTheirBytes) {
  constexpr std::uint64_t kCredit = 1 << 20;
  struct Case {
    std::size_t n;
    std::size_t spaces;  // offered for this read, after the reads before it
  } cases[] = {
      {1, 1},          {127, 1},       {128, 1},
      {16383, 1},      {16384, 1},     {32767, 1},
      {32768, 1},      {65535, 1},     {65536, 1},  // fills its one space: the next read gets two
      {65536 + 1, 2},  {2 * 65536, 2},  // fills both: four next
      {3 * 65536 + 100, 4}, {4 * 65536, 4}, {2 * 65536 + 40000, 4},
      {100, 4},  // less than half: halved
      {100, 2},  {65536, 1},
  };
  TcpReadFrames frames;
  std::vector<std::pair<base::Bytes, std::string>> kept;  // frames, expected
  std::uint8_t fill = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto spaces = frames.spaces(kCredit);
    ASSERT_EQ(spaces.size(), c.spaces);
    std::string expected;
    for (std::size_t left = c.n, i = 0; left > 0; ++i) {
      ASSERT_EQ(spaces[i].size(), 65536u);
      const std::size_t taken = std::min<std::size_t>(left, 65536);
      std::fill(spaces[i].begin(), spaces[i].begin() + static_cast<std::ptrdiff_t>(taken), fill++);
      pfv1::TcpMessage m;
      m.set_data(base::Bytes::copy_from(spaces[i].first(taken)));
      expected += transport::encode_frame(m, transport::kMaxMessageSize)->as_string_view();
      left -= taken;
    }
    auto run = frames.take_frames(c.n);
    EXPECT_EQ(run.as_string_view(), expected);
    kept.emplace_back(std::move(run), std::move(expected));
  }
  for (const auto& [run, expected] : kept) EXPECT_EQ(run.as_string_view(), expected);
}

// Spaces never ask for more than the channel's credit covers; below one full
// frame, a read's frame fits the smallest window.
TEST(TcpReadFrames, SpacesFollowTheCredit) {
  TcpReadFrames frames;
  for (std::size_t n : {65536u, 2 * 65536u}) {  // up to four spaces
    auto spaces = frames.spaces(1 << 20);
    for (std::size_t i = 0; i < spaces.size(); ++i) std::fill(spaces[i].begin(), spaces[i].end(), 1);
    (void)frames.take_frames(n);
  }
  EXPECT_EQ(frames.spaces(1 << 20).size(), 4u);
  EXPECT_EQ(frames.spaces(3 * TcpReadFrames::kFullFrame).size(), 3u);
  EXPECT_EQ(frames.spaces(TcpReadFrames::kFullFrame).size(), 1u);
  for (std::uint64_t credit : {TcpReadFrames::kFullFrame - 1, std::uint64_t{40000}, std::uint64_t{16384}}) {
    auto small = frames.spaces(credit);
    ASSERT_EQ(small.size(), 1u);
    std::fill(small[0].begin(), small[0].end(), 2);
    const auto frame = frames.take_frames(small[0].size());
    EXPECT_LE(frame.size(), credit);
    EXPECT_GT(frame.size(), credit - 3) << "the space is as large as the credit allows";
  }
  auto least = frames.spaces(100);
  ASSERT_EQ(least.size(), 1u);
  EXPECT_LE(frames.take_frames(least[0].size()).size(), transport::kMinReceiveWindow / 4);
}

}  // namespace
}  // namespace desktop::session
