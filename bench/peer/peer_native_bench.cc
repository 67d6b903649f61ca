// The native peer connection's lanes against a bare data channel of the same
// WebRTC stack in the same process, over loopback (run in a private network
// namespace): throughput of one bulk lane, and the round trip of a 64-byte
// message on an interactive lane while a bulk lane is kept full.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/notify.h"
#include "base/race.h"
#include "base/runtime.h"
#include "bench/common/ratio_main.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/testing/bare_peer.h"

namespace {

using namespace std::chrono_literals;
using namespace virtualdesktop::peer;
using E = PeerConnectionEvent;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = kMaxLaneMessage;
constexpr std::uint64_t kBlock = 1000 * kMessage;  // about 16 MB per iteration
constexpr std::size_t kPing = 64;
constexpr std::size_t kBulk = kFirstBulkLane;
constexpr std::size_t kInteractive = kFirstInteractiveLane;

std::shared_ptr<NativeStack> shared_stack() {
  static auto stack = [] {
    auto s = NativeStack::start(NativeStackOptions{.use_loopback = true});
    if (!s) {
      std::fprintf(stderr, "no WebRTC stack: %s\n", s.error().text.c_str());
      std::abort();
    }
    return *s;
  }();
  return stack;
}

base::Runtime& runtime() {
  static base::Runtime rt(base::Runtime::Options{.workers = 3});
  return rt;
}

// What the owner of each side counts, as the peer link's event handler would
// see it.
struct Counters {
  std::atomic<std::uint64_t> bulk_bytes{0};
  std::atomic<int> lanes_open{0};
  base::Notifier received;  // a bulk message or an interactive answer arrived
  base::Notifier wake;      // room freed after a dropped send
  std::atomic<std::int64_t> answer_at{0};
};

// One side's owner: passes its signals to the other side, counts what
// arrives, and (answering side) sends interactive messages back.
base::Task<void> own(base::Receiver<E> events, NativePeerConnection self,
                     NativePeerConnection other, std::shared_ptr<Counters> c, bool echo) {
  while (auto e = co_await events.recv()) {
    if (auto* d = std::get_if<E::LocalDescription>(&e->kind)) {
      (void)other.set_remote_description(d->sdp, d->is_offer);
    } else if (auto* cand = std::get_if<E::CandidateGathered>(&e->kind)) {
      (void)other.add_remote_candidate(cand->candidate, cand->media_id);
    } else if (std::holds_alternative<E::LaneOpen>(e->kind)) {
      ++c->lanes_open;
      c->received.notify_one();
    } else if (auto* m = std::get_if<E::Message>(&e->kind)) {
      if (m->lane == kBulk) {
        c->bulk_bytes += m->bytes.size();
        c->received.notify_one();
      } else if (m->lane == kInteractive) {
        if (echo) {
          (void)self.send(kInteractive, m->bytes);
        } else {
          c->answer_at = Clock::now().time_since_epoch().count();
          c->received.notify_one();
        }
      }
    } else if (std::holds_alternative<E::PathWake>(e->kind)) {
      c->wake.notify_one();
    }
  }
}

struct OurPair {
  NativePeerConnection offerer;
  NativePeerConnection answerer;
  std::shared_ptr<Counters> sent_side;
  std::shared_ptr<Counters> receiving_side;
  std::vector<base::JoinHandle<void>> owners;
};

base::Task<bool> wait_open(std::shared_ptr<Counters> a, std::shared_ptr<Counters> b) {
  auto deadline = Clock::now() + 30s;
  while (a->lanes_open < static_cast<int>(kLaneCount) || b->lanes_open < static_cast<int>(kLaneCount)) {
    if (Clock::now() > deadline) co_return false;
    co_await base::timeout(100ms, a->received.notified());
  }
  co_return true;
}

// Built after the stack and the runtime, so gone before them at exit.
OurPair& our_pair() {
  static std::unique_ptr<OurPair> pair = [] {
    NativePeerConnector connector(shared_stack());
    auto o = connector.create(runtime().executor(), true, {});
    auto a = connector.create(runtime().executor(), false, {});
    if (!o || !a) std::abort();
    auto p = std::make_unique<OurPair>(OurPair{o->connection, a->connection,
                                               std::make_shared<Counters>(),
                                               std::make_shared<Counters>(), {}});
    p->owners.push_back(runtime().spawn(
        own(std::move(o->events), o->connection, a->connection, p->sent_side, false)));
    p->owners.push_back(runtime().spawn(
        own(std::move(a->events), a->connection, o->connection, p->receiving_side, true)));
    if (!*runtime().block_on(wait_open(p->sent_side, p->receiving_side))) std::abort();
    return p;
  }();
  return *pair;
}

base::Bytes filled(std::size_t n) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(n, 0x5a));
}

