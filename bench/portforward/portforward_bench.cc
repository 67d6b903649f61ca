// Forwarded traffic through the participant's port forwarding, the in-memory
// transport and the agent stand-in, against the same traffic on a bare
// loopback socket and against the transport's own bulk carriage.
//
// BM_TcpRelay/n: n bytes from a local client through a local TCP forward to
//   a counting sink on loopback.
// BM_LoopbackTcp/n: the same n bytes from the client straight to the sink.
// BM_TransportBulk/n: the same n bytes as 65,536-byte frames on one bulk
//   channel between the two connections, read on the other side.
// BM_UdpDatagrams: a burst of 1,096-byte datagrams through a local UDP
//   forward to a counting sink, timed to the last arrival, with the share
//   lost; and the same burst straight to the sink (BM_LoopbackUdp).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>

#include "base/testing/test_runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "desktop/session/portforward/portforward_service.h"
#include "desktop/session/portforward/udp_relay.h"
#include "testing/agent/port_forward_agent.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace {

namespace asio = boost::asio;
namespace transport = virtualdesktop::transport;
namespace tt = transport::testing;
namespace ds = desktop::session;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace std::chrono_literals;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
const auto kLoopback = asio::ip::make_address("127.0.0.1");
constexpr std::string_view kBulkType = "marquen.norla.filetransfer.v1.content";

// Runs the runtime until `done` holds or a minute passes.
template <typename F>
bool run_until(base::testing::TestRuntime& rt, F done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (rt.run_until_idle() == 0) rt.context().run_one_for(1ms);
  }
  return true;
}

// Counts what arrives, over any number of connections.
struct TcpSink {
  explicit TcpSink(base::testing::TestRuntime& rt) : acceptor(rt.executor(), tcp::endpoint(kLoopback, 0)) {
    base::spawn_detached(rt.executor(), accept_loop(this));
  }
  static base::Task<void> accept_loop(TcpSink* self) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kAwait);
      if (ec) co_return;
      base::spawn_detached(ex, [](TcpSink* s, tcp::socket c) -> base::Task<void> {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
          auto [rec, n] = co_await c.async_read_some(asio::buffer(buffer), kAwait);
          if (rec) co_return;
          s->received += n;
        }
      }(self, std::move(socket)));
    }
  }
  tcp::acceptor acceptor;
  std::size_t received = 0;
};

struct UdpSink {
  explicit UdpSink(base::testing::TestRuntime& rt) : socket(rt.executor(), udp::endpoint(kLoopback, 0)) {
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    base::spawn_detached(rt.executor(), [](UdpSink* s) -> base::Task<void> {
      std::vector<std::uint8_t> buffer(2048);
      for (;;) {
        auto [ec, n] = co_await s->socket.async_receive(asio::buffer(buffer), kAwait);
        if (ec) co_return;
        ++s->received;
      }
    }(this));
  }
  udp::socket socket;
  std::size_t received = 0;
};

// The participant's connection with port forwarding, the agent's connection
// with the stand-in; channels of the bulk type wait in `bulk`.
struct Setup {
  base::testing::TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  std::optional<tt::LoopbackLink> link;
  std::shared_ptr<norla::testing::agent::PortForwardAgent> agent_side;
  std::shared_ptr<ds::PortForwarding> forwarding;
  std::optional<transport::Channel> bulk;

  Setup() {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    agent_side = norla::testing::agent::PortForwardAgent::create(ex);
    base::spawn_detached(ex, [](Setup* s, base::Receiver<transport::ConnectionEvent> events) -> base::Task<void> {
      while (auto e = co_await events.recv()) {
        if (auto* in = std::get_if<transport::IncomingChannel>(&*e)) {
          if (auto rest = s->agent_side->serve(std::move(*in))) {
            if (auto ch = rest->accept()) s->bulk = std::move(*ch);
          }
        }
      }
    }(this, std::move(ae)));
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);
    auto events = std::make_shared<const std::function<void(ds::SessionEvent)>>([](ds::SessionEvent) {});
    forwarding = *ds::open_portforward_channels(ex, client, events);
    (void)ce;  // no remote forwards here
  }
  ~Setup() {
    forwarding.reset();
    client->close(transport::TransportError::connection_closed());
    agent->close(transport::TransportError::connection_closed());
    rt.run_until_idle();
  }

  // Starts a local forward to `target` and gives the port this side listens on.
  std::uint16_t forward_locally(ds::pfv1::ForwardProtocol protocol, std::uint16_t target) {
    ds::pfv1::ForwardSpec spec;
    spec.direction = ds::pfv1::ForwardDirection::Local;
    spec.protocol = protocol;
    spec.listen_endpoint = ds::pfv1::Endpoint{"127.0.0.1", 0};
    spec.target_endpoint = ds::pfv1::Endpoint{"127.0.0.1", target};
    forwarding->set_wanted({spec});
    run_until(rt, [&] { return !agent_side->record().reports.empty(); });
    return static_cast<std::uint16_t>(agent_side->record().reports[0].bound_endpoint->port);
  }
};

