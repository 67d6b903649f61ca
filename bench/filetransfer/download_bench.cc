// A download of one large offered file over the in-memory transport, end to
// end: the agent stand-in streams it in 64 KiB parts with the SHA-256 it
// knows (as a machine knows its file's digest, so only the client hashes
// while the bytes stream), the client stores it in a temporary file while
// hashing and verifies it.
//
// BM_DownloadStored: that download, with the peak of heap bytes live.
// BM_BulkChannel: the same bytes in the same 64 KiB messages on a content
//   channel, received and dropped: the transport's own throughput.
// BM_PlainFileWrite: the same bytes written to a file in 64 KiB writes.
// BM_Sha256: SHA-256 of the same bytes from memory, the client's hashing on
//   its own.
// The goal is at least 80% of the slowest baseline's throughput.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/file_rows.h"
#include "bench/common/heap_peak.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"

namespace {

namespace dl = desktop::session::filetransfer::download;

const std::size_t kSize = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);
constexpr std::size_t kPiece = 64 << 10;

using Pair = bench::LoopbackPair;

void BM_DownloadStored(benchmark::State& state) {
  Pair pair;
  bench::run_download_stored(state, bench::view_of(pair), kSize, [] {
    auto heap = std::make_shared<const bench::HeapPeak>();
    return [heap] { return heap->bytes(); };
  });
}
BENCHMARK(BM_DownloadStored)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkChannel(benchmark::State& state) {
  dl::pb::FileContent piece;
  piece.part = base::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 7));
  bench::run_bulk_channel(state, "marquen.norla.filetransfer.v1.content", piece, kPiece, kSize);
}
BENCHMARK(BM_BulkChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainFileWrite(benchmark::State& state) {
  std::vector<std::uint8_t> piece(kPiece, 5);
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDir dest("download-bench");
    state.ResumeTiming();
    const int fd = ::open((dest.path / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (std::size_t at = 0; at < kSize && fd >= 0; at += kPiece) ok = ok && ::write(fd, piece.data(), kPiece) == static_cast<ssize_t>(kPiece);
    ok = ok && fd >= 0 && ::close(fd) == 0;
  }
  if (!ok) state.SkipWithError("the write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainFileWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  std::vector<std::uint8_t> bytes(kSize, 3);
  virtualdesktop::filetransfer::Sha256Stream sha;
  for (auto _ : state) {
    sha.update(bytes);
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_DownloadStored", "BM_BulkChannel");
NORLA_BENCH_RATIO("BM_DownloadStored", "BM_PlainFileWrite");
NORLA_BENCH_RATIO("BM_DownloadStored", "BM_Sha256");
NORLA_BENCH_MAIN();
