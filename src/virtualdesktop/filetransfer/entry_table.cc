#include "virtualdesktop/filetransfer/entry_table.h"

#include <functional>
#include <string>

namespace virtualdesktop::filetransfer {

std::size_t EntryTable::id_hash(std::string_view file_id) { return std::hash<std::string_view>{}(file_id); }

std::optional<std::size_t> EntryTable::find(std::string_view file_id) const {
  if (ids_.empty()) return std::nullopt;
  return find(file_id, id_hash(file_id));
}

void EntryTable::reserve(std::size_t entries) {
  records_.reserve(entries);
  ids_.reserve(entries);
}

void EntryTable::append(const EntryFields& e, std::uint32_t parent, std::size_t id_hash) {
  const std::size_t at = text_.size();
  text_.insert(text_.end(), e.file_id.begin(), e.file_id.end());
  text_.insert(text_.end(), e.name.begin(), e.name.end());
  text_.insert(text_.end(), e.mime_type.begin(), e.mime_type.end());
  ids_.insert(id_hash, records_.size());
  records_.push_back(EntryRecord{
      .text = at,
      .size_bytes = e.size_bytes,
      .file_id_size = static_cast<std::uint32_t>(e.file_id.size()),
      .mime_type_size = static_cast<std::uint32_t>(e.mime_type.size()),
      .parent = parent,
      .name_size = static_cast<std::uint8_t>(e.name.size()),
      .type = static_cast<std::uint8_t>(e.type),
  });
}

pb::FileEntry ManifestEntry::to_proto() const {
  pb::FileEntry e;
  e.file_id = std::string(file_id());
  e.parent_id = std::string(parent_id());
  e.name = std::string(name());
  e.type = type();
  e.size_bytes = size_bytes();
  e.mime_type = std::string(mime_type());
  return e;
}

}  // namespace virtualdesktop::filetransfer
