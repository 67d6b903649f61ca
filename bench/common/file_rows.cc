/*
 * Moves one file between the client and the agent of a PairView, as a stored download, as a read
 * through a FUSE mount or as an upload, and checks what arrived. Both download runs get their
 * table from client_download_table, which opens the control channel and feeds the agent's
 * responses back into the table. The mounted read passes its buffers to a HashThread, which
 * digests them beside the reading and returns them for reuse. A failure in a timed loop is kept in
 * a flag and reported after the loop, while a failed mount or control channel ends the run before
 * it.
 */
#include "bench/common/file_rows.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>

#include "desktop/seamless/remote_files/mounted_folders.h"
#include "desktop/session/data/remote/files/offered_files.h"
#include "desktop/session/filetransfer/content/content_service.h"
#include "desktop/session/filetransfer/control/transfer_task.h"
#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/testing/control_sender.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "platform/fuse/file_mount.h"
#include "testing/agent/file_offer_agent.h"
#include "virtualdesktop/transport/messages.h"

namespace bench {

namespace dl = desktop::session::filetransfer::download;
namespace fs = std::filesystem;
namespace ft = desktop::session::filetransfer;
namespace names = norla::proto::filetransfer;
namespace pb = ::marquen::norla::filetransfer::v1;
namespace transport = virtualdesktop::transport;

namespace {

// The chunk size the agent sends file content in, for both download runs.
constexpr std::size_t kPiece = 64 << 10;
// cat's least read.
constexpr std::size_t kReadSize = 128 << 10;
constexpr std::size_t kUploadPiece = 262144;
constexpr std::uint32_t kSeed = 11;

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change.
  std::string t = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  path = ::mkdtemp(t.data());
}

TempDir::~TempDir() {
  // The error_code form does not throw for a file that cannot be removed, which would end the
  // program from a destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Returns null if the control channel cannot be opened. The caller owns the table: the receiving
// task holds it weakly and so does not keep it alive.
std::shared_ptr<dl::DownloadTable> client_download_table(const std::shared_ptr<transport::Connection>& client,
                                                         const base::Executor& ex) {
  auto channel = client->open_channel("marquen.norla.filetransfer.v1");
  if (!channel) return nullptr;
  auto control = std::make_shared<dl::testing::ControlSender>(channel->sender());
  auto clock = base::shared_clock_of(ex);
  // The request counter sits behind a shared_ptr because an atomic cannot be copied, and copies of
  // the callback must go on from one count. fetch_add returns the old value, so the ids run 1, 2,
  // 3.
  auto table = dl::DownloadTable::create(dl::DownloadTableParts{
      .executor = ex,
      .connection = client,
      .progress = desktop::session::filetransfer::TransferProgress("bench", *clock),
      .send_control = [control](dl::pb::FileTransferMessage m) { return control->send(std::move(m)); },
      .control_ended = [control] { return control->ended(); },
      .next_request_id = [n = std::make_shared<std::atomic<std::uint64_t>>(1)] { return n->fetch_add(1); },
  });
  // The lambda captures nothing and takes what it needs as parameters: the closure is gone after
  // this statement, while parameters live on in the coroutine's frame.
  base::spawn_detached(ex, [](std::weak_ptr<dl::DownloadTable> weak, transport::ChannelReceiver rx) -> base::Task<void> {
    for (;;) {
      auto m = co_await transport::receive_decoded<dl::pb::FileTransferMessage>(rx);
      if (!m || !*m) co_return;
      // Locked only once a message is there, so a waiting task notices that the table has gone at
      // the next message or at the channel's end.
      auto t = weak.lock();
      if (!t) co_return;
      if (auto* r = std::get_if<dl::pb::FileTransferResponse>(&(*m)->message)) t->confirm_download_choice(*r);
    }
  }(table, channel->take_receiver()));
  return table;
}

// Each step needs the one before: the manifest is fetched for the registered offer, and the file
// id is looked up in that offer. The first step to fail gives false, and so does a stored file
// whose length is not size.
base::Task<bool> download_offered_file(std::shared_ptr<dl::DownloadTable> table, dl::pb::FileTransferOffer offer,
                                       std::string file_id, std::uint64_t size) {
  auto registered = table->register_remote_offer(std::move(offer), true);
  if (!registered) co_return false;
  if (!co_await dl::fetch_manifest_and_report(*registered)) co_return false;
  auto file = dl::resolve_offered_file(*registered, file_id);
  if (!file) co_return false;
  auto stored = co_await dl::download_file(*file);
  co_return stored && (*stored)->len() == size;
}

// The thread enters run() at once, so the queue, the mutex and the conditions must be declared
// before thread_ in the class.
HashThread::HashThread() : thread_([this] { run(); }) {}

// Needed when finish() was not called, as after a failed read: the empty piece ends run(), so that
// the join returns.
HashThread::~HashThread() {
  if (thread_.joinable()) {
    push({});
    thread_.join();
  }
}

// Blocks while 8 pieces wait, which holds back a reader faster than the hashing: with 128 KiB
// pieces at most 1 MiB is queued. An empty piece is the end mark, so real data must never be
// empty.
void HashThread::push(std::vector<std::uint8_t> piece) {
  std::unique_lock lock(mu_);
  room_.wait(lock, [&] { return queue_.size() < 8; });
  queue_.push_back(std::move(piece));
  ready_.notify_one();
}

// Prefers a buffer the hashing is done with, which spares an allocation when its capacity is
// enough. The buffer may still hold old bytes, so the caller must overwrite what it later pushes.
std::vector<std::uint8_t> HashThread::take(std::size_t size) {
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

// The end mark queues behind the pieces already pushed, so these are hashed first. After the join
// no other thread touches sha_, and it is read without the lock. To be called once, as a joined
// thread cannot be joined again.
virtualdesktop::filetransfer::Sha256Digest HashThread::finish() {
  push({});
  thread_.join();
  return sha_.finish();
}

void HashThread::run() {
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
    // Done without the lock, so push() and take() need not wait for a digest step.
    sha_.update(piece);
    std::lock_guard lock(mu_);
    free_.push_back(std::move(piece));
  }
}

std::string hex_of(const virtualdesktop::filetransfer::Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t b : d) {
    // The high half first: 0x5a gives "5" and then "a".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

PatternSource::PatternSource(std::uint64_t n, std::size_t piece) : size(n), pattern(piece, 0x5a) {}

// The byte at a position is pattern[position % pattern.size()], so reads agree however they are
// cut. With a pattern of 262144, a read of 1000 at 262000 copies 144 bytes up to the pattern's end
// and then 856 from its start. A range past the end is an error, not a short read.
base::Result<base::Bytes, desktop::session::filetransfer::Status> PatternSource::read_at(std::uint64_t offset,
                                                                                        std::size_t length) {
  if (offset + length > size) return base::make_unexpected(desktop::session::filetransfer::Status{});
  std::vector<std::uint8_t> out(length);
  for (std::size_t at = 0; at < length;) {
    const std::size_t from = (offset + at) % pattern.size();
    const std::size_t n = std::min(length - at, pattern.size() - from);
    std::memcpy(out.data() + at, pattern.data() + from, n);
    at += n;
  }
  return base::Bytes::from_vector(std::move(out));
}

// Counts the content bytes and drops them. True needs an end message without an error and exactly
// the expected total; a channel that closes before its end message gives false.
base::Task<bool> drain_content(transport::Channel& channel, std::uint64_t expected) {
  std::uint64_t got = 0;
  for (;;) {
    auto m = co_await transport::receive_decoded<pb::FileContent>(channel.receiver());
    if (!m || !*m) co_return false;
    if (auto* d = (*m)->data()) got += d->size();
    if (auto* e = (*m)->end()) co_return !e->error && got == expected;
  }
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB. It is the peak of the whole process and does not fall, so what
  // ran earlier in the process counts too.
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void run_download_stored(benchmark::State& state, PairView pair, std::uint64_t size, const HeapWatch& heap) {
  bool ok = true;
  std::int64_t peak = 0;
  int round = 0;
  for (auto _ : state) {
    // The agent, its file and the file's digest are prepared with the clock stopped.
    state.PauseTiming();
    testing_agent::FileOfferAgent agent("t" + std::to_string(++round));
    agent.add_generated_file("f", "", "large.bin", size, kSeed);
    agent.faults().file_chunk = kPiece;
    (void)agent.sha256_hex("f");
    state.ResumeTiming();
    // The heap watch is optional: with an empty HeapWatch, watch stays empty too and the check
    // after the transfer skips it. It starts before the transfer, so that the peak covers all of
    // it.
    auto watch = heap ? heap() : std::function<std::int64_t()>();
    auto saved = pair.rt.block_on([](PairView p, testing_agent::FileOfferAgent& agent,
                                     std::uint64_t size) -> base::Task<bool> {
      auto ex = co_await base::asio::this_coro::executor;
      auto serving = base::spawn(ex, agent.serve(p.agent_incoming));
      auto table = client_download_table(p.client, ex);
      if (!table) co_return false;
      co_return co_await download_offered_file(table, agent.offer(), "f", size);
    }(pair, agent, size));
    if (watch) peak = std::max(peak, watch());
    // Both the run and the download inside it must succeed, and one failed round marks the whole
    // benchmark.
    ok = ok && saved && *saved;
  }
  if (!ok) state.SkipWithError("the download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  if (heap) state.counters["peak_heap_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void run_mounted_read(benchmark::State& state, PairView pair, std::uint64_t size) {
  TempDir home("mounted-read-bench");
  auto folders = std::make_shared<desktop::seamless::MountedFolders>(pair.rt.executor());
  auto mounted = platform::fuse::mount_files(home.path.string(), folders);
  if (!mounted) return state.SkipWithError(mounted.error().c_str());
  std::shared_ptr<platform::fuse::FileMount> mount = std::move(*mounted);
  // The mount needs the folders to exist first, so they learn of their mount only afterwards.
  folders->set_mount(mount);
  auto table = pair.rt.block_on([](PairView p) -> base::Task<std::shared_ptr<dl::DownloadTable>> {
    co_return client_download_table(p.client, co_await base::asio::this_coro::executor);
  }(pair));
  if (!table || !*table) return state.SkipWithError("no control channel");
  testing_agent::FileOfferAgent agent("t");
  agent.add_generated_file("f", "", "large.bin", size, kSeed);
  agent.faults().file_chunk = kPiece;
  // Known to the agent beforehand, as a machine knows its file's digest:
  // only the client hashes while the bytes stream.
  const std::string expected = agent.sha256_hex("f");
  auto serving = pair.rt.spawn(agent.serve(pair.agent_incoming));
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

    // One per round, as finish() ends its thread. Its start, the open, the reads and the last of
    // the hashing are all timed.
    HashThread hash;
    const auto started = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // When the client has the whole file verified: how much of the read is
    // the download's own time, and how long the reader took after it.
    auto verified = std::make_shared<std::promise<std::chrono::steady_clock::time_point>>();
    auto verified_at = verified->get_future();
    // A second reader of the same file that waits for its last byte, so size must be above zero or
    // size - 1 would wrap. The promise is shared, as the task may set it after this round has
    // ended.
    if (auto watched = (*files)->files->open_file("f")) {
      base::spawn_detached(pair.rt.executor(),
                           [](std::shared_ptr<desktop::session::data::PastedFileReader> r,
                              std::shared_ptr<std::promise<std::chrono::steady_clock::time_point>> at,
                              std::uint64_t size) -> base::Task<void> {
                             co_await r->ready(size - 1, 1);
                             at->set_value(std::chrono::steady_clock::now());
                           }(std::move(*watched), verified, size));
    }
    struct stat st {};
    // The larger of 128 KiB and the block size the mount reports: 4 KiB leaves 128 KiB, 1 MiB
    // gives 1 MiB. Without an open file it stays 128 KiB.
    const std::size_t read_size =
        std::max(kReadSize, fd >= 0 && ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<std::size_t>(st.st_blksize)
                                                                                  : std::size_t{0});
    state.counters["read_kib"] = static_cast<double>(read_size) / 1024;
    std::size_t total = 0;
    for (;;) {
      std::vector<std::uint8_t> buf = hash.take(read_size);
      // A failed open becomes -1 here and takes the same way out as a failed read; only 0, the end
      // of the file, leaves ok as it was.
      const ssize_t n = fd >= 0 ? ::read(fd, buf.data(), buf.size()) : -1;
      if (n <= 0) {
        ok = ok && n == 0;
        break;
      }
      // A read may return less than asked, and push() hashes the whole vector, so the rest is cut
      // off. n is above 0 here, so the piece cannot pass for the end mark.
      buf.resize(static_cast<std::size_t>(n));
      total += buf.size();
      hash.push(std::move(buf));
    }
    if (fd >= 0) ::close(fd);
    ok = ok && total == size && hex_of(hash.finish()) == expected;
    const auto read_end = std::chrono::steady_clock::now();

    state.PauseTiming();
    // The watcher's wake may run a moment after the reader's last read.
    if (verified_at.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
      const auto at = verified_at.get();
      // With the file verified at 40 ms and the read finished at 55 ms, the round adds 40 here and
      // 15 to the tail.
      verified_ms += std::chrono::duration<double, std::milli>(at - started).count();
      tail_ms += std::chrono::duration<double, std::milli>(read_end - at).count();
    }
    folders->remove(folder);
    state.ResumeTiming();
  }
  folders->remove_all();
  // The mount is let go before home's destructor deletes the directory it lies on.
  mount.reset();
  state.counters["verified_ms"] = benchmark::Counter(verified_ms, benchmark::Counter::kAvgIterations);
  state.counters["tail_ms"] = benchmark::Counter(tail_ms, benchmark::Counter::kAvgIterations);
  if (!ok) state.SkipWithError("the mounted read failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The client offers one file and the agent fetches it: for each round the agent opens a content
// channel, sends a request and drains the answer.
void run_upload(benchmark::State& state, PairView pair, std::uint64_t size) {
  auto table = *ft::start_file_transfers(
      pair.rt.executor(), pair.client,
      {std::string(names::kControlChannelType), std::string(names::kContentChannelType)}, "bench");
  transport::Channel control;  // the session's end of the control channel, kept open
  pair.rt.block_on([](PairView p, transport::Channel& into) -> base::Task<void> {
    auto incoming = co_await p.agent_incoming.recv();
    // Accepts the first channel to reach the agent, which is the control channel, before any
    // content channel is opened.
    into = std::move(*incoming->accept());
  }(pair, control));
  // Serves each incoming channel in a task of its own. The table is held weakly, so this waiting
  // loop does not keep it alive past the reset at the end.
  base::spawn_detached(pair.rt.executor(), [](PairView p, std::weak_ptr<ft::TransferTable> t) -> base::Task<void> {
    auto ex = co_await base::asio::this_coro::executor;
    while (auto incoming = co_await p.client_incoming.recv()) {
      if (auto table = t.lock()) base::spawn_detached(ex, ft::serve_content_channel(std::move(*incoming), table));
    }
  }(pair, table));

  pb::FileEntry entry;
  entry.file_id = "1";
  entry.name = "big.bin";
  entry.type = pb::FileEntryType{1};
  entry.size_bytes = size;
  pb::FileTransferOffer offer{"upload-1", size, "", 1};
  ft::LocalOffer local;
  local.manifest =
      *virtualdesktop::filetransfer::FileManifest::build(offer, {entry}, virtualdesktop::filetransfer::kNoEntryLimit);
  // The id "1" must be the same in the entry, the sources, the chosen set and the request below,
  // as must "upload-1" in the offer, the table and the request.
  local.sources["1"] = std::make_shared<PatternSource>(size, kUploadPiece);
  local.chosen = {"1"};
  table->insert_local_offer("upload-1", std::move(local));

  bool failed = false;
  for (auto _ : state) {
    // The same offer is fetched again in each round, so the time holds the opening of the channel,
    // the request and the content, but no set-up of the offer.
    auto ok = pair.rt.block_on([](PairView p, std::uint64_t size) -> base::Task<bool> {
      auto channel = p.agent->open_channel(names::kContentChannelType);
      if (!channel) co_return false;
      pb::FileContentRequest request;
      request.transfer_id = "upload-1";
      request.set_file_id("1");
      if (!co_await transport::send_message(channel->sender(), request)) co_return false;
      co_return co_await drain_content(*channel, size);
    }(pair, size));
    failed = failed || !ok || !*ok;
  }
  if (failed) state.SkipWithError("an upload failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_MB"] = peak_rss_mb();
  table.reset();
}

}  // namespace bench
