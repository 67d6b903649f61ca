#include "desktop/session/filetransfer/download/range_read.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "base/blocking.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/download_table.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {

namespace {

using ReadResult = base::Result<base::Bytes, Status>;

// Failed, or the offer ended before the file was stored.
std::optional<Status> ended(const ResolvedFile& file) {
  auto now = file.file->snapshot_result();
  if (auto* failed = std::get_if<Status>(&now)) return *failed;
  if (std::holds_alternative<NotYet>(now) && !file.offer->live()) return file.offer->transfer_failure();
  return std::nullopt;
}

base::Task<ReadResult> read_empty_file(const ResolvedFile& file) {
  start_file_download(file);
  auto stored = co_await wait_stored_file(file);
  if (!stored) co_return base::make_unexpected(std::move(stored.error()));
  co_return base::Bytes();
}

}  // namespace

base::Task<ReadResult> read_file_range(ResolvedFile file, std::uint64_t offset, std::uint64_t length) {
  auto guard = data::begin_data_operation();
  if (!guard) co_return base::make_unexpected(std::move(guard.error()));
  if (auto failure = ended(file)) co_return base::make_unexpected(std::move(*failure));
  const std::uint64_t size = file.entry.size_bytes;
  if (length == 0) {
    if (size != 0) co_return base::Bytes();
    co_return co_await read_empty_file(file);
  }
  start_file_download(file);
  for (;;) {
    auto woken = file.file->written().register_waiter();
    if (auto failure = ended(file)) co_return base::make_unexpected(std::move(*failure));
    // Only a read that will find its bytes goes to the blocking pool; the
    // others wait here for the next write.
    if (!file.file->answers(offset, length, size)) {
      co_await base::race(base::RaceStart::random, woken.wait(), file.offer->lease().cancelled());
      continue;
    }
    auto read = co_await base::spawn_blocking([&] { return file.file->read_at(offset, length, size); });
    if (!read) {
      // The stored file itself cannot be read: the whole offer fails.
      (void)co_await send_transfer_result(file.offer, read.error());
      co_return base::make_unexpected(std::move(read.error()));
    }
    if (*read) co_return keep_if_file_live(file, std::move(**read));
    co_await base::race(base::RaceStart::random, woken.wait(), file.offer->lease().cancelled());
  }
}

base::Task<void> wait_range_ready(ResolvedFile file, std::uint64_t offset, std::uint64_t length) {
  const std::uint64_t size = file.entry.size_bytes;
  if (length == 0 || offset >= size || length > size - offset) co_return;
  auto guard = data::begin_data_operation();
  if (!guard) co_return;
  start_file_download(file);
  // Bytes are written in order: once the range's last piece is there, so is
  // every earlier one.
  const std::uint64_t piece = std::min<std::uint64_t>(length, data::kStoreIoLimit);
  const std::uint64_t last = offset + length - piece;
  for (;;) {
    // One wake once the range is written (or the file ended), not one per write.
    auto woken = file.file->wake_when_written(offset + length);
    if (ended(file) || file.file->answers(last, piece, size)) co_return;
    co_await base::race(base::RaceStart::random, woken.wait(), file.offer->lease().cancelled());
  }
}

std::optional<base::Result<std::size_t, Status>> read_ready_range(const ResolvedFile& file, std::uint64_t offset,
                                                                  std::span<std::uint8_t> out) {
  if (out.empty() || ended(file)) return std::nullopt;
  auto guard = data::begin_data_operation();
  if (!guard) return std::nullopt;
  auto read = file.file->read_into(offset, out, file.entry.size_bytes);
  if (!read || !*read) return std::nullopt;
  return keep_if_file_live(file, std::move(**read));
}

}  // namespace desktop::session::filetransfer::download