// Sends `total` bytes on the bulk lane, waiting for room when a send is
// dropped, as the transport's lane task does.
base::Task<void> send_bulk(NativePeerConnection c, std::shared_ptr<Counters> side,
                           std::uint64_t total, const std::atomic<bool>* stop) {
  auto message = filled(kMessage);
  std::uint64_t sent = 0;
  while (sent < total && !(stop && *stop)) {
    auto r = c.send(kBulk, message);
    if (!r) co_return;
    if (*r) {
      sent += kMessage;
    } else {
      co_await base::timeout(50ms, side->wake.notified());
    }
  }
}

base::Task<void> transfer(OurPair& p, std::uint64_t total) {
  std::uint64_t target = p.receiving_side->bulk_bytes + total;
  co_await send_bulk(p.offerer, p.sent_side, total, nullptr);
  while (p.receiving_side->bulk_bytes < target) {
    co_await base::timeout(100ms, p.receiving_side->received.notified());
  }
}

void BM_LaneThroughput(benchmark::State& state) {
  auto& p = our_pair();
  for (auto _ : state) runtime().block_on(transfer(p, kBlock));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_LaneThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

using virtualdesktop::peer::testing::BarePair;
using virtualdesktop::peer::testing::BarePeer;

// Built after the stack, so gone before it at exit.
BarePair* bare_pair() {
  static std::optional<BarePair> pair = [] {
    // In the lanes' order: when the association has room again, the stack
    // offers it to the channels in the order they were made.
    std::vector<BarePeer::ChannelSpec> channels(2);
    channels[0].label = "interactive.0";
    channels[1].label = "bulk.0";
    for (auto& c : channels) c.protocol = std::string(kLaneProtocol);
    auto made = virtualdesktop::peer::testing::connect_bare_pair(*shared_stack(), channels, 30s);
    if (!made) std::abort();
    made->answerer->count_only("bulk.0");
    made->answerer->echo("interactive.0");
    return made;
  }();
  return &*pair;
}

void BM_BareChannelThroughput(benchmark::State& state) {
  auto* p = bare_pair();
  for (auto _ : state) {
    p->offerer->pump("bulk.0", kMessage, kBlock);
    if (!p->answerer->wait_received_bytes("bulk.0", kBlock, 60s)) {
      state.SkipWithError("the bare channel stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
}
BENCHMARK(BM_BareChannelThroughput)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void report_round_trips(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

base::Task<double> round_trip(OurPair& p, const base::Bytes& ping) {
  auto before = p.sent_side->answer_at.load();
  auto start = Clock::now();
  (void)p.offerer.send(kInteractive, ping);
  while (p.sent_side->answer_at.load() == before) {
    co_await base::timeout(100ms, p.sent_side->received.notified());
  }
  co_return std::chrono::duration<double, std::micro>(
      Clock::duration(p.sent_side->answer_at.load()) - start.time_since_epoch()).count();
}

void BM_InteractiveRoundTripUnderBulkLoad(benchmark::State& state) {
  auto& p = our_pair();
  std::atomic<bool> stop{false};
  auto load = runtime().spawn(send_bulk(p.offerer, p.sent_side, ~0ull, &stop));
  auto ping = filled(kPing);
  std::vector<double> us;
  for (auto _ : state) us.push_back(*runtime().block_on(round_trip(p, ping)));
  stop = true;
  (void)runtime().block_on(load.join());
  report_round_trips(state, us);
}
BENCHMARK(BM_InteractiveRoundTripUnderBulkLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareRoundTripUnderBulkLoad(benchmark::State& state) {
  auto* p = bare_pair();
  p->offerer->pump("bulk.0", kMessage, ~0ull);
  std::vector<std::uint8_t> ping(kPing, 0x5a);
  std::vector<double> us;
  for (auto _ : state) {
    auto start = Clock::now();
    p->offerer->send("interactive.0", ping, true);
    if (!p->offerer->next_message("interactive.0", 10s)) {
      state.SkipWithError("no answer on the bare channel");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  p->offerer->pump("bulk.0", kMessage, 0);
  report_round_trips(state, us);
}
BENCHMARK(BM_BareRoundTripUnderBulkLoad)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

NORLA_BENCH_RATIO("BM_LaneThroughput", "BM_BareChannelThroughput");
NORLA_BENCH_RATIO("BM_InteractiveRoundTripUnderBulkLoad", "BM_BareRoundTripUnderBulkLoad");
NORLA_BENCH_MAIN();
