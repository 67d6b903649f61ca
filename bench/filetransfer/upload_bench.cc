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
#include <sys/resource.h>

#include <algorithm>
#include <cstring>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "desktop/session/filetransfer/content/content_service.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace {

namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace ft = desktop::session::filetransfer;
namespace names = norla::proto::filetransfer;
namespace pb = marquen::norla::filetransfer::v1;

constexpr std::size_t kPiece = 262144;
const std::size_t kFileBytes = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);

// An offered file whose content is one repeated piece: each read copies its
// range, as a read of a cached file would, and memory stays at one piece.
struct PatternSource final : ft::FileSource {
  std::uint64_t size;
  std::vector<std::uint8_t> pattern = std::vector<std::uint8_t>(kPiece, 0x5a);
  explicit PatternSource(std::uint64_t n) : size(n) {}
  base::Result<base::Bytes, ft::Status> read_at(std::uint64_t offset, std::size_t length) override {
    if (offset + length > size) return base::make_unexpected(ft::Status{});
    std::vector<std::uint8_t> out(length);
    for (std::size_t at = 0; at < length;) {
      const std::size_t from = (offset + at) % kPiece;
      const std::size_t n = std::min(length - at, kPiece - from);
      std::memcpy(out.data() + at, pattern.data() + from, n);
      at += n;
    }
    return base::Bytes::from_vector(std::move(out));
  }
};

// Both sides run with the same allocator settings: large buffers come from
// the heap and stay there, so that neither pays for the kernel zeroing fresh
// pages on each piece.
[[maybe_unused]] const bool kAllocatorTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The session's end is the pair's answering side.
using Pair = bench::LoopbackPair;

// Reads one content channel to its end; false when it failed.
base::Task<bool> drain(transport::Channel& channel, std::uint64_t expected) {
  std::uint64_t got = 0;
  for (;;) {
    auto m = co_await transport::receive_decoded<pb::FileContent>(channel.receiver());
    if (!m || !*m) co_return false;
    if (auto* d = (*m)->data()) got += d->size();
    if (auto* e = (*m)->end()) co_return !e->error && got == expected;
  }
}

void BM_Upload(benchmark::State& state) {
  Pair pair;
  auto table = *ft::start_file_transfers(
      pair.rt.executor(), pair.client,
      {std::string(names::kControlChannelType), std::string(names::kContentChannelType)}, "bench");
  transport::Channel control;  // the session's end of the control channel, kept open
  pair.rt.block_on([](Pair& p, transport::Channel& into) -> base::Task<void> {
    auto incoming = co_await p.agent_events.incoming.recv();
    into = std::move(*incoming->accept());
  }(pair, control));
  base::spawn_detached(pair.rt.executor(), [](Pair& p, std::weak_ptr<ft::TransferTable> t) -> base::Task<void> {
    auto ex = co_await base::asio::this_coro::executor;
    while (auto incoming = co_await p.client_events.incoming.recv()) {
      if (auto table = t.lock()) base::spawn_detached(ex, ft::serve_content_channel(std::move(*incoming), table));
    }
  }(pair, table));

  pb::FileEntry entry;
  entry.file_id = "1";
  entry.name = "big.bin";
  entry.type = pb::FileEntryType{1};
  entry.size_bytes = kFileBytes;
  pb::FileTransferOffer offer{"upload-1", kFileBytes, "", 1};
  ft::LocalOffer local;
  local.manifest =
      *virtualdesktop::filetransfer::FileManifest::build(offer, {entry}, virtualdesktop::filetransfer::kNoEntryLimit);
  local.sources["1"] = std::make_shared<PatternSource>(kFileBytes);
  local.chosen = {"1"};
  table->insert_local_offer("upload-1", std::move(local));

  bool failed = false;
  for (auto _ : state) {
    auto ok = pair.rt.block_on([](Pair& p) -> base::Task<bool> {
      auto channel = p.agent->open_channel(names::kContentChannelType);
      if (!channel) co_return false;
      pb::FileContentRequest request;
      request.transfer_id = "upload-1";
      request.set_file_id("1");
      if (!co_await transport::send_message(channel->sender(), request)) co_return false;
      co_return co_await drain(*channel, kFileBytes);
    }(pair));
    failed = failed || !ok || !*ok;
  }
  if (failed) state.SkipWithError("an upload failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_MB"] = peak_rss_mb();
  table.reset();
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
      bool received = co_await drain(ch.second, kFileBytes);
      auto sent = co_await sender.join();
      co_return received&& sent&&* sent;
    }(channel));
    failed = failed || !ok || !*ok;
  }
  if (failed) state.SkipWithError("a transfer failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  state.counters["peak_rss_MB"] = peak_rss_mb();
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
