// The native peer connection's lanes against a bare data channel of the same
// WebRTC stack, each end on a stack of its own as the client and the agent
// are (run in a private network namespace): throughput of one bulk lane and
// of the four bulk lanes at once, beside a direct TCP stream and `ssh -L` of
// the same bytes, on loopback and on the emulated link (testing/link) at
// 20 ms and 50 ms round trip, 0% and 1% loss each way; and, on loopback, the
// round trip of a 64-byte message on an interactive lane while a bulk lane is
// kept full.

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
#include "bench/common/bench_size.h"
#include "bench/common/link_world.h"
#include "testing/link/link.h"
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
using norla::testing::link::LinkOptions;
using virtualdesktop::peer::testing::BarePair;
using virtualdesktop::peer::testing::BarePeer;

constexpr std::size_t kMessage = kMaxLaneMessage;
// About 16 MB per iteration (264 KB in the test build's check).
const std::uint64_t kBlock = bench::bench_size(1000, 16) * kMessage;
constexpr std::size_t kBulkLanes = kFirstMediaLane - kFirstBulkLane;
constexpr std::size_t kPing = 64;
constexpr std::size_t kBulk = kFirstBulkLane;
constexpr std::size_t kInteractive = kFirstInteractiveLane;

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
      if (m->lane >= kFirstBulkLane && m->lane < kFirstMediaLane) {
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
      c->wake.notify_all();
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

// Where the two ends meet: loopback, or the emulated link.
const bench::LinkSetting kSettings[] = {
    {"loopback", std::nullopt},
    {"20 ms, 0%", LinkOptions{.rtt = 20ms}},
    {"50 ms, 0%", LinkOptions{.rtt = 50ms}},
    {"50 ms, 1%", LinkOptions{.rtt = 50ms, .loss_percent = 1}},
};

// Both ends of one setting with the baselines on the same path, and our
// lanes and the bare channels between the two stacks. Members go in
// reverse: connections before stacks.
struct World {
  explicit World(const bench::LinkSetting& setting) : base(setting) {
    NativePeerConnector offering(base.client_stack), answering(base.agent_stack);
    auto o = offering.create(runtime().executor(), true, {});
    auto a = answering.create(runtime().executor(), false, {});
    if (!o || !a) bench::fail("no peer connection");
    ours = std::make_unique<OurPair>(
        OurPair{o->connection, a->connection, std::make_shared<Counters>(), std::make_shared<Counters>(), {}});
    ours->owners.push_back(
        runtime().spawn(own(std::move(o->events), o->connection, a->connection, ours->sent_side, false)));
    ours->owners.push_back(
        runtime().spawn(own(std::move(a->events), a->connection, o->connection, ours->receiving_side, true)));
    if (!*runtime().block_on(wait_open(ours->sent_side, ours->receiving_side))) bench::fail("the lanes did not open");

    // In the lanes' order: when the association has room again, the stack
    // offers it to the channels in the order they were made.
    std::vector<BarePeer::ChannelSpec> channels(2);
    channels[0].label = "interactive.0";
    channels[1].label = "bulk.0";
    for (auto& c : channels) c.protocol = std::string(kLaneProtocol);
    bare = virtualdesktop::peer::testing::connect_bare_pair(*base.client_stack, *base.agent_stack, channels, 30s);
    if (!bare) bench::fail("no bare pair");
    bare->answerer->count_only("bulk.0");
    bare->answerer->echo("interactive.0");
  }

  ~World() {
    if (ours) {
      ours->offerer.close();
      ours->answerer.close();
    }
  }

  bench::LinkWorld base;
  std::unique_ptr<OurPair> ours;
  std::optional<BarePair> bare;
};

World& world(std::size_t setting) {
  runtime();  // made first, so gone only after the world
  return bench::world_of<World>(setting, kSettings[setting]);
}

base::Bytes filled(std::size_t n) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(n, 0x5a));
}

// Sends `total` bytes on `lane`, waiting for room when a send is dropped, as
// the transport's lane task does.
base::Task<void> send_bulk(NativePeerConnection c, std::shared_ptr<Counters> side, std::size_t lane,
                           std::uint64_t total, const std::atomic<bool>* stop) {
  auto message = filled(kMessage);
  std::uint64_t sent = 0;
  while (sent < total && !(stop && *stop)) {
    auto r = c.send(lane, message);
    if (!r) co_return;
    if (*r) {
      sent += kMessage;
    } else {
      co_await base::timeout(50ms, side->wake.notified());
    }
  }
}