base::Task<void> send_all(tcp::endpoint to, std::size_t n) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await socket.async_connect(to, kAwait);
  if (ec) co_return;
  std::vector<std::uint8_t> chunk(65536, 0x42);
  for (std::size_t sent = 0; sent < n;) {
    const auto piece = std::min(chunk.size(), n - sent);
    auto [wec, w] = co_await asio::async_write(socket, asio::buffer(chunk.data(), piece), kAwait);
    if (wec) co_return;
    sent += w;
  }
}

std::size_t tcp_size() { return bench::bench_size(64 << 20, 1 << 20); }

void tcp_case(benchmark::State& state, bool forwarded) {
  Setup setup;
  TcpSink sink(setup.rt);
  const auto sink_port = sink.acceptor.local_endpoint().port();
  const auto port = forwarded ? setup.forward_locally(ds::pfv1::ForwardProtocol::Tcp, sink_port) : sink_port;
  const std::size_t n = tcp_size();
  for (auto _ : state) {
    const auto target = sink.received + n;
    setup.rt.spawn(send_all(tcp::endpoint(kLoopback, port), n)).detach();
    if (!run_until(setup.rt, [&] { return sink.received >= target; })) state.SkipWithError("the bytes did not arrive");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_TcpRelay(benchmark::State& state) { tcp_case(state, true); }
BENCHMARK(BM_TcpRelay)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_LoopbackTcp(benchmark::State& state) { tcp_case(state, false); }
BENCHMARK(BM_LoopbackTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TransportBulk(benchmark::State& state) {
  Setup setup;
  auto mine = *setup.client->open_channel(kBulkType);
  run_until(setup.rt, [&] { return setup.bulk.has_value(); });
  const std::size_t n = tcp_size();
  const auto frame = [] {
    ds::pfv1::TcpMessage m;
    m.set_data(base::Bytes::from_vector(std::vector<std::uint8_t>(65536, 0x42)));
    return *transport::encode_frame(m, transport::kMaxMessageSize);
  }();
  for (auto _ : state) {
    std::size_t received = 0;
    auto writer = setup.rt.spawn([](transport::ChannelSender s, base::Bytes f, std::size_t count) -> base::Task<void> {
      for (std::size_t i = 0; i < count; ++i) {
        if (!co_await s.write_frame(f)) co_return;
      }
    }(mine.sender(), frame, n / 65536));
    auto reader = setup.rt.spawn([](transport::Channel& c, std::size_t& got, std::size_t count) -> base::Task<void> {
      for (std::size_t i = 0; i < count; ++i) {
        auto m = co_await c.receive_message();
        if (!m || !*m) co_return;
        got += 65536;
      }
    }(*setup.bulk, received, n / 65536));
    if (!run_until(setup.rt, [&] { return reader.is_finished() && writer.is_finished(); }) || received != n) {
      state.SkipWithError("the frames did not arrive");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_TransportBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

void udp_case(benchmark::State& state, bool forwarded) {
  Setup setup;
  UdpSink sink(setup.rt);
  const auto sink_port = sink.socket.local_endpoint().port();
  const auto port = forwarded ? setup.forward_locally(ds::pfv1::ForwardProtocol::Udp, sink_port) : sink_port;
  udp::socket client(setup.rt.executor(), udp::endpoint(kLoopback, 0));
  client.non_blocking(true);
  const std::size_t burst = bench::bench_size(20000, 200);
  const std::vector<std::uint8_t> datagram(ds::kUdpDatagramLimit, 0x42);
  std::size_t sent = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto expected = sink.received + burst;
    for (std::size_t i = 0; i < burst; ++i) {
      boost::system::error_code ec;
      client.send_to(asio::buffer(datagram), udp::endpoint(kLoopback, port), 0, ec);
      if (!ec) ++sent;
      // Lets the relay keep up at the pace of the sending application.
      if (i % 16 == 15) setup.rt.run_until_idle();
    }
    // Until all arrived, or nothing more for 50 ms; timed to the last arrival.
    auto last = sink.received;
    auto last_at = std::chrono::steady_clock::now();
    while (sink.received < expected && std::chrono::steady_clock::now() - last_at < 50ms) {
      if (setup.rt.run_until_idle() == 0) setup.rt.context().run_one_for(1ms);
      if (sink.received != last) {
        last = sink.received;
        last_at = std::chrono::steady_clock::now();
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(last_at - start).count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(sink.received));
  state.counters["lost"] = sent == 0 ? 0.0 : 1.0 - static_cast<double>(sink.received) / static_cast<double>(sent);
}

void BM_UdpDatagrams(benchmark::State& state) { udp_case(state, true); }
BENCHMARK(BM_UdpDatagrams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
void BM_LoopbackUdp(benchmark::State& state) { udp_case(state, false); }
BENCHMARK(BM_LoopbackUdp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

NORLA_BENCH_RATIO("BM_TcpRelay", "BM_LoopbackTcp");
NORLA_BENCH_RATIO("BM_TcpRelay", "BM_TransportBulk");
NORLA_BENCH_RATIO("BM_UdpDatagrams", "BM_LoopbackUdp");
NORLA_BENCH_MAIN();
