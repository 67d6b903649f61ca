// Verifying a received manifest of many entries, pushed one byte at a time
// and in full chunks, against SHA-256 of the same bytes alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/blocking.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace vf = virtualdesktop::filetransfer;

namespace {

struct Fixture {
  vf::pb::FileTransferOffer offer;
  base::Bytes bytes;
  vf::Sha256Digest digest{};
};

// A directory holding a thousand files, then the next directory, and so on.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    const std::size_t count = bench::bench_size(1'000'000, 20'000);
    base::BytesMut out;
    std::uint64_t total = 0;
    std::string dir;
    for (std::size_t i = 1; i <= count; ++i) {
      vf::pb::FileEntry e;
      e.file_id = std::to_string(i);
      if (i % 1000 == 1) {
        dir = e.file_id;
        e.name = "folder-" + e.file_id;
        e.type = vf::pb::FileEntryType::Directory;
      } else {
        e.parent_id = dir;
        e.name = "file-" + e.file_id + ".txt";
        e.type = vf::pb::FileEntryType::File;
        e.size_bytes = i;
        total += i;
      }
      vf::encode_manifest_entry(e, out);
    }
    f.offer.transfer_id = "upload-1";
    f.offer.entry_count = count;
    f.offer.total_size_bytes = total;
    f.bytes = std::move(out).freeze();
    vf::Sha256Stream sha;
    sha.update(f.bytes.span());
    f.digest = sha.finish();
    return f;
  }();
  return f;
}

void verify(benchmark::State& state, base::BlockingPool* pool) {
  const Fixture& f = fixture();
  const auto push_size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto v = vf::ManifestVerifier::create(f.offer, vf::kNoEntryLimit, vf::kNoHeldBytesLimit, pool);
    // Full chunks come as received frames, shared; single bytes as views.
    const bool frames = push_size >= vf::kManifestChunkBytes;
    const std::span<const std::uint8_t> all = f.bytes.span();
    for (std::size_t at = 0; at < all.size(); at += push_size) {
      const std::size_t n = std::min(push_size, all.size() - at);
      if (!(frames ? v->push(f.bytes.slice(at, n)) : v->push(all.subspan(at, n)))) state.SkipWithError("push failed");
    }
    auto m = std::move(*v).finish(f.digest);
    if (!m) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
  state.counters["entries"] = static_cast<double>(f.offer.entry_count);
}

void BM_ManifestVerify(benchmark::State& state) { verify(state, nullptr); }
BENCHMARK(BM_ManifestVerify)->Arg(1)->Arg(262144)->Unit(benchmark::kMillisecond);

// The digest computed on a blocking pool beside the checks, as a session's
// download reads a manifest: two threads (pin to two CPUs).
void BM_ManifestVerifyHashBeside(benchmark::State& state) {
  static base::BlockingPool pool(1, std::chrono::seconds(10), "bench-hash");
  verify(state, &pool);
}
BENCHMARK(BM_ManifestVerifyHashBeside)->Arg(1)->Arg(262144)->Unit(benchmark::kMillisecond);

void BM_Sha256Only(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    vf::Sha256Stream sha;
    sha.update(f.bytes.span());
    benchmark::DoNotOptimize(sha.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_Sha256Only)->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_ManifestVerify", "BM_Sha256Only");
NORLA_BENCH_RATIO("BM_ManifestVerifyHashBeside", "BM_Sha256Only");
NORLA_BENCH_MAIN();
