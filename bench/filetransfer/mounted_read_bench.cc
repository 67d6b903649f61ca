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
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "bench/filetransfer/client_side.h"
#include "desktop/seamless/remote_files/mounted_folders.h"
#include "desktop/session/data/remote/files/offered_files.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "platform/fuse/file_mount.h"
#include "testing/agent/file_offer_agent.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"

namespace {

namespace dl = desktop::session::filetransfer::download;
namespace fs = std::filesystem;
namespace transport = virtualdesktop::transport;

const std::size_t kSize = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);
constexpr std::size_t kPiece = 64 << 10;
// cat's least read.
constexpr std::size_t kReadSize = 128 << 10;
constexpr std::uint32_t kSeed = 11;

using Digest = virtualdesktop::filetransfer::Sha256Digest;
using Sha256 = virtualdesktop::filetransfer::Sha256Stream;
using Pair = bench::LoopbackPair;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "mounted-read-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Hashes what the reader hands over, on a thread of its own, and hands the
// buffers back for the next reads (a reader reuses its buffer, as cat does).
class HashThread {
 public:
  HashThread() : thread_([this] { run(); }) {}
  ~HashThread() {
    if (thread_.joinable()) {
      push({});
      thread_.join();
    }
  }
  void push(std::vector<std::uint8_t> piece) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < 8; });
    queue_.push_back(std::move(piece));
    ready_.notify_one();
  }
  // A buffer of `size` bytes, one handed back when there is one.
  std::vector<std::uint8_t> take(std::size_t size) {
    std::vector<std::uint8_t> buf;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        buf = std::move(free_.back());
        free_.pop_back();
      }
    }
    buf.resize(size);
    return buf;
  }
  Digest finish() {
    push({});
    thread_.join();
    return sha_.finish();
  }

 private:
  void run() {
    for (;;) {
      std::vector<std::uint8_t> piece;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        piece = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      if (piece.empty()) return;
      sha_.update(piece);
      std::lock_guard lock(mu_);
      free_.push_back(std::move(piece));
    }
  }
  Sha256 sha_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::thread thread_;
};

void BM_MountedRead(benchmark::State& state) {
  Pair pair;
  TempDir home;
  auto folders = std::make_shared<desktop::seamless::MountedFolders>(pair.rt.executor());
  auto mounted = platform::fuse::mount_files(home.path.string(), folders);
  if (!mounted) return state.SkipWithError(mounted.error().c_str());
  std::shared_ptr<platform::fuse::FileMount> mount = std::move(*mounted);
  folders->set_mount(mount);
  auto table = pair.rt.block_on([](Pair& p) -> base::Task<std::shared_ptr<dl::DownloadTable>> {
    co_return bench::client_table(p, co_await base::asio::this_coro::executor);
  }(pair));
  if (!table || !*table) return state.SkipWithError("no control channel");
  testing_agent::FileOfferAgent agent("t");
  agent.add_generated_file("f", "", "large.bin", kSize, kSeed);
  agent.faults().file_chunk = kPiece;
  // Known to the agent beforehand, as a machine knows its file's digest:
  // only the client hashes while the bytes stream.
  const std::string expected = agent.sha256_hex("f");
  auto serving = pair.rt.spawn(agent.serve(pair.agent_events.incoming));
  bool ok = true;
  int round = 0;
  double verified_ms = 0, tail_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The drag's files as the local side gets them: offer registered,
    // manifest read, a folder of the mount; every round an offer of its own.
    auto files = pair.rt.block_on(desktop::session::data::remote_files::open_dragged_files(
        *table, agent.offer_again(), nullptr, "drag-" + std::to_string(++round)));
    if (!files || !*files) {
      ok = false;
      break;
    }
    auto tree = desktop::seamless::PastedTree::of((*files)->manifest);
    const auto folder = folders->add(std::make_shared<const desktop::seamless::PastedTree>(std::move(*tree)),
                                     (*files)->files);
    const auto path = home.path / folder / "large.bin";
    state.ResumeTiming();

    HashThread hash;
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // When the client has the whole file verified: how much of the read is
    // the download's own time, and how long the reader took after it.
    auto verified = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    auto verified_at = verified->get_future();
    if (auto watched = (*files)->files->open_file("f")) {
      base::spawn_detached(pair.rt.executor(),
                           [](std::shared_ptr<desktop::session::data::PastedFileReader> r,
                              std::shared_ptr<std::promise<std::chrono::steady_clock::time_point>> at)
                               -> base::Task<void> {
                             co_await r->ready(kSize - 1, 1);
                             at->set_value(std::chrono::steady_clock::now());
                           }(std::move(*watched), verified));
    }
    struct stat st {};
    const std::size_t read_size =
        std::max(kReadSize, fd >= 0 && ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<std::size_t>(st.st_blksize)
                                                                                  : std::size_t{0});
    state.counters["read_kib"] = static_cast<double>(read_size) / 1024;
    std::size_t total = 0;
    for (;;) {
      std::vector<std::uint8_t> buf = hash.take(read_size);
      const ssize_t n = fd >= 0 ? ::read(fd, buf.data(), buf.size()) : -1;
      if (n <= 0) {
        ok = ok && n == 0;
        break;
      }
      buf.resize(static_cast<std::size_t>(n));
      total += buf.size();
      hash.push(std::move(buf));
    }
    if (fd >= 0) ::close(fd);
    ok = ok && total == kSize && bench::hex_of(hash.finish()) == expected;
    const auto read_end = std::chrono::steady_clock::now();

    state.PauseTiming();
    // The watcher's wake may run a moment after the reader's last read.
    if (verified_at.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      const auto at = verified_at.get();
      verified_ms += std::chrono::duration<double, std::milli>(at - started).count();
      tail_ms += std::chrono::duration<double, std::milli>(read_end - at).count();
    }
    folders->remove(folder);
    state.ResumeTiming();
  }
  folders->remove_all();
  mount.reset();
  state.counters["verified_ms"] = benchmark::Counter(verified_ms, benchmark::Counter::kAvgIterations);
  state.counters["tail_ms"] = benchmark::Counter(tail_ms, benchmark::Counter::kAvgIterations);
  if (!ok) state.SkipWithError("the mounted read failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_MountedRead)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkChannel(benchmark::State& state) {
  dl::pb::FileContent piece;
  piece.part = base::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 7));
  bench::run_bulk_channel(state, "marquen.norla.filetransfer.v1.content", piece, kPiece, kSize);
}
BENCHMARK(BM_BulkChannel)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) { bench::run_sha256(state, kSize); }
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

NORLA_BENCH_RATIO("BM_MountedRead", "BM_BulkChannel");
NORLA_BENCH_RATIO("BM_MountedRead", "BM_Sha256");
NORLA_BENCH_MAIN();
