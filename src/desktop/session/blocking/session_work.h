#pragma once

// Work of a session that blocks a thread, run on the runtime's blocking pool
// so that the session's tasks never wait on a disk. Each item owns what it
// was given and hands its result to the one task that awaits it.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "base/async.h"
#include "base/blocking.h"
#include "base/bytes.h"
#include "base/queue.h"
#include "base/result.h"

namespace desktop::session {

// Received data kept in an unnamed temporary file (gone when the last
// holder lets go), with its length and SHA-256.
struct StoredData {
  std::shared_ptr<std::FILE> file;
  std::uint64_t length = 0;
  std::array<std::uint8_t, 32> sha256{};
};

// Pieces of at most this many bytes are written and read.
inline constexpr std::size_t kWorkChunk = 65536;

// Writes `bytes` to a new temporary file, hashing them on the way.
base::Task<base::Result<StoredData, std::string>> store_received_data(base::Bytes bytes);

// Exactly min(65536, length - position) bytes of the stored data from
// `position`; nothing at its end. A position beyond the end, or a file that
// ends early, is a failure.
base::Task<base::Result<base::Bytes, std::string>> read_local_chunk(std::shared_ptr<const StoredData> stored,
                                                                    std::uint64_t position);

// Runs `work` on the blocking pool and sends its result on `results`; a
// result for a session that has gone (the queue is closed) is dropped.
template <typename R, typename F>
base::Task<void> run_reporting_work_item(base::Sender<R> results, F work) {
  R result = co_await base::spawn_blocking(std::move(work));
  (void)results.send_now(std::move(result));
}

}  // namespace desktop::session
