// A session's many small files and one large one as programs take them, end
// to end over the in-memory transport from the agent stand-in:
//
// BM_MountedCopy: `cp -r` of a dragged folder of 10,000 files of 4 KiB (100
//   folders of 100) out of the mount, every file streamed, stored and
//   verified on its way; every copy's SHA-256 is checked after the run.
//   Meanwhile a second session connects and downloads a file, and the
//   process's open descriptors are sampled: fd_over_idle, the most above
//   the count before the copy, must stay within 256.
// BM_LocalCopyAndBulk: its baseline: `cp -r` of the same tree on local disk
//   plus one bulk transfer of its bytes on a content channel.
// BM_DownloadToFolder: where nothing mounts, a dragged 1 GiB file
//   downloaded into the cache folder before the paste is answered.
// BM_Sha256: SHA-256 of the same bytes from memory, its baseline.
// BM_ReadAcrossANewerCopy: a pasted 256 MiB file read out of the mount
//   while the session copies something else halfway: the read completes
//   with the right SHA-256 (a check more than a measure).
// The goals: the copy within 3x of its baseline, the download within 1.25x.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/ratio_main.h"
#include "bench/common/file_rows.h"
#include "desktop/native/remote_files/file_road.h"
#include "desktop/native/remote_files/mounted_folders.h"
#include "desktop/session/data/remote/files/offered_files.h"
#include "desktop/session/data/remote/files/remote_file_paste.h"
#include "desktop/session/data/remote/files/remote_file_source.h"
#include "desktop/session/data/channel/format_channel.h"
#include "desktop/session/data/serve/serve_data.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "platform/fuse/file_mount.h"
#include "platform/xdnd/uri_list.h"
#include "testing/agent/file_offer_agent.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/messages.h"

namespace {

namespace dl = desktop::session::filetransfer::download;
namespace fs = std::filesystem;
namespace transport = virtualdesktop::transport;
using Pair = bench::LoopbackPair;

// With 100 folders the tree is 10,000 files and 40,960,000 bytes.
const std::size_t kFolders = bench::bench_size(100, 4);
constexpr std::size_t kFilesPerFolder = 100;
constexpr std::size_t kFileBytes = 4096;
const std::size_t kLargeSize = bench::bench_size(std::size_t{1} << 30, std::size_t{8} << 20);
constexpr std::size_t kPiece = 64 << 10;

using bench::TempDir;

// A file that cannot be opened gives the digest of no bytes rather than an error, so callers
// notice it only through the comparison.
std::string sha256_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 16);
  virtualdesktop::filetransfer::Sha256Stream sha;
  // The last read usually falls short and fails, yet gcount still tells how much arrived. A file
  // of 100,000 bytes is hashed as 65,536 and then 34,464; the next read gets 0 and ends the loop.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    sha.update({reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())});
  }
  return bench::hex_of(sha.finish());
}

// The tree the agent offers: kFolders folders of kFilesPerFolder random files.
void make_tree(const fs::path& top) {
  // A fixed seed, so the tree has the same contents in every run.
  std::mt19937 random(5);
  std::vector<char> bytes(kFileBytes);
  for (std::size_t d = 0; d < kFolders; ++d) {
    const auto dir = top / ("folder " + std::to_string(d));
    fs::create_directories(dir);
    for (std::size_t f = 0; f < kFilesPerFolder; ++f) {
      for (auto& b : bytes) b = static_cast<char>(random());
      // The stream is a temporary, so the file is flushed and closed by the end of this statement.
      std::ofstream(dir / ("file " + std::to_string(f) + ".bin"), std::ios::binary).write(bytes.data(), bytes.size());
    }
  }
}

// Blocks until the command ends and is true only for exit status 0.
bool run_command(const std::string& command) { return std::system(command.c_str()) == 0; }

// Single quotes carry spaces through the shell. The path must not hold a single quote itself.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs client_download_table on the pair's own runtime and waits for it. The result is null both
// when the task fails and when no table could be made, so callers check one thing.
std::shared_ptr<dl::DownloadTable> table_of(Pair& pair) {
  auto table = pair.rt.block_on([](Pair& p) -> base::Task<std::shared_ptr<dl::DownloadTable>> {
    co_return bench::client_download_table(p.client, co_await base::asio::this_coro::executor);
  }(pair));
  return table ? *table : nullptr;
}

struct Tree {
  TempDir dir{"mounted-copy-tree"};
  Tree() { make_tree(dir.path / "tree"); }
};
const Tree& tree() {
  // Written on first use and then shared, so the mounted copy and its baseline copy the same
  // files.
  static const Tree t;
  return t;
}

