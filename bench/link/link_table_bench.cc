// The session across an emulated link (testing/faulty_link), at 0, 50 and
// 100 ms round trip (jitter a tenth of it) and 0% and 2% loss each way, each
// against the link's own figures measured in the same run on the same link:
//   - key press to changed pixels: a key typed into the machine's text
//     window until that window's canvas in the client holds other pixels
//     (the agent drew the key and the frame came back and was decoded; the
//     local present is not in it), median and p99, against the link's own
//     round trip (a 64-byte UDP echo across it, median);
//   - file throughput: a file the machine copies, read through the mount,
//     against a TCP stream across the same link (the link's bandwidth for
//     one loss-based stream).
// Each case is one run (manual time: its file read). NORLA_BENCH_FULL runs
// every case with 30 key presses and files of a few MiB; the test build runs
// one case, small, to show that it works.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "testing/faulty_link/link_session.h"

namespace {

using namespace std::chrono_literals;
using norla::testing::faulty_link::Clock;
using norla::testing::faulty_link::LinkSession;
namespace fl = norla::testing::faulty_link;
namespace link = norla::testing::link;
namespace se = desktop::session::seamless_event;

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The link's own round trip: 64-byte UDP datagrams echoed on the agent's
// side; lost ones are left out.
double link_round_trip_ms(link::Link& l, int samples) {
  int echo = -1;
  {
    auto inside = l.enter(link::Side::agent);
    echo = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = fl::socket_address(link::Link::address(link::Side::agent), 0);
    ::bind(echo, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  sockaddr_in bound{};
  socklen_t n = sizeof bound;
  ::getsockname(echo, reinterpret_cast<sockaddr*>(&bound), &n);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    timeval limit{0, 200000};
    ::setsockopt(echo, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[64];
    while (!stop) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = ::recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got > 0) ::sendto(echo, buf, static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  int client = -1;
  {
    auto inside = l.enter(link::Side::client);
    client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  timeval limit{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::vector<double> times;
  char buf[64] = {};
  for (int i = 0; i < samples; ++i) {
    buf[0] = static_cast<char>(i);
    const auto sent = Clock::now();
    ::sendto(client, buf, sizeof buf, 0, reinterpret_cast<const sockaddr*>(&bound), sizeof bound);
    char back[64];
    for (;;) {
      const ssize_t got = ::recv(client, back, sizeof back, 0);
      if (got <= 0) break;
      if (back[0] == buf[0]) {
        times.push_back(ms_of(Clock::now() - sent));
        break;
      }
    }
  }
  stop = true;
  server.join();
  ::close(client);
  ::close(echo);
  return percentile(times, 0.5);
}

// The link's bandwidth for one TCP stream from the client's side to the
// agent's, in MB/s.
double link_tcp_mb_per_s(link::Link& l, std::size_t size) {
  std::optional<fl::DigestServer> sink;
  {
    auto inside = l.enter(link::Side::agent);
    sink.emplace();
  }
  const auto bytes = fl::stream_bytes(size, 1);
  const auto started = Clock::now();
  {
    auto inside = l.enter(link::Side::client);
    if (!fl::send_stream(sink->port(), bytes, 10s, link::Link::address(link::Side::agent))) return 0;
  }
  (void)sink->wait();
  return static_cast<double>(size) / 1e6 / std::chrono::duration<double>(Clock::now() - started).count();
}

// A 64-bit FNV-1a of the canvas of the machine's text window (window 1).
std::uint64_t text_window_pixels(const desktop::session::SharedCanvasMap& canvases) {
  auto handle = canvases->canvas_for_window(1);
  if (!handle) return 0;
  auto canvas = handle->lock();
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : canvas->pixels) h = (h ^ b) * 1099511628211ull;
  return h;
}

void BM_Link(benchmark::State& state) {
  const auto rtt = std::chrono::milliseconds(state.range(0));
  const double loss = static_cast<double>(state.range(1));
  const bool full = std::getenv("NORLA_BENCH_FULL") != nullptr;
  for (auto _ : state) {
    auto made = LinkSession::start({.rtt = rtt, .jitter = rtt / 10, .loss_percent = loss});
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    auto& s = **made;
    auto connected = s.connect();
    if (!connected) {
      state.SkipWithError(connected.error().c_str());
      return;
    }
    const double link_rtt = link_round_trip_ms(s.link(), full ? 40 : 5);
    const double link_bw = link_tcp_mb_per_s(s.link(), bench::bench_size(loss > 0 ? 4 << 20 : 32 << 20, 256 << 10));

    // Every change of the text window's pixels, with its time.
    std::mutex mu;
    std::vector<Clock::time_point> changes;
    std::uint64_t shown = text_window_pixels(s.canvases());
    s.events().on_event([&, canvases = s.canvases()](const auto& e) {
      const auto* changed = std::get_if<se::CanvasesChanged>(&e);
      if (!changed || std::find(changed->window_ids.begin(), changed->window_ids.end(), 1u) == changed->window_ids.end()) {
        return;
      }
      const std::uint64_t now = text_window_pixels(canvases);
      std::lock_guard lock(mu);
      if (now != shown) changes.push_back(Clock::now());
      shown = now;
    });
    std::vector<double> presses;
    const int keys = full ? 30 : 3;
    for (int i = 0; i < keys; ++i) {
      const auto pressed = Clock::now();
      s.type(std::string(1, static_cast<char>('a' + i % 26)));
      std::optional<Clock::time_point> seen;
      for (auto until = pressed + 10s; !seen && Clock::now() < until; std::this_thread::sleep_for(1ms)) {
        std::lock_guard lock(mu);
        for (auto t : changes) {
          if (t >= pressed) seen = t;
        }
      }
      if (seen) presses.push_back(ms_of(*seen - pressed));
      // Quiet between presses: the frame of one is not taken for the next.
      std::this_thread::sleep_for(rtt + 200ms);
    }
    s.events().on_event({});

    auto files = std::make_shared<::testing_agent::FileOfferAgent>("bench-copy");
    const std::uint64_t size = bench::bench_size(loss > 0 ? 2 << 20 : 16 << 20, 128 << 10);
    files->add_generated_file("1", "", "bench.bin", size, 5);
    auto path = s.paste_machine_copy(files);
    if (!path) {
      state.SkipWithError(path.error().c_str());
      return;
    }
    const auto read_at = Clock::now();
    const auto read = fl::read_file(*path);
    const auto took = Clock::now() - read_at;
    if (read.error != 0 || read.sha256_hex != files->sha256_hex("1")) {
      state.SkipWithError("the pasted file did not read whole");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    const double file_bw = static_cast<double>(size) / 1e6 / std::chrono::duration<double>(took).count();
    state.counters["link_rtt_ms"] = link_rtt;
    state.counters["link_MBps"] = link_bw;
    state.counters["key_p50_ms"] = percentile(presses, 0.5);
    state.counters["key_p99_ms"] = percentile(presses, 0.99);
    state.counters["key_p50_per_rtt"] = link_rtt > 0 ? percentile(presses, 0.5) / link_rtt : 0;
    state.counters["file_MBps"] = file_bw;
    state.counters["file_per_link"] = link_bw > 0 ? file_bw / link_bw : 0;
    state.counters["keys_seen"] = static_cast<double>(presses.size());
  }
}

void cases(benchmark::internal::Benchmark* b) {
  if (std::getenv("NORLA_BENCH_FULL") == nullptr) {
    b->Args({50, 2});
    return;
  }
  for (int loss : {0, 2}) {
    for (int rtt : {0, 50, 100}) b->Args({rtt, loss});
  }
}
BENCHMARK(BM_Link)->Apply(cases)->ArgNames({"rtt_ms", "loss_pct"})->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_MAIN();