// `total` bytes spread over `lanes` bulk lanes at once.
base::Task<void> transfer(OurPair& p, std::uint64_t total, std::size_t lanes) {
  std::uint64_t target = p.receiving_side->bulk_bytes + total;
  std::vector<base::JoinHandle<void>> senders;
  for (std::size_t i = 0; i < lanes; ++i) {
    senders.push_back(
        runtime().spawn(send_bulk(p.offerer, p.sent_side, kFirstBulkLane + i, total / lanes, nullptr)));
  }
  for (auto& s : senders) co_await s.join();
  while (p.receiving_side->bulk_bytes < target) {
    co_await base::timeout(100ms, p.receiving_side->received.notified());
  }
}

std::size_t setting_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
  state.SetLabel(kSettings[setting_of(state)].label);
}

void BM_LaneThroughput(benchmark::State& state) {
  auto& p = *world(setting_of(state)).ours;
  for (auto _ : state) runtime().block_on(transfer(p, kBlock, 1));
  finish(state);
}

void BM_FourLaneThroughput(benchmark::State& state) {
  auto& p = *world(setting_of(state)).ours;
  for (auto _ : state) runtime().block_on(transfer(p, kBlock, kBulkLanes));
  finish(state);
}

void BM_BareChannelThroughput(benchmark::State& state) {
  auto* p = &*world(setting_of(state)).bare;
  for (auto _ : state) {
    p->offerer->pump("bulk.0", kMessage, kBlock);
    if (!p->answerer->wait_received_bytes("bulk.0", kBlock, 120s)) {
      state.SkipWithError("the bare channel stalled");
      break;
    }
  }
  finish(state);
}

void BM_DirectTcpThroughput(benchmark::State& state) {
  auto& w = world(setting_of(state)).base;
  bench::stream_into_sink(state, w.direct.get(), *w.sink, kBlock, "no TCP connection");
  state.SetLabel(kSettings[setting_of(state)].label);
}

void BM_SshForwardThroughput(benchmark::State& state) {
  auto& w = world(setting_of(state)).base;
  bench::stream_into_sink(state, w.forwarded.get(), *w.sink, kBlock, w.ssh_error());
  state.SetLabel(kSettings[setting_of(state)].label);
}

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
  auto& p = *world(0).ours;
  std::atomic<bool> stop{false};
  auto load = runtime().spawn(send_bulk(p.offerer, p.sent_side, kBulk, ~0ull, &stop));
  auto ping = filled(kPing);
  std::vector<double> us;
  for (auto _ : state) us.push_back(*runtime().block_on(round_trip(p, ping)));
  stop = true;
  (void)runtime().block_on(load.join());
  report_round_trips(state, us);
}

void BM_BareRoundTripUnderBulkLoad(benchmark::State& state) {
  auto* p = &*world(0).bare;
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

// Registered setting by setting, so that each link is built once. The test
// build's check runs loopback and the 20 ms link once each.
const bool kRegistered = [] {
  const bool full = std::getenv("NORLA_BENCH_FULL") != nullptr;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    if (!full && i > 1) continue;
    const auto arg = static_cast<std::int64_t>(i);
    for (auto [name, fn] : {std::pair{"BM_LaneThroughput", &BM_LaneThroughput},
                            std::pair{"BM_FourLaneThroughput", &BM_FourLaneThroughput},
                            std::pair{"BM_BareChannelThroughput", &BM_BareChannelThroughput},
                            std::pair{"BM_DirectTcpThroughput", &BM_DirectTcpThroughput},
                            std::pair{"BM_SshForwardThroughput", &BM_SshForwardThroughput}}) {
      auto* b = benchmark::RegisterBenchmark(name, fn)->ArgName("link")->Arg(arg)->Unit(benchmark::kMillisecond);
      b->UseRealTime();
      if (full) b->MinTime(3);
    }
    if (i == 0) {
      benchmark::RegisterBenchmark("BM_InteractiveRoundTripUnderBulkLoad", BM_InteractiveRoundTripUnderBulkLoad)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark("BM_BareRoundTripUnderBulkLoad", BM_BareRoundTripUnderBulkLoad)
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime();
    }
  }
  return true;
}();

}  // namespace

NORLA_BENCH_RATIO("BM_LaneThroughput", "BM_BareChannelThroughput");
NORLA_BENCH_RATIO("BM_LaneThroughput", "BM_DirectTcpThroughput");
NORLA_BENCH_RATIO("BM_LaneThroughput", "BM_SshForwardThroughput");
NORLA_BENCH_RATIO("BM_FourLaneThroughput", "BM_LaneThroughput");
NORLA_BENCH_RATIO("BM_FourLaneThroughput", "BM_SshForwardThroughput");
NORLA_BENCH_RATIO("BM_InteractiveRoundTripUnderBulkLoad", "BM_BareRoundTripUnderBulkLoad");
NORLA_BENCH_MAIN();