// The count includes the descriptor that the directory iterator itself holds open. That one is in
// every sample, so it cancels out when two counts are subtracted.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The most descriptors open at once while it runs, sampled every 5 ms.
class DescriptorWatch {
 public:
  DescriptorWatch() : thread_([this] {
      while (!stop_.load()) {
        // Only this thread writes `most_`, so the separate load and store lose nothing. A peak
        // shorter than the sampling interval can be missed.
        most_ = std::max(most_.load(), open_descriptors());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  // Must be called once before the watch is destroyed, because destroying a thread that was not
  // joined ends the process. Joining before reading `most_` lets the last sample count.
  std::size_t stop() {
    stop_ = true;
    thread_.join();
    return most_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_{0};
  // Declared last so that the flag and the maximum are initialised before the thread starts to use
  // them.
  std::thread thread_;
};

// Another session connecting while the copy runs: its own pair and table,
// one small file downloaded through them.
bool second_session() {
  Pair other;
  auto table = table_of(other);
  if (!table) return false;
  testing_agent::FileOfferAgent agent("other");
  agent.add_file("f", "", "f.txt", "the second session's file");
  // The agent has to be serving before the calls below, which block this thread until it has
  // answered.
  auto serving = other.rt.spawn(agent.serve(other.agent_events.incoming));
  auto files = other.rt.block_on(desktop::session::data::remote_files::open_dragged_files(table, agent.offer(), nullptr, "d"));
  if (!files || !*files) return false;
  auto reader = (*files)->files->open_file("f");
  if (!reader) return false;
  // Asks for 100 bytes of a 25-byte file, so the read is expected to come back short with the
  // whole text, which is then compared exactly.
  auto bytes = other.rt.block_on((*reader)->read_at(0, 100));
  return bytes && *bytes && (*bytes)->as_string_view() == "the second session's file";
}

void BM_MountedCopy(benchmark::State& state) {
  Pair pair;
  TempDir home("mounted-copy-home");
  TempDir out("mounted-copy-out");
  // The folders exist before the mount that serves them and are given the mount afterwards, since
  // each needs the other.
  auto folders = std::make_shared<desktop::native::MountedFolders>(pair.rt.executor());
  auto mounted = platform::fuse::mount_files(home.path.string(), folders);
  if (!mounted) return state.SkipWithError(mounted.error().c_str());
  std::shared_ptr<platform::fuse::FileMount> mount = std::move(*mounted);
  folders->set_mount(mount);
  auto table = table_of(pair);
  if (!table) return state.SkipWithError("no control channel");
  testing_agent::FileOfferAgent agent("t");
  // The first use of tree() writes the files here, before anything is timed.
  if (auto added = agent.add_folder(tree().dir.path / "tree"); !added) return state.SkipWithError(added.error().c_str());
  auto serving = pair.rt.spawn(agent.serve(pair.agent_events.incoming));
  bool ok = true;
  bool other_connected = true;
  int round = 0;
  // Taken once the mount, the table and the agent are set up, so that only what the copies add is
  // counted. `most` starts from the same value, which keeps the unsigned difference from going
  // below zero.
  const std::size_t idle = open_descriptors();
  std::size_t most = idle;
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<desktop::session::SessionOfferFiles> files;
    {
      // Each round opens a new offer under its own name: "drag-1", "drag-2" and so on.
      auto opened = pair.rt.block_on(desktop::session::data::remote_files::open_dragged_files(
          table, agent.offer_again(), nullptr, "drag-" + std::to_string(++round)));
      if (!opened || !*opened) {
        // Breaks instead of returning, so the folders and the mount are still taken down below
        // before the error is reported.
        ok = false;
        break;
      }
      files.emplace(std::move(**opened));
    }
    auto laid = desktop::native::PastedTree::of(files->manifest);
    const auto folder = folders->add(std::make_shared<const desktop::native::PastedTree>(std::move(*laid)),
                                     files->files);
    // The destination must not exist yet. Then `cp -r` makes it the copy of the folder itself
    // instead of placing the folder inside it, and the check after the loop relies on that layout.
    const auto dest = out.path / std::to_string(round);
    DescriptorWatch watch;
    // The delay is there to let the copy get going first. std::launch::async forces a real thread;
    // a deferred call would not run until get(), after the copy.
    auto other = std::async(std::launch::async, [] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return second_session();
    });
    state.ResumeTiming();
    // The only timed step. Once a round has failed, later copies are skipped.
    ok = ok && run_command("cp -r " + quoted(home.path / folder) + " " + quoted(dest));
    state.PauseTiming();
    // get() stands first so that the second session is waited for even when an earlier one failed.
    other_connected = other.get() && other_connected;
    // Stopped only after the second session has finished, so descriptors that session opened in
    // this process count too.
    most = std::max(most, watch.stop());
    // The offer's stored files go with it, outside the copy's time.
    folders->remove(folder);
    files.reset();
    pair.rt.block_on([]() -> base::Task<void> { co_return; }());
    state.ResumeTiming();
  }
  // Every file the copies brought, checked against the agent's.
  std::size_t checked = 0;
  for (int r = 1; ok && r <= round; ++r) {
    for (const auto& e : fs::recursive_directory_iterator(out.path / std::to_string(r))) {
      if (!e.is_regular_file()) continue;
      const auto rel = fs::relative(e.path(), out.path / std::to_string(r));
      // The relative path leads to the same file in the source tree, and the two are compared by
      // digest. This comes after all rounds, so hashing is not in the measured time.
      ok = ok && sha256_of_file(e.path()) == sha256_of_file(tree().dir.path / "tree" / rel);
      ++checked;
    }
  }
  // The loop above sees only files that arrived, so the count is what catches missing ones: three
  // full rounds must give 30,000.
  ok = ok && checked == static_cast<std::size_t>(round) * kFolders * kFilesPerFolder;
  folders->remove_all();
  mount.reset();
  // Set before the error checks, so the figure is recorded for a failed run as well.
  state.counters["fd_over_idle"] = static_cast<double>(most - idle);
  if (!ok) return state.SkipWithError("the copy out of the mount failed");
  if (!other_connected) return state.SkipWithError("the second session could not download its file");
  if (most - idle > 256) return state.SkipWithError("the copy held too many descriptors");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFolders * kFilesPerFolder * kFileBytes));
}
BENCHMARK(BM_MountedCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocalCopyAndBulk(benchmark::State& state) {
  TempDir out("local-copy-out");
  dl::pb::FileContent piece;
  piece.part = base::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 7));
  Pair pair;
  const std::size_t total = kFolders * kFilesPerFolder * kFileBytes;
  bool ok = true;
  int round = 0;
  for (auto _ : state) {
    // Each pass copies into a new numbered folder, so that no earlier copy is in the way.
    ok = ok && run_command("cp -r " + quoted(tree().dir.path / "tree") + " " + quoted(out.path / std::to_string(++round)));
    // The pair and the piece are passed by reference, which holds because block_on keeps this
    // frame waiting until the coroutine is done.
    auto sent = pair.rt.block_on([](Pair& p, const dl::pb::FileContent& piece, std::size_t total) -> base::Task<bool> {
      auto mine = p.agent->open_channel("marquen.norla.filetransfer.v1.content");
      // The agent opens the channel and the client takes it from its incoming events, so the bytes
      // flow in the same direction as a download.
      auto theirs = co_await p.client_events.incoming.recv();
      if (!mine || !theirs) co_return false;
      auto accepted = theirs->accept();
      if (!accepted) co_return false;
      auto reading = [](transport::Channel channel, std::size_t total) -> base::Task<bool> {
        std::size_t got = 0;
        while (got < total) {
          auto m = co_await transport::receive_decoded<dl::pb::FileContent>(channel.receiver());
          if (!m || !*m) co_return false;
          got += std::get<base::Bytes>((*m)->part).size();
          // Hands the credit back after each message, so the sender can go on; the received bytes
          // are dropped.
          channel.receiver().release_next_received_credit();
        }
        co_return true;
      };
      // The reader runs as its own task beside the sending loop. Sending everything first could
      // wait on credit that nobody was returning.
      auto reader = base::spawn(co_await base::asio::this_coro::executor, reading(std::move(*accepted), total));
      // Whole pieces are sent: 40,960,000 bytes are exactly 625 pieces of 65,536. A tree size that
      // did not divide evenly would send a little more than `total`.
      for (std::size_t at = 0; at < total; at += kPiece) {
        if (!co_await transport::send_message(mine->sender(), piece)) co_return false;
      }
      // Waiting for the reader makes the time run until the last byte is received, not merely
      // sent.
      auto read = co_await reader.join();
      co_return read && *read;
    }(pair, piece, total));
    ok = ok && sent && *sent;
  }
  if (!ok) state.SkipWithError("the local copy or the bulk transfer failed");
  // The tree's size is counted once, although each pass both copies it and sends as many bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
}
BENCHMARK(BM_LocalCopyAndBulk)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DownloadToFolder(benchmark::State& state) {
  Pair pair;
  TempDir home("download-to-folder");
  auto table = table_of(pair);
  if (!table) return state.SkipWithError("no control channel");
  testing_agent::FileOfferAgent agent("t");
  agent.add_generated_file("f", "", "large.bin", kLargeSize, 11);
  agent.faults().file_chunk = kPiece;
  // Computed before the loop, so the agent-side digest of the large file is not part of any round
  // here.
  const std::string expected = agent.sha256_hex("f");
  auto serving = pair.rt.spawn(agent.serve(pair.agent_events.incoming));
  // Nothing mounts: the download road.
  auto road = desktop::native::RemoteFileRoad::start(
      pair.rt.executor(), {"", (home.path / "cache").string()},
      [](const std::string&, std::shared_ptr<platform::fuse::MountedTree>) -> platform::fuse::MountResult {
        // The injected mount function fails every time, so this row takes the download path even
        // on a machine where mounting works.
        return base::make_unexpected(std::string("no mount"));
      });
  bool ok = true;
  int round = 0;
  std::string last;
  for (auto _ : state) {
    state.PauseTiming();
    auto files = pair.rt.block_on(desktop::session::data::remote_files::open_dragged_files(
        table, agent.offer_again(), nullptr, "drag-" + std::to_string(++round)));
    if (!files || !*files) {
      ok = false;
      break;
    }
    // Comes before the clock starts; what is timed is asking for the file list and waiting for the
    // answer.
    auto session_files = road->files_of(**files, true);
    if (!session_files) {
      ok = false;
      break;
    }
    state.ResumeTiming();
    // The callback captures the promise by reference, so the promise must outlive the call.
    // Waiting on the future just below keeps it in scope until the answer is in.
    std::promise<std::optional<std::vector<std::uint8_t>>> answered;
    session_files->file_list(0, false, [&](std::optional<std::vector<std::uint8_t>> list) { answered.set_value(std::move(list)); });
    auto list = answered.get_future().get();
    state.PauseTiming();
    ok = ok && list.has_value();
    if (list) {
      auto uris = platform::xdnd::parse_uri_list(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
      // One file was offered, so the list must name exactly one.
      ok = ok && uris && uris->size() == 1;
      if (ok) last = *platform::xdnd::local_path_from_uri(uris->front(), "");
    }
    // The digest is checked in the first round only, outside the timed part. Later rounds check
    // that a list with one entry was answered.
    if (ok && round == 1) ok = sha256_of_file(last) == expected;
    session_files->end();
    state.ResumeTiming();
  }
  // Reached after a failed round too, since the loop is left by break, so the road is closed
  // before the error is reported.
  desktop::native::RemoteFileRoad::close(road, std::chrono::seconds(10));
  if (!ok) state.SkipWithError("the download to a folder failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLargeSize));
}
BENCHMARK(BM_DownloadToFolder)->UseRealTime()->Unit(benchmark::kMillisecond);

const std::size_t kCopiedSize = bench::bench_size(std::size_t{256} << 20, std::size_t{4} << 20);

void BM_ReadAcrossANewerCopy(benchmark::State& state) {
  namespace data = desktop::session::data;
  namespace rf = desktop::session::data::remote_files;
  Pair pair;
  TempDir home("newer-copy");
  auto table = table_of(pair);
  if (!table) return state.SkipWithError("no control channel");
  testing_agent::FileOfferAgent agent("t");
  agent.add_generated_file("f", "", "copied.bin", kCopiedSize, 13);
  agent.faults().file_chunk = kPiece;
  const std::string expected = agent.sha256_hex("f");
  // The session's side: its agent, and its answers to the pastes' requests
  // for an offer of their own.
  auto slot = std::make_shared<data::ClipboardOfferSlot>();
  // The agent is copied here, after its file and chunk size were set, so the copy that answers the
  // pastes offers the same file. The leading 1 is the same number as `clipboard.sequence` below.
  slot->current = data::OfferedClipboard{1, {"text/uri-list"}, nullptr, data::DataLease(), true,
                                         std::make_shared<testing_agent::CopiedAgentFiles>(
                                             std::make_shared<testing_agent::FileOfferAgent>(agent))};
  auto serving = pair.rt.spawn([](Pair& p, testing_agent::FileOfferAgent& agent,
                                  std::shared_ptr<data::ClipboardOfferSlot> slot) -> base::Task<void> {
    auto ex = co_await base::asio::this_coro::executor;
    // Sorts incoming channels by kind: the agent takes content channels itself, data requests are
    // answered from the slot, and any other channel is served as a control channel. Each of the
    // latter two runs as its own task, so the loop is free to take the next channel.
    while (auto next = co_await p.agent_events.incoming.recv()) {
      auto rest = agent.serve_content_channel(std::move(*next), ex);
      if (!rest) continue;
      if (rest->channel_type() == data::kDataChannelType) {
        base::spawn_detached(ex, data::serve_data_request(std::move(*rest), data::ServedOffers{slot, nullptr}));
      } else if (auto channel = rest->accept()) {
        base::spawn_detached(ex, agent.serve_control_channel(std::move(*channel)));
      }
    }
  }(pair, agent, slot));
  auto road = desktop::native::RemoteFileRoad::start(pair.rt.executor(),
                                                       {(home.path / "files").string(), (home.path / "cache").string()});
  // Without a mount there is no path to read from, so the row is skipped rather than falling back
  // to downloading.
  if (!road->mounted()) return state.SkipWithError("nothing mounts here");
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    // The copy: registered once with its manifest, every paste an offer of its own.
    auto copy = std::make_shared<rf::CopySource>();
    auto registered = table->register_remote_offer(agent.offer_again(), true);
    auto manifest = virtualdesktop::filetransfer::FileManifest::build((*registered)->offer(), agent.entries(),
                                                                     virtualdesktop::filetransfer::kNoEntryLimit);
    ok = ok && registered && manifest && dl::bind_copied_manifest(**registered, *manifest, nullptr);
    if (!ok) break;
    desktop::session::dtv1::ClipboardSource clipboard;
    clipboard.selection = desktop::session::dtv1::ClipboardSelection::Clipboard;
    clipboard.sequence = 1;
    // Ties the paste to the copy, its manifest and the client connection, through which it asks
    // for an offer of its own.
    auto paste = rf::RemoteFilePaste::create(pair.rt.executor(), copy, nullptr, *manifest, *registered,
                                             rf::PasteOrigin{pair.client, clipboard, table});
    auto files = road->files_of(
        desktop::session::SessionOfferFiles{*manifest, rf::RemoteFileSource::for_paste(nullptr, copy, paste), copy->lease},
        false);
    std::promise<std::optional<std::vector<std::uint8_t>>> answered;
    files->file_list(1, false, [&](std::optional<std::vector<std::uint8_t>> list) { answered.set_value(std::move(list)); });
    // Only the list is waited for here, while the clock is paused; the file is read in the timed
    // part.
    auto list = answered.get_future().get();
    ok = ok && list;
    if (!ok) break;
    auto uris = platform::xdnd::parse_uri_list(std::string_view(reinterpret_cast<const char*>(list->data()), list->size()));
    const std::string path = *platform::xdnd::local_path_from_uri(uris->front(), "");
    state.ResumeTiming();
    // The program reads; halfway the session copies something else, and the
    // clipboard lets go of the superseded copy.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 17);
    virtualdesktop::filetransfer::Sha256Stream sha;
    std::size_t total = 0;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
      sha.update({reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())});
      const std::size_t before = total;
      total += static_cast<std::size_t>(in.gcount());
      // True for exactly one read, the one that crosses the middle: for 256 MiB, the read that
      // brings the total to 134,217,728 bytes. After it the lease is cancelled and the session's
      // files are released, while the open stream has to keep delivering the second half.
      if (before < kCopiedSize / 2 && total >= kCopiedSize / 2) {
        copy->lease.cancel();
        files.reset();
      }
    }
    state.PauseTiming();
    // The length and the digest must both match, so neither a cut-off read nor bytes from another
    // copy could pass.
    ok = ok && total == kCopiedSize && bench::hex_of(sha.finish()) == expected;
    state.ResumeTiming();
  }
  desktop::native::RemoteFileRoad::close(road, std::chrono::seconds(10));
  if (!ok) state.SkipWithError("the read across a newer copy failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCopiedSize));
}
// A single iteration, since the row is there for its result more than for its time.
BENCHMARK(BM_ReadAcrossANewerCopy)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Hashes as many bytes as BM_DownloadToFolder fetches, so the two compare directly.
void BM_Sha256(benchmark::State& state) { bench::run_sha256(state, kLargeSize); }
BENCHMARK(BM_Sha256)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// BM_ReadAcrossANewerCopy has no pair here because it reports failure by itself.
NORLA_BENCH_RATIO("BM_MountedCopy", "BM_LocalCopyAndBulk");
NORLA_BENCH_RATIO("BM_DownloadToFolder", "BM_Sha256");
NORLA_BENCH_MAIN();
