// Transport throughput and latency over the in-memory loopback link, against
// a bare relay of the same bytes in the same runtime.
//
// BM_TransportBulk/k: k bulk channels each carry one 1 MiB frame per
//   iteration through two connections (credit, budgets, continuity, packet
//   encoding and decoding, reassembly).
// BM_BareRelay/k: the same bytes in the same 16,256-byte pieces, posted to
//   the receiving side and copied there into a new buffer per message (as
//   every receiver hands out each message in its own buffer), with nothing
//   else.
// BM_InteractiveLatency: one-way time of a 64-byte message on an interactive
//   channel while a bulk channel is kept full; p50 and p99 reported.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/oneshot.h"
#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/allocation_count.h"
#include "bench/common/ratio_main.h"
#include "virtualdesktop/transport/testing/loopback.h"


namespace {

using namespace virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

constexpr std::size_t kFrame = 1 << 20;
constexpr std::string_view kBulk = "marquen.norla.filetransfer.v1.content";
constexpr std::string_view kInteractive = "marquen.norla.virtualdesktop.datatransfer.v1.clipboard";

// Both sides of every comparison run with the same allocator settings: large
// buffers come from the heap and stay there, so that neither pays for the
// kernel zeroing fresh pages on each message.
[[maybe_unused]] const bool kAllocatorTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

base::Runtime::Options one_worker() {
  base::Runtime::Options o;
  o.workers = 1;
  return o;
}

// Two connected connections with channels opened on one side and accepted
// on the other.
struct Pair {
  base::Runtime rt{one_worker()};
  std::shared_ptr<Connection> a, b;
  tt::RelayedEvents a_relay, b_relay;
  std::optional<tt::LoopbackLink> link;
  base::Bytes frame;

  Pair() {
    auto ex = rt.executor();
    auto [ca, ea] = tt::make_connection(ex, kParticipantRole);
    auto [cb, eb] = tt::make_connection(ex, kAnsweringRole);
    a = ca;
    b = cb;
    a_relay = tt::relay_events(ex, std::move(ea), b);
    b_relay = tt::relay_events(ex, std::move(eb), a);
    link = *tt::LoopbackLink::connect(ex, a, b, 1);
    std::vector<std::uint8_t> f(kFrame);
    std::uint8_t prefix[10];
    const std::size_t n = put_varint(prefix, kFrame - 3);
    std::copy(prefix, prefix + n, f.begin());
    frame = base::Bytes::from_vector(std::move(f));
  }
  ~Pair() { rt.shutdown(std::chrono::seconds(2)); }

