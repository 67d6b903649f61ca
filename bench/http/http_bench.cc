// Requests per second of 100 small GETs in flight at once, multiplexed on one
// HTTP/2 connection to a loopback server, against the same 100 sent one
// after another on that connection.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/runtime.h"
#include "base/task.h"
#include "base/version.h"
#include "bench/common/ratio_main.h"
#include "http/connector.h"
#include "testing/http2/node_http2_server.h"
#include "testing/tls/test_certificates.h"

namespace {

constexpr int kRequests = 100;

// Shared by both benchmarks, so both send over the same client. Members are declared in the order
// they depend on each other: the server's certificate comes from ca, and the client runs on the
// runtime's executor.
struct Setup {
  Setup()
      : server(ca.issue_server({"bench.service.test"})), runtime(base::Runtime::Options{.workers = 2}) {
    http::AddressTable addresses;
    // The entry carries port 0; the port the server really listens on is only in url. The host
    // name must match here, in the certificate and in url.
    addresses.emplace("bench.service.test",
                      boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    auto built = http::build_http_client(runtime.executor(), {base::Bytes::copy_from(ca.cert_pem())},
                                         std::move(addresses), base::kUserAgent);
    if (!built) throw std::runtime_error(built.error().text());
    client = built->http;
    url = "https://bench.service.test:" + std::to_string(server.port()) + "/small";
  }
  // Drops this reference while the runtime still runs, whatever order the fields are declared in.
  ~Setup() { client.reset(); }

  norla_testing::TestAuthority ca;
  norla_testing::NodeHttp2Server server;
  base::Runtime runtime;
  std::shared_ptr<http::HttpClient> client;  // released before the runtime
  std::string url;
};

Setup& setup() {
  static Setup s;
  return s;
}

http::Request small_get(const std::string& url) {
  http::Request r;
  r.url = url;
  return r;
}

// Spawns every request before joining the first, which is what puts them in flight together. The
// client and url are taken by value so the coroutine's frame keeps them alive across suspensions.
base::Task<int> concurrent(std::shared_ptr<http::HttpClient> client, std::string url) {
  auto ex = co_await base::asio::this_coro::executor;
  std::vector<base::JoinHandle<base::Result<http::Response, http::HttpError>>> tasks;
  tasks.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) tasks.push_back(base::spawn(ex, client->send(small_get(url))));
  int ok = 0;
  for (auto& t : tasks) {
    auto r = co_await t.join();
    // Three checks: the task finished, the request got an answer, and the answer was a 200.
    ok += (r && *r && (*r)->status == 200) ? 1 : 0;
  }
  co_return ok;
}

// Awaits each answer before sending the next request, so only one is in flight. Nothing is
// spawned, so there is no join result to check.
base::Task<int> sequential(std::shared_ptr<http::HttpClient> client, std::string url) {
  int ok = 0;
  for (int i = 0; i < kRequests; ++i) {
    auto r = co_await client->send(small_get(url));
    ok += (r && r->status == 200) ? 1 : 0;
  }
  co_return ok;
}

template <base::Task<int> (*Run)(std::shared_ptr<http::HttpClient>, std::string)>
void run_batches(benchmark::State& state) {
  auto& s = setup();
  // The connection is set up once, outside the measurement.
  if (s.runtime.block_on(sequential(s.client, s.url)).value_or(0) != kRequests) {
    state.SkipWithError("the loopback server did not answer");
    return;
  }
  for (auto _ : state) {
    auto ok = s.runtime.block_on(Run(s.client, s.url));
    // One missing 200 voids the run, so the rate never counts failed requests as work.
    if (!ok || *ok != kRequests) {
      state.SkipWithError("a request failed");
      return;
    }
  }
  // kIsRate divides by the measured time: 50 iterations in 2 s give 50 * 100 / 2 = 2500. The
  // warm-up batch is not counted.
  state.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}

void BM_Http2Concurrent100(benchmark::State& state) { run_batches<concurrent>(state); }
void BM_Http2Sequential100(benchmark::State& state) { run_batches<sequential>(state); }

BENCHMARK(BM_Http2Concurrent100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Http2Sequential100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_Http2Concurrent100", "BM_Http2Sequential100");
NORLA_BENCH_MAIN();
