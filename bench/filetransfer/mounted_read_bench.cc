// A session's large file read through the mount, end to end: the agent
// stand-in streams it over the in-memory transport in 64 KiB parts with the
// SHA-256 it knows, the client stores and verifies it as it arrives, and a local
// reader reads the mounted path sequentially (reads of 128 KiB, or the file's
// st_blksize when larger, into buffers it reuses, as cat does)
// while a thread of its own hashes what it read.
//
// BM_MountedRead: that read; the reader's digest must be the file's.
//   verified_ms: when the client had the whole file verified (the download's
//   own time); tail_ms: how long the read went on after that.
// BM_BulkChannel: the same bytes in the same 64 KiB messages on a content
//   channel, received and dropped: the transport's own throughput.
// BM_Sha256: SHA-256 of the same bytes from memory, the rate of the
//   reader's hashing thread on its own, and of the client's verification
//   that the file's last bytes wait for.
// The goal is at least 80% of the bulk channel's throughput.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/file_rows.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"

namespace {

namespace dl = desktop::session::filetransfer::download;

const std::size_t kSize = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);
constexpr std::size_t kPiece = 64 << 10;

using Sha256 = virtualdesktop::filetransfer::Sha256Stream;
using Pair = bench::LoopbackPair;

void BM_MountedRead(benchmark::State& state) {
  Pair pair;
  bench::run_mounted_read(state, bench::view_of(pair), kSize);
}
BENCHMARK(BM_MountedRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkChannel(benchmark::State& state) {
  dl::pb::FileContent piece;
  piece.part = base::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 7));
  bench::run_bulk_channel(state, "marquen.norla.filetransfer.v1.content", piece, kPiece, kSize);
}
BENCHMARK(BM_BulkChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(kSize, 3);
  Sha256 sha;
  for (auto _ : state) {
    sha.update(bytes);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_MountedRead", "BM_BulkChannel");
NORLA_BENCH_RATIO("BM_MountedRead", "BM_Sha256");
NORLA_BENCH_MAIN();
