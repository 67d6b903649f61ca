// One datagram through the shared port's router into a route's queue and out
// to its reader, against the one copy that any hand-over needs and against a
// bare locked queue.

#include <boost/asio/io_context.hpp>

#include <cstring>
#include <vector>

#include "bench/common/ratio_main.h"
#include "base/clock.h"
#include "virtualdesktop/shared_port/router.h"

namespace {

using namespace virtualdesktop::shared_port;
namespace ip = boost::asio::ip;

struct Fixture {
  boost::asio::io_context io;
  Endpoint local{ip::make_address("10.0.0.1"), 40000};
  Endpoint peer{ip::make_address("192.0.2.10"), 5000};
  std::vector<std::shared_ptr<PortSocket>> sockets{std::make_shared<PortSocket>(
      ip::udp::socket(io), boost::asio::posix::stream_descriptor(io), local)};
  std::shared_ptr<Router> router = std::make_shared<Router>(std::make_shared<base::RealClock>());
  std::vector<std::shared_ptr<Route>> routes;
  std::vector<Route::Socket> claimed;

  Fixture() {
    // A few sessions on the port; the measured one is in the middle.
    for (int i = 0; i < 8; ++i) {
      auto r = std::make_shared<Route>(router, sockets, std::vector<StunServer>{});
      r->set_ufrag("frag" + std::to_string(i));
      claimed.push_back(*r->claim(local.address()));
      router->register_remote(Endpoint(ip::make_address("192.0.2.10"), static_cast<std::uint16_t>(5000 + i - 4)), r);
      routes.push_back(std::move(r));
    }
  }
};

void through_router(benchmark::State& state, std::vector<std::uint8_t> datagram, const Endpoint& from) {
  Fixture f;
  auto& queue = *f.claimed[4].queue;
  for (auto _ : state) {
    f.router->route_datagram(datagram, from, f.local);
    auto d = queue.take_or_arm(nullptr);
    benchmark::DoNotOptimize(d->bytes.data());
    queue.give_back(std::move(d->bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * datagram.size()));
}

void BM_RouteDtls(benchmark::State& state) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x17);
  d[0] = 23;
  through_router(state, d, Endpoint(ip::make_address("192.0.2.10"), 5000));
}

void BM_RouteStunRequest(benchmark::State& state) {
  // A Binding request from an address no route knows, routed by its name.
  std::vector<std::uint8_t> d{0x00, 0x01, 0x00, 0x10, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                              0x00, 0x06, 0x00, 0x0a, 'f', 'r', 'a', 'g', '4', ':', 'p', 'e', 'e', 'r', 0, 0};
  through_router(state, d, Endpoint(ip::make_address("198.51.100.1"), 7000));
}

// The copy of the datagram into a reused buffer, and nothing else.
void copy_into_buffer(benchmark::State& state, const std::vector<std::uint8_t>& d) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(2048);
  for (auto _ : state) {
    buffer.assign(d.begin(), d.end());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
}

void BM_CopyBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x17);
  copy_into_buffer(state, d);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

// A bare hand-over: the copy into a pooled buffer through one locked queue,
// as a single receive queue without any routing would do it.
void BM_QueueBaseline(benchmark::State& state) {
  std::vector<std::uint8_t> d(static_cast<std::size_t>(state.range(0)), 0x17);
  RouteQueue queue;
  Endpoint from(ip::make_address("192.0.2.10"), 5000);
  for (auto _ : state) {
    queue.push(d, from);
    auto got = queue.take_or_arm(nullptr);
    benchmark::DoNotOptimize(got->bytes.data());
    queue.give_back(std::move(got->bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_CopyStunBaseline(benchmark::State& state) { copy_into_buffer(state, std::vector<std::uint8_t>(36, 1)); }

BENCHMARK(BM_RouteDtls)->Arg(200)->Arg(1200);
BENCHMARK(BM_CopyBaseline)->Arg(200)->Arg(1200);
BENCHMARK(BM_QueueBaseline)->Arg(200)->Arg(1200);
BENCHMARK(BM_RouteStunRequest);
BENCHMARK(BM_CopyStunBaseline);

}  // namespace

NORLA_BENCH_RATIO("BM_RouteDtls", "BM_CopyBaseline");
NORLA_BENCH_RATIO("BM_RouteDtls", "BM_QueueBaseline");
NORLA_BENCH_RATIO("BM_RouteStunRequest", "BM_CopyStunBaseline");
NORLA_BENCH_MAIN();
