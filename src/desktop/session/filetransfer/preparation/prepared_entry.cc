/*
 * Turns prepared entries into the two things an offer needs: a manifest built from copies of the
 * entries, and a map from file id to data source. The manifest has to come first, since the map
 * consumes the list.
 */
#include "desktop/session/filetransfer/preparation/prepared_entry.h"

#include <limits>

namespace desktop::session::filetransfer {

base::Result<FileManifest, std::string> build_local_offer(const std::string& transfer_id,
                                                          const std::vector<PreparedEntry>& entries) {
  // The size pass runs over every entry before the source pass.
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (e.entry.type != pb::FileEntryType::File) continue;
    // Compares with the room left, since an unsigned sum would wrap: at a total of 2^64-1 the room
    // is 0, and one more byte is refused.
    if (e.entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total) {
      return base::make_unexpected(std::string("the selected files exceed the representable total size"));
    }
    total += e.entry.size_bytes;
  }
  for (const auto& e : entries) {
    if (e.entry.type == pb::FileEntryType::File && !e.source) {
      return base::make_unexpected(std::string("a regular file has no data source"));
    }
  }
  pb::FileTransferOffer offer;
  offer.transfer_id = transfer_id;
  offer.total_size_bytes = total;
  offer.entry_count = entries.size();
  std::vector<pb::FileEntry> manifest_entries;
  manifest_entries.reserve(entries.size());
  for (const auto& e : entries) manifest_entries.push_back(e.entry);
  auto manifest = FileManifest::build(std::move(offer), std::move(manifest_entries),
                                      virtualdesktop::filetransfer::kNoEntryLimit);
  if (!manifest) return base::make_unexpected(std::move(manifest.error().message));
  return std::move(*manifest);
}

FileSources index_file_sources(std::vector<PreparedEntry> entries) {
  FileSources sources;
  for (auto& e : entries) {
    if (e.entry.type != pb::FileEntryType::File || !e.source) continue;
    // A later entry wins through insert_or_assign, where emplace would keep the earlier one. The
    // moves are fine because the list is owned here.
    sources.insert_or_assign(std::move(e.entry.file_id), std::move(e.source));
  }
  return sources;
}

}  // namespace desktop::session::filetransfer
