#pragma once

// The local clipboard's content as offered to sessions for one clipboard
// number: a lease of its own (ended when the copy is superseded), each
// format read once and kept for every session that asks, and the mark of a
// failed read so that the next offer starts afresh. Its copied files are
// read once as well.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/clipboard/native_clipboard.h"
#include "base/mutex.h"

namespace app::clipboard {

class LocalClipboard {
 public:
  LocalClipboard(std::uint64_t sequence, ClipboardContent snapshot);

  std::uint64_t sequence() const { return inner_->sequence; }
  const data::DataLease& lease() const { return inner_->lease; }
  bool failed() const { return inner_->failed.load(); }
  // What sessions are offered: the formats and the copy's own source.
  ClipboardContent offer() const;
  // The lease is active and every format has been read.
  bool has_offerable_content() const;

 private:
  struct Cell {
    base::AsyncMutex init;
    std::shared_ptr<const data::StoredFormat> store;
  };
  struct Inner {
    std::uint64_t sequence = 0;
    data::DataLease lease;
    ClipboardContent wrapped;
    std::map<std::string, std::shared_ptr<Cell>> cache;
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> filled{0};
    // The copied files, read once for every session.
    base::AsyncMutex files_init;
    std::optional<std::vector<std::string>> files;
  };
  class Source;
  std::shared_ptr<Inner> inner_;
  std::shared_ptr<data::DataSource> source_;
};

}  // namespace app::clipboard
