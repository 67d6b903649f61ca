/*
 * Writes manifest entries with a length prefix and checks arriving ones in order, where each
 * accepted entry is remembered so that later ones can be tested for a duplicate id or a usable
 * parent.
 */
#include "norla/proto/filetransfer/manifest_entry.h"

#include "norla/proto/wire.h"

namespace norla::proto::filetransfer {

void append_manifest_entry(base::BytesMut& out, const pb::FileEntry& entry) {
  const std::size_t len = entry.encoded_len();
  std::uint8_t* p = out.extend(norla::proto::varint_size(len) + len);
  p = norla::proto::write_varint(p, len);
  entry.encode_raw(p);
}

bool entry_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryNameBytes) return false;
  if (name == "." || name == "..") return false;
  // The explicit length 2 keeps the NUL in the search set; a plain literal would end at "/".
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

base::Result<void, ManifestEntryError> ManifestEntryCheck::accept(const pb::FileEntry& entry) {
  const auto kind = static_cast<std::uint32_t>(entry.type);
  if (kind > 3) return base::make_unexpected(ManifestEntryError{std::string(kEntryTypeInvalidText)});

  const bool is_file = entry.type == pb::FileEntryType::File;
  const bool is_dir = entry.type == pb::FileEntryType::Directory;
  bool ok = (is_file || is_dir) && !entry.file_id.empty() && !is_directory_.contains(entry.file_id) &&
            entry_name_valid(entry.name) && !(is_dir && entry.size_bytes != 0);
  if (ok && !entry.parent_id.empty()) {
    auto parent = is_directory_.find(entry.parent_id);
    ok = parent != is_directory_.end() && parent->second;
  }
  if (!ok) return base::make_unexpected(ManifestEntryError{std::string(kEntryInvalidText)});
  // Recorded only after the checks, so an entry naming itself as parent is refused and a refused
  // entry's id is not taken.
  is_directory_.emplace(entry.file_id, is_dir);
  return {};
}

}  // namespace norla::proto::filetransfer
