// A session's format dragged out of a session window into an INCR reader of
// XdndSelection (read from its store in pieces, on the blocking pool), against
// a bare xcb owner running the same INCR loop from memory: with pieces of the
// same size, and with pieces as large as one request carries. The drag's
// heap peak above the stored format (heap_peak_kib) shows how much of it is
// held at once.
#include <future>
#include <random>

#include "base/runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/heap_peak.h"
#include "bench/common/pointer_button.h"
#include "bench/common/ratio_main.h"
#include "bench/common/xcb_incr.h"
#include "desktop/seamless/drag_source/x11_drag_source.h"
#include "platform/x11data/data_thread.h"
#include "platform/xdnd/x11_drag_side.h"

namespace {

namespace data = desktop::session::data;
constexpr const char* kType = "application/x-bench";

std::size_t transfer_bytes() { return bench::bench_size(64u << 20, 4u << 20); }

const std::string& payload() {
  static const std::string p = [] {
    std::string s(transfer_bytes(), '\0');
    std::mt19937 gen(1);
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
  }();
  return p;
}

// The session's format, already fetched into its store.
class StoredSource final : public data::DataSource {
 public:
  StoredSource()
      : store_(*data::StoredFormat::from_bytes(
            {reinterpret_cast<const std::uint8_t*>(payload().data()), payload().size()})) {}
  base::Task<data::FormatRead> read(std::string) override { co_return store_; }

 private:
  std::shared_ptr<const data::StoredFormat> store_;
};

struct Quiet final : platform::xdnd::DragListener {
  void native_target(std::uint32_t, platform::xdnd::RootPoint) override {}
  void native_answer(std::uint32_t, bool) override {}
  void native_drop(std::uint32_t) override {}
  void own_window(std::optional<std::uint32_t>, platform::xdnd::RootPoint) override {}
  void own_drop(std::uint32_t) override {}
  void ended(platform::xdnd::DragEnd, bool) override {}
};

void BM_DragOutIncr(benchmark::State& state) {
  auto thread = platform::x11data::DataThread::start();
  if (!thread) return state.SkipWithError("no display");
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  bench::IncrReader reader("XdndSelection", kType);
  const std::uint32_t press = reader.server_time();
  auto drag_data = std::make_shared<desktop::seamless::SessionDragData>(
      std::make_shared<StoredSource>(), desktop::seamless::SessionDragData::formats_for({kType}), data::DataLease(),
      rt.executor());
  Quiet listener;
  std::shared_ptr<platform::xdnd::X11DragSide> side;
  std::promise<bool> grabbed;
  const bench::HeldButton button;
  (*thread)->run_and_wait([&] {
    side = std::make_shared<platform::xdnd::X11DragSide>(**thread);
    side->start({kType}, std::nullopt, press, listener, drag_data, [&](platform::xdnd::GrabOutcome o) {
      grabbed.set_value(o == platform::xdnd::GrabOutcome::taken);
    });
  });
  if (!grabbed.get_future().get()) return state.SkipWithError("the pointer was not taken");
  const bench::HeapPeak heap;
  for (auto _ : state) {
    if (reader.read() != payload().size()) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.counters["heap_peak_kib"] = static_cast<double>(heap.bytes()) / 1024;
  (*thread)->run_and_wait([&] {
    side->abort();
    side.reset();
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void bare_incr(benchmark::State& state, std::size_t piece) {
  bench::run_bare_incr(state, "XdndSelection", kType, payload(), piece);
}

void BM_BareXcbIncr(benchmark::State& state) { bare_incr(state, platform::xdnd::kPieceBytes); }
void BM_BareXcbIncrLargePieces(benchmark::State& state) { bare_incr(state, 256 * 1024); }

}  // namespace

BENCHMARK(BM_DragOutIncr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXcbIncr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXcbIncrLargePieces)->UseRealTime()->Unit(benchmark::kMillisecond);
NORLA_BENCH_RATIO("BM_DragOutIncr", "BM_BareXcbIncr");
NORLA_BENCH_RATIO("BM_DragOutIncr", "BM_BareXcbIncrLargePieces");
NORLA_BENCH_MAIN();
