#pragma once

// The file benchmarks' cases over any pair of connections (in memory or the
// real peer link): a download stored, a read through the mount and an
// upload, with the pieces they share.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/async.h"
#include "base/task.h"
#include "bench/common/loopback_pair.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/preparation/prepared_entry.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/transport/connection.h"

namespace bench {

struct TempDir {
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path path;
};

// The client's download table over `client`, on a control channel it opens,
// answering the session's confirmations of its choices; null without a
// channel.
std::shared_ptr<desktop::session::filetransfer::download::DownloadTable> client_download_table(
    const std::shared_ptr<virtualdesktop::transport::Connection>& client, const base::Executor& ex);

// Registers `offer`, reads its manifest and downloads the file `file_id` into
// the table's store: whether `size` bytes arrived verified.
base::Task<bool> download_offered_file(std::shared_ptr<desktop::session::filetransfer::download::DownloadTable> table,
                                       ::marquen::norla::filetransfer::v1::FileTransferOffer offer,
                                       std::string file_id, std::uint64_t size);

// Hashes what a reader hands over, on a thread of its own, and hands the
// buffers back for the next reads (a reader reuses its buffer, as cat does).
class HashThread {
 public:
  HashThread();
  ~HashThread();
  HashThread(const HashThread&) = delete;
  HashThread& operator=(const HashThread&) = delete;
  void push(std::vector<std::uint8_t> piece);
  // A buffer of `size` bytes, one handed back when there is one.
  std::vector<std::uint8_t> take(std::size_t size);
  virtualdesktop::filetransfer::Sha256Digest finish();

 private:
  void run();
  virtualdesktop::filetransfer::Sha256Stream sha_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> free_;
  std::thread thread_;
};

std::string hex_of(const virtualdesktop::filetransfer::Sha256Digest& d);

// An offered file whose content is one repeated piece of `piece` bytes: each
// read copies its range, as a read of a cached file would, and memory stays
// at one piece.
struct PatternSource final : desktop::session::filetransfer::FileSource {
  PatternSource(std::uint64_t size, std::size_t piece);
  base::Result<base::Bytes, desktop::session::filetransfer::Status> read_at(std::uint64_t offset,
                                                                           std::size_t length) override;
  std::uint64_t size;
  std::vector<std::uint8_t> pattern;
};

// Reads one content channel to its end: whether it ended well after
// `expected` bytes.
base::Task<bool> drain_content(virtualdesktop::transport::Channel& channel, std::uint64_t expected);

// Starts a watch of the heap for one iteration; the call it returns gives
// the peak of heap bytes live since. Where the benchmark tracks the heap.
using HeapWatch = std::function<std::function<std::int64_t()>()>;

// Per iteration, a file of `size` bytes offered by the agent stand-in (in
// 64 KiB parts with the SHA-256 it knows, as a machine knows its file's
// digest, so only the client hashes while the bytes stream) downloaded,
// stored and verified by the client. With `heap`, reports the largest peak
// as peak_heap_MiB.
void run_download_stored(benchmark::State& state, PairView pair, std::uint64_t size, const HeapWatch& heap = {});

// Per iteration, the same file read through the mount by a local reader
// (reads of 128 KiB, or the file's st_blksize when larger, into buffers it
// reuses, as cat does) while a thread of its own hashes what it read; the
// digest must be the file's. verified_ms: when the client had the whole file
// verified (the download's own time); tail_ms: how long the read went on
// after that.
void run_mounted_read(benchmark::State& state, PairView pair, std::uint64_t size);

// Per iteration, the agent reads one offered file of `size` bytes from the
// client's content service: reads on the blocking pool, SHA-256, one
// FileContent per 262,144-byte piece, the end with the digest. Reports the
// peak resident memory of the process so far as peak_rss_MB.
void run_upload(benchmark::State& state, PairView pair, std::uint64_t size);

double peak_rss_mb();

}  // namespace bench
