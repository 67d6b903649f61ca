#pragma once

// The one interface through which offered data is read, whatever its origin
// (the local clipboard or a local drag offered to a session, a session's
// offer shown locally, one paste of a session's files). A read yields the
// whole format as a store. Sources with files also say when their files can
// be read, open them, and hear what the consumer made of them; a source
// without files keeps the defaults.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "desktop/session/data/store/format_store.h"

namespace desktop::session::data {

using FormatRead = base::Result<std::shared_ptr<const StoredFormat>, Status>;
// Absolute local paths in the content's order; empty: no files.
using CopiedFilesRead = base::Result<std::vector<std::string>, Status>;

// What a consumer made of a delivery; merged outcomes keep the larger.
enum class DeliveryOutcome : std::uint8_t { cancelled = 0, skipped = 1, accepted = 2 };

// One offered file opened for reads.
class PastedFileReader {
 public:
  virtual ~PastedFileReader() = default;
  // At most min(`length`, 65536) bytes at `offset`, fewer only at the end
  // (empty at or past it). Never blocks; may wait for the bytes to arrive.
  virtual base::Task<base::Result<base::Bytes, Status>> read_at(std::uint64_t offset, std::uint64_t length) = 0;
  // The same read into `out` (length: out.size()) when its bytes are there
  // already: how many bytes it filled; nothing when it would have to wait
  // (read_at then waits for them). It reads a local file, never waits for
  // the peer.
  virtual std::optional<base::Result<std::size_t, Status>> read_ready(std::uint64_t /*offset*/,
                                                                      std::span<std::uint8_t> /*out*/) {
    return std::nullopt;
  }
  // Completes once read_ready would fill every byte of [offset, offset +
  // length), or once read_at would fail there instead: a reader that must
  // wait for its bytes waits once, then reads them all. Reads nothing; at
  // once where read_ready never answers.
  virtual base::Task<void> ready(std::uint64_t /*offset*/, std::uint64_t /*length*/) { co_return; }
  // How many bytes of the file have arrived so far: it grows while the
  // file's transfer makes progress, so a reader waiting for a range far
  // ahead can tell a slow transfer from a stalled one.
  virtual std::uint64_t arrived() const { return 0; }
  // Whether the file was received and verified whole: its bytes are final.
  virtual bool verified() const { return false; }
  // Waits until the file was received and verified whole (fetching it when
  // needed) and gives the local path its bytes are kept under, for a
  // consumer that takes the file by a link rather than a copy; nothing when
  // the bytes have no path of their own (the consumer then reads them).
  virtual base::Task<base::Result<std::optional<std::string>, Status>> stored_path() {
    co_return std::optional<std::string>();
  }
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Never blocks; the returned operation does the work and may be dropped at
  // any await, which abandons the read and leaves the source usable.
  virtual base::Task<FormatRead> read(std::string mime_type) = 0;
  // Another source to be used instead of this one by the consumer that asks
  // (one paste of a copy's files); none: this one.
  virtual std::shared_ptr<DataSource> delegate() { return nullptr; }
  // Whether the consumer's delivery completes after its native call returns.
  virtual base::Result<bool, Status> begin_async() { return false; }
  // Completes once the source's files can be read, or with why they cannot.
  virtual base::Task<base::Result<void, Status>> files_ready() { co_return base::Result<void, Status>{}; }
  // Reports of the consumer; any number, repeats tolerated.
  virtual void delivered(DeliveryOutcome) {}
  virtual void delivered_files(DeliveryOutcome, std::vector<std::string>) {}
  virtual void failed(Status) {}
  // Completes once the files this source delivers can no longer be read
  // (their transfer was cancelled or failed, or the delivery was let go);
  // never while they can. At once for a source without a transfer of its own.
  virtual base::Task<void> transfer_ended() { co_return; }
  // The local files the content carries (copied files travel as a file
  // offer, never as a format); content without files has none.
  virtual base::Task<CopiedFilesRead> copied_files() { co_return std::vector<std::string>{}; }
  virtual base::Result<std::shared_ptr<PastedFileReader>, Status> open_file(const std::string& /*file_id*/) {
    return base::make_unexpected(new_status(Code::not_found, "file not offered"));
  }
};

}  // namespace desktop::session::data
