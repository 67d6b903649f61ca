#pragma once

// The progress entries of one session's file transfers, in both directions.
// Written from many tasks and blocking jobs, read only whole: every update
// moves a change signal, and the publisher answers it with a snapshot.
// Updates never fail; an unknown id, or a transfer that already ended,
// changes nothing (only the totals of a selection are still rewritten).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/watch.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace desktop::session::filetransfer {

namespace pb = ::marquen::norla::filetransfer::v1;

enum class TransferPhase : std::uint8_t { preparing, waiting, transferring, verifying, complete, cancelled, failed };
enum class TransferDirection : std::uint8_t { upload, download };

bool is_final(TransferPhase phase);
// The page's word ("preparing", ...) and the log's name ("Preparing", ...).
std::string_view phase_word(TransferPhase phase);
std::string_view phase_name(TransferPhase phase);
std::string_view direction_word(TransferDirection direction);

// What the progress operations read of a manifest: its offer header and its
// entries in manifest order.
struct ManifestView {
  const pb::FileTransferOffer& offer;
  virtualdesktop::filetransfer::ManifestEntries entries;
};

using FileIdSet = virtualdesktop::filetransfer::FileIdSet;
using FileIdFilter = std::function<bool(std::string_view file_id)>;

class TransferProgress {
 public:
  // One published entry: the seamless session's record.
  using Entry = ::desktop::session::TransferProgress;

  // `clock` outlives every copy of the handle.
  TransferProgress(std::string generation, const base::Clock& clock);

  const std::string& generation() const { return st_->generation; }

  void begin(const std::string& transfer_id, TransferDirection direction);
  void begin_prepared(const ManifestView& manifest, TransferDirection direction, TransferPhase phase);
  void add_entry(const std::string& transfer_id, const pb::FileEntry& entry);
  void add_entry(const std::string& transfer_id, const virtualdesktop::filetransfer::ManifestEntry& entry);
  void set_manifest(const ManifestView& manifest);
  // Any set of ids with `contains` (the manifest's own set type included).
  template <typename Set>
  void set_selection(const ManifestView& manifest, const Set& chosen) {
    select(manifest, [&](std::string_view id) { return chosen.contains(id); });
  }
  template <typename Set>
  void set_skipped(const ManifestView& manifest, const Set& skipped) {
    skip(manifest, [&](std::string_view id) { return skipped.contains(id); });
  }
  // `position` is how far the file has come, not an increment.
  void add_file_bytes(const std::string& transfer_id, const std::string& file_id, const std::string& name,
                      std::uint64_t position);
  void mark_file_done(const std::string& transfer_id, const std::string& file_id);
  // Only final phases; the caller's place goes into the log record.
  void set_phase(const std::string& transfer_id, TransferPhase phase, std::optional<std::string> error,
                 const char* caller_file = __builtin_FILE(), int caller_line = __builtin_LINE());
  void dismiss(const std::string& transfer_id);

  // Every entry, earliest started first.
  std::vector<Entry> snapshot() const;
  // A receiver that has seen the current version; closed once the changes were.
  base::WatchReceiver<std::uint64_t> subscribe_changes() const;
  void close_changes();

 private:
  struct FileProgress {
    std::uint64_t position = 0;
    bool done = false;
  };
  struct Record {
    Entry entry;
    TransferPhase phase = TransferPhase::preparing;
    std::uint64_t order = 0;  // start order, for entries started at one instant
    std::unordered_map<std::string, FileProgress> files;
  };
  struct State {
    State(std::string g, const base::Clock& c) : generation(std::move(g)), clock(&c) {}
    const std::string generation;
    const base::Clock* clock;
    mutable std::mutex entries_mu;
    std::unordered_map<std::string, Record> entries;
    std::uint64_t started = 0;  // keeps equal start instants in start order
    mutable std::mutex signal_mu;
    std::optional<base::WatchSender<std::uint64_t>> signal{std::in_place, 0};
  };

  void add_entry(const std::string& transfer_id, pb::FileEntryType type, std::uint64_t size_bytes,
                 std::string_view name);
  void select(const ManifestView& manifest, const FileIdFilter& chosen);
  void skip(const ManifestView& manifest, const FileIdFilter& skipped);
  Record fresh(const std::string& transfer_id, TransferDirection direction, TransferPhase phase);
  template <typename F>
  void update(const std::string& transfer_id, F&& rule);
  void publish() const;

  std::shared_ptr<State> st_;
};

}  // namespace desktop::session::filetransfer
