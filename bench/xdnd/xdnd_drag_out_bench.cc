// A session's format dragged out of a session window into an INCR reader of
// XdndSelection (read from its store in 64 KiB pieces, sent in steps as large
// as one request carries), against a bare xcb owner running the same INCR
// loop from memory: with 64 KiB steps, and with steps as large as ours. The drag's
// heap peak above the stored format (heap_peak_kib) shows how much of it is
// held at once. The same bytes dropped on a window of another of our
// sessions are read from the drag's own session and served from its store
// (BM_DragOntoAnotherSession), as the program does; read through
// XdndSelection by our own drop side instead, on the same X data thread as
// the drag side (BM_DragOntoAnotherSessionThroughTheSelection), as the
// files' lists of such a drag are: both against the drag into the bare
// reader.
#include <future>
#include <random>

#include "base/runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/heap_peak.h"
#include "bench/common/pointer_button.h"
#include "bench/common/ratio_main.h"
#include "bench/common/xcb_incr.h"
#include "desktop/seamless/drag_source/x11_drag_source.h"
#include "desktop/seamless/drop_target/x11_drop_targets.h"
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

// The drag side serving the payload, started from a held button.
struct RunningDrag {
  explicit RunningDrag(platform::x11data::DataThread& t, base::Runtime& rt, std::uint32_t press) : thread(t) {
    auto drag_data = std::make_shared<desktop::seamless::SessionDragData>(
        std::make_shared<StoredSource>(), desktop::seamless::SessionDragData::formats_for({kType}), data::DataLease(),
        rt.executor());
    std::promise<bool> grabbed;
    thread.run_and_wait([&] {
      side = std::make_shared<platform::xdnd::X11DragSide>(thread);
      side->start({kType}, std::nullopt, press, listener, drag_data, [&](platform::xdnd::GrabOutcome o) {
        grabbed.set_value(o == platform::xdnd::GrabOutcome::taken);
      });
    });
    taken = grabbed.get_future().get();
  }
  ~RunningDrag() {
    thread.run_and_wait([&] {
      side->abort();
      side.reset();
    });
  }
  platform::x11data::DataThread& thread;
  Quiet listener;
  const bench::HeldButton button;
  std::shared_ptr<platform::xdnd::X11DragSide> side;
  bool taken = false;
};

void BM_DragOutIncr(benchmark::State& state) {
  auto thread = platform::x11data::DataThread::start();
  if (!thread) return state.SkipWithError("no display");
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  bench::IncrReader reader("XdndSelection", kType);
  RunningDrag drag(**thread, rt, reader.server_time());
  if (!drag.taken) return state.SkipWithError("the pointer was not taken");
  const bench::HeapPeak heap;
  for (auto _ : state) {
    if (reader.read() != payload().size()) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.counters["heap_peak_kib"] = static_cast<double>(heap.bytes()) / 1024;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

// The other session's read of the dropped format, whole, in the pieces its
// data channel sends.
std::uint64_t served_bytes(const data::FormatRead& got) {
  if (!got) return 0;
  std::uint64_t at = 0;
  while (at < (*got)->length()) {
    auto piece = (*got)->read_chunk(at, data::kStoreIoLimit);
    if (!piece || piece->empty()) return 0;
    at += piece->size();
  }
  return at;
}

void drag_onto_another_session(benchmark::State& state, bool through_selection) {
  auto thread = platform::x11data::DataThread::start();
  if (!thread) return state.SkipWithError("no display");
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  // The drop side's read names the drag's time, as a drop's does.
  bench::IncrReader clock("XdndSelection", kType);
  const std::uint32_t press = clock.server_time();
  RunningDrag drag(**thread, rt, press);
  if (!drag.taken) return state.SkipWithError("the pointer was not taken");
  std::shared_ptr<platform::xdnd::X11DropSide> drop_side;
  (*thread)->run_and_wait([&] { drop_side = std::make_shared<platform::xdnd::X11DropSide>(**thread); });
  auto selection = std::make_shared<desktop::seamless::XdndDropSource>(drop_side);
  selection->set_time(press);
  std::shared_ptr<data::DataSource> dropped = selection;
  if (!through_selection) {
    dropped = std::make_shared<desktop::seamless::OwnDragSource>(std::make_shared<StoredSource>(), selection);
  }
  const bench::HeapPeak heap;
  for (auto _ : state) {
    auto ran = rt.block_on(dropped->read(kType));
    if (!ran || served_bytes(*ran) != payload().size()) {
      state.SkipWithError("short read");
      break;
    }
  }
  state.counters["heap_peak_kib"] = static_cast<double>(heap.bytes()) / 1024;
  (*thread)->run_and_wait([&] { drop_side.reset(); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}

void BM_DragOntoAnotherSession(benchmark::State& state) { drag_onto_another_session(state, false); }
void BM_DragOntoAnotherSessionThroughTheSelection(benchmark::State& state) {
  drag_onto_another_session(state, true);
}

void bare_incr(benchmark::State& state, std::size_t piece) {
  bench::run_bare_incr(state, "XdndSelection", kType, payload(), piece);
}

void BM_BareXcbIncr(benchmark::State& state) { bare_incr(state, platform::xdnd::kPieceBytes); }
void BM_BareXcbIncrLargePieces(benchmark::State& state) { bare_incr(state, 256 * 1024); }

}  // namespace

BENCHMARK(BM_DragOutIncr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragOntoAnotherSession)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DragOntoAnotherSessionThroughTheSelection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXcbIncr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareXcbIncrLargePieces)->UseRealTime()->Unit(benchmark::kMillisecond);
NORLA_BENCH_RATIO("BM_DragOutIncr", "BM_BareXcbIncr");
NORLA_BENCH_RATIO("BM_DragOutIncr", "BM_BareXcbIncrLargePieces");
NORLA_BENCH_RATIO("BM_DragOntoAnotherSession", "BM_DragOutIncr");
NORLA_BENCH_RATIO("BM_DragOntoAnotherSessionThroughTheSelection", "BM_DragOutIncr");
NORLA_BENCH_MAIN();
