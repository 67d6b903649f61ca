// Upload of one offered file over the in-memory transport, against the
// transport's bulk throughput for the same messages in the same runtime.
//
// BM_Upload: the session reads the file on a content channel from the
//   client's content service: reads on the blocking pool, SHA-256, one
//   FileContent per 262,144-byte piece, the end with the digest.
// BM_BulkSameMessages: the same number of FileContent messages of the same
//   size written by the client on a content channel the session opened, and
//   received, with nothing else.
// BM_Sha256: SHA-256 of as many bytes from memory, the upload's hashing on
//   its own.
// Both transfers report the peak resident memory of the process so far (the
// upload runs first, so its figure is its own).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/file_rows.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace {

namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace names = norla::proto::filetransfer;
namespace pb = marquen::norla::filetransfer::v1;

constexpr std::size_t kPiece = 262144;
const std::size_t kFileBytes = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);

// Both sides run with the same allocator settings: large buffers come from
// the heap and stay there, so that neither pays for the kernel zeroing fresh
// pages on each piece.
[[maybe_unused]] const bool kAllocatorTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

// The session's end is the pair's answering side.
using Pair = bench::LoopbackPair;

void BM_Upload(benchmark::State& state) {
  Pair pair;
  bench::run_upload(state, bench::view_of(pair), kFileBytes);
}
BENCHMARK(BM_Upload)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkSameMessages(benchmark::State& state) {
  Pair pair;
  std::pair<transport::Channel, transport::Channel> channel;
  pair.rt.block_on([](Pair& p, std::pair<transport::Channel, transport::Channel>& o) -> base::Task<void> {
    // Opened by the session, as the session opens every content channel.
    auto theirs = p.agent->open_channel(names::kContentChannelType);
    auto mine = co_await p.client_events.incoming.recv();
    o = {std::move(*mine->accept()), std::move(*theirs)};
  }(pair, channel));
  bool failed = false;
  for (auto _ : state) {
    auto ok = pair.rt.block_on([](std::pair<transport::Channel, transport::Channel>& ch) -> base::Task<bool> {
      auto ex = co_await base::asio::this_coro::executor;
      auto sender = base::spawn(ex, [](transport::ChannelSender s) -> base::Task<bool> {
        std::vector<std::uint8_t> piece(kPiece, 0x5a);
        for (std::size_t at = 0; at < kFileBytes; at += kPiece) {
          pb::FileContent data;
          data.set_data(base::Bytes::copy_from(std::span(piece.data(), std::min(kPiece, kFileBytes - at))));
          if (!co_await transport::send_message(s, data)) co_return false;
        }
        pb::FileContent end;
        end.set_end().sha256 = base::Bytes::from_vector(std::vector<std::uint8_t>(32, 1));
        co_return (co_await transport::send_message(s, end)).has_value();
      }(ch.first.sender()));
      bool received = co_await bench::drain_content(ch.second, kFileBytes);
      auto sent = co_await sender.join();
      co_return received&& sent&&* sent;
    }(channel));
    failed = failed || !ok || !*ok;
  }
  if (failed) state.SkipWithError("a transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_MB"] = bench::peak_rss_mb();
}
BENCHMARK(BM_BulkSameMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  const std::vector<std::uint8_t> piece(kPiece, 0x5a);
  virtualdesktop::filetransfer::Sha256Stream sha;
  for (auto _ : state) {
    for (std::size_t at = 0; at < kFileBytes; at += kPiece) sha.update(piece);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_Upload", "BM_BulkSameMessages");
NORLA_BENCH_RATIO("BM_Upload", "BM_Sha256");
NORLA_BENCH_MAIN();
