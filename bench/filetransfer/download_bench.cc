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

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/heap_peak.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "bench/filetransfer/client_side.h"
#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "testing/agent/file_offer_agent.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"


namespace {

namespace dl = desktop::session::filetransfer::download;
namespace fs = std::filesystem;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

const std::size_t kSize = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);
constexpr std::size_t kPiece = 64 << 10;

using Pair = bench::LoopbackPair;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "download-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

void BM_DownloadStored(benchmark::State& state) {
  Pair pair;
  bool ok = true;
  std::int64_t peak = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_agent::FileOfferAgent agent("t" + std::to_string(++round));
    agent.add_generated_file("f", "", "large.bin", kSize, 11);
    agent.faults().file_chunk = kPiece;
    (void)agent.sha256_hex("f");
    state.ResumeTiming();
    const bench::HeapPeak heap;
    auto saved = pair.rt.block_on([](Pair& p, testing_agent::FileOfferAgent& agent) -> base::Task<bool> {
      auto ex = co_await base::asio::this_coro::executor;
      auto serving = base::spawn(ex, agent.serve(p.agent_events.incoming));
      auto channel = p.client->open_channel("marquen.norla.filetransfer.v1");
      if (!channel) co_return false;
      auto control = std::make_shared<dl::testing::ControlSender>(channel->sender());
      // The session's answers go straight to the table.
      std::shared_ptr<dl::DownloadTable> table;
      auto clock = base::shared_clock_of(ex);
      table = dl::DownloadTable::create(dl::DownloadTableParts{
          .executor = ex,
          .connection = p.client,
          .progress = desktop::session::filetransfer::TransferProgress("bench", *clock),
          .send_control = [control](dl::pb::FileTransferMessage m) { return control->send(std::move(m)); },
          .control_ended = [control] { return control->ended(); },
          .next_request_id = [n = std::make_shared<std::atomic<std::uint64_t>>(1)] { return n->fetch_add(1); },
      });
      auto answers = base::spawn(ex, [](std::weak_ptr<dl::DownloadTable> weak,
                                        transport::ChannelReceiver rx) -> base::Task<void> {
        for (;;) {
          auto m = co_await transport::receive_decoded<dl::pb::FileTransferMessage>(rx);
          if (!m || !*m) co_return;
          auto t = weak.lock();
          if (!t) co_return;
          if (auto* r = std::get_if<dl::pb::FileTransferResponse>(&(*m)->message)) t->confirm_download_choice(*r);
        }
      }(table, channel->take_receiver()));
      auto offer = table->register_remote_offer(agent.offer(), true);
      if (!offer) co_return false;
      if (!co_await dl::fetch_manifest_and_report(*offer)) co_return false;
      auto file = dl::resolve_offered_file(*offer, "f");
      if (!file) co_return false;
      auto stored = co_await dl::download_file(*file);
      co_return stored && (*stored)->len() == kSize;
    }(pair, agent));
    peak = std::max(peak, heap.bytes());
    ok = ok && saved && *saved;
  }
  if (!ok) state.SkipWithError("the download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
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
    TempDir dest;
    state.ResumeTiming();
    const int fd = ::open((dest.path / "plain.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (std::size_t at = 0; at < kSize && fd >= 0; at += kPiece) ok = ok && ::write(fd, piece.data(), kPiece) == static_cast<ssize_t>(kPiece);
    ok = ok && fd >= 0 && ::close(fd) == 0;
  }
  if (!ok) state.SkipWithError("the write failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainFileWrite)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) { bench::run_sha256(state, kSize); }
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_DownloadStored", "BM_BulkChannel");
NORLA_BENCH_RATIO("BM_DownloadStored", "BM_PlainFileWrite");
NORLA_BENCH_RATIO("BM_DownloadStored", "BM_Sha256");
NORLA_BENCH_MAIN();