  std::pair<Channel, Channel> open(std::string_view type) {
    // Task results are copied out of a join; channels are not copyable.
    std::pair<Channel, Channel> out;
    rt.block_on([](Pair& p, std::string_view t, std::pair<Channel, Channel>& o) -> base::Task<void> {
      auto mine = p.a->open_channel(t);
      auto theirs = co_await p.b_relay.incoming.recv();
      o = std::pair<Channel, Channel>(std::move(*mine), std::move(*theirs->accept()));
    }(*this, type, out));
    return out;
  }
};

// A failed transfer ends quickly; it is counted, so that it cannot pass for speed.
base::Task<void> send_one(ChannelSender s, base::Bytes frame, std::size_t& failures) {
  if (!co_await s.write_frame(std::move(frame))) ++failures;
}
base::Task<void> receive_one(ChannelReceiver& r, std::size_t& failures) {
  auto m = co_await r.receive_message();
  if (!m || !*m || (*m)->size() != kFrame - 3) ++failures;
}

void BM_TransportBulk(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  Pair pair;
  std::vector<std::pair<Channel, Channel>> channels;
  for (std::size_t i = 0; i < k; ++i) channels.push_back(pair.open(kBulk));
  std::size_t failures = 0;
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    pair.rt.block_on([](Pair& p, std::vector<std::pair<Channel, Channel>>& chs, std::size_t& f) -> base::Task<void> {
      std::vector<base::JoinHandle<void>> tasks;
      for (auto& [mine, theirs] : chs) {
        tasks.push_back(base::spawn(p.rt.executor(), send_one(mine.sender(), p.frame, f)));
        tasks.push_back(base::spawn(p.rt.executor(), receive_one(theirs.receiver(), f)));
      }
      for (auto& t : tasks) (void)co_await t.join();
    }(pair, channels, failures));
  }
  if (failures != 0) state.SkipWithError("a transfer failed");
  const double megabytes = static_cast<double>(state.iterations() * k * kFrame) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kFrame));
  state.counters["allocs_per_MB"] = static_cast<double>(bench::allocations() - before) / megabytes;
}
BENCHMARK(BM_TransportBulk)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same pieces posted to the other side and copied into place there.
void BM_BareRelay(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(0));
  base::Runtime rt{one_worker()};
  auto sink = rt.executor();
  std::vector<std::unique_ptr<std::uint8_t[]>> received(k);
  base::Bytes frame = base::Bytes::from_vector(std::vector<std::uint8_t>(kFrame, 1));
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    rt.block_on([](base::Executor to, std::vector<std::unique_ptr<std::uint8_t[]>>& into,
                   base::Bytes f) -> base::Task<void> {
      std::vector<base::ReplyReceiver<base::Unit>> done;
      for (auto& buffer : into) {
        buffer.reset(new std::uint8_t[f.size()]);
        auto [tx, rx] = base::reply_channel<base::Unit>();
        done.push_back(std::move(rx));
        auto remaining = std::make_shared<std::size_t>(0);
        auto reply = std::make_shared<base::ReplySender<base::Unit>>(std::move(tx));
        for (std::size_t at = 0; at < f.size(); at += kMaxChunkSize) {
          ++*remaining;
          boost::asio::post(to, [piece = f.slice(at, kMaxChunkSize), at, &buffer, remaining, reply] {
            std::copy(piece.begin(), piece.end(), buffer.get() + at);
            if (--*remaining == 0) reply->send(base::Unit{});
          });
        }
      }
      for (auto& d : done) (void)co_await d.recv();
    }(sink, received, frame));
  }
  const double megabytes = static_cast<double>(state.iterations() * k * kFrame) / (1 << 20);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k * kFrame));
  state.counters["allocs_per_MB"] = static_cast<double>(bench::allocations() - before) / megabytes;
}
BENCHMARK(BM_BareRelay)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InteractiveLatency(benchmark::State& state) {
  Pair pair;
  auto bulk = pair.open(kBulk);
  auto chat = pair.open(kInteractive);
  // Shared: the writer runs on a worker and may look once more after this
  // function has stopped it.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Keep the bulk channel full for the whole measurement.
  auto writer = pair.rt.spawn([](ChannelSender s, base::Bytes frame,
                                 std::shared_ptr<std::atomic<bool>> stop) -> base::Task<void> {
    while (!stop->load()) {
      if (!co_await s.write_frame(frame)) co_return;
    }
  }(bulk.first.sender(), pair.frame, stop));
  // The reader owns its channel: stopping it leaves it running on the
  // worker for a moment after this function has returned.
  auto reader = pair.rt.spawn([](Channel c) -> base::Task<void> {
    for (;;) {
      auto m = co_await c.receiver().receive_message();
      if (!m || !*m) co_return;
    }
  }(std::move(bulk.second)));

  std::vector<std::uint8_t> message(65);
  message[0] = 64;
  const base::Bytes frame = base::Bytes::from_vector(message);
  std::vector<double> samples;
  for (auto _ : state) {
    // Timed inside the runtime: from the write to the message's arrival.
    auto took = pair.rt.block_on([](ChannelSender s, ChannelReceiver& r, base::Bytes f) -> base::Task<double> {
      const auto start = std::chrono::steady_clock::now();
      (void)co_await s.write_frame(std::move(f));
      (void)co_await r.receive_message();
      co_return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }(chat.first.sender(), chat.second.receiver(), frame));
    samples.push_back(*took);
  }
  stop->store(true);
  bulk.first = Channel();
  writer.stop();
  reader.stop();
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
}
BENCHMARK(BM_InteractiveLatency)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

NORLA_BENCH_RATIO("BM_TransportBulk", "BM_BareRelay");
NORLA_BENCH_MAIN();
