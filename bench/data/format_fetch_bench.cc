// One 64 MiB format through the data channel over the in-memory link, end to
// end: the answering side streams a store in 64 KiB chunks, the requesting
// side writes every piece to its own store, hashing as it writes, and checks
// the digest at the end.
//
// BM_FormatFetch: that read, with the peak of heap bytes live during it.
// BM_BulkChannel: the same 64 MiB in the same 64 KiB messages through the
//   same channel type, received and dropped: the transport's own throughput.
// BM_Sha256: OpenSSL's SHA-256 over 64 MiB in memory, the part of the fetch's
//   cost that hashing alone takes.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstdlib>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/heap_peak.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/fetch/format_fetch.h"
#include "desktop/session/data/serve/serve_data.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"


namespace {

using namespace desktop::session::data;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

constexpr std::size_t kFormat = 64 << 20;
constexpr std::size_t kPiece = 64 << 10;

using Pair = bench::LoopbackPair;

class StoreSource final : public DataSource {
 public:
  explicit StoreSource(std::shared_ptr<const StoredFormat> store) : store_(std::move(store)) {}
  base::Task<FormatRead> read(std::string) override { co_return store_; }

 private:
  std::shared_ptr<const StoredFormat> store_;
};

std::shared_ptr<const StoredFormat> test_format() {
  auto writer = *FormatWriter::create();
  std::vector<std::uint8_t> piece(kPiece);
  for (std::size_t at = 0; at < kFormat; at += kPiece) {
    for (std::size_t i = 0; i < kPiece; ++i) piece[i] = static_cast<std::uint8_t>((at + i) * 2654435761u >> 24);
    (void)writer.write_all(piece);
  }
  return std::move(writer).finish();
}

void BM_FormatFetch(benchmark::State& state) {
  Pair pair;
  const auto store = test_format();
  ServedOffers offers{std::make_shared<ClipboardOfferSlot>(), nullptr};
  offers.clipboard->current = OfferedClipboard{1, {"image/png"}, std::make_shared<StoreSource>(store), DataLease()};
  bool ok = true;
  std::int64_t peak = 0;
  for (auto _ : state) {
    const bench::HeapPeak heap;
    auto got = pair.rt.block_on([](Pair& p, ServedOffers offers) -> base::Task<FormatRead> {
      auto ex = co_await base::asio::this_coro::executor;
      auto server = base::spawn(ex, [](Pair& p, ServedOffers offers) -> base::Task<void> {
        auto incoming = co_await p.client_events.incoming.recv();
        if (incoming) co_await serve_data_request(std::move(*incoming), offers);
      }(p, offers));
      dtv1::ClipboardSource source{dtv1::ClipboardSelection::Clipboard, 1};
      auto read = co_await fetch_transfer_data(p.agent, source, "image/png", FormatBudget());
      (void)co_await server.join();
      co_return read;
    }(pair, offers));
    peak = std::max(peak, heap.bytes());
    ok = ok && got && *got && (**got)->sha256() == store->sha256();
  }
  if (!ok) state.SkipWithError("the fetch failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFormat));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}
BENCHMARK(BM_FormatFetch)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkChannel(benchmark::State& state) {
  dtv1::DataResponse piece;
  piece.set_data(base::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 7)));
  bench::run_bulk_channel(state, kDataChannelType, piece, kPiece, kFormat);
}
BENCHMARK(BM_BulkChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(kFormat, 3);
  Digest d{};
  for (auto _ : state) {
    SHA256(bytes.data(), bytes.size(), d.data());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFormat));
}
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_FormatFetch", "BM_BulkChannel");
// Hashing alone bounds the fetch from below wherever it is slower than the link.
NORLA_BENCH_RATIO("BM_FormatFetch", "BM_Sha256");
NORLA_BENCH_MAIN();
