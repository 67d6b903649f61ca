#include "virtualdesktop/filetransfer/entry_table.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace virtualdesktop::filetransfer {

namespace {
// The text buffer starts at the size of the names of some thousand entries.
constexpr std::size_t kFirstTextBytes = 65536;
// The id and name of most entries take fewer bytes than this: reserved for a
// known count, the text buffer is mapped once instead of moved each time it
// doubles (every move remaps its pages and flushes the TLB).
constexpr std::size_t kReservedTextBytesPerEntry = 32;

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}
}  // namespace

const std::uint64_t EntryTable::kHashSeed = random_seed();
const std::uint64_t EntryTable::kHashKey = random_seed();

std::optional<std::size_t> EntryTable::find(std::string_view file_id) const {
  if (ids_.empty()) return std::nullopt;
  return find(file_id, id_hash(file_id));
}

void EntryTable::reserve(std::size_t entries) {
  // Only mapped: pages are taken as records reach them.
  records_.grow(entries * sizeof(EntryRecord));
  text_.grow(std::max(entries * kReservedTextBytesPerEntry, kFirstTextBytes));
  ids_.reserve(entries, [this](std::size_t p) { return id_hash_at(p); });
}

void EntryTable::make_room(std::size_t length) {
  if (length > text_.size() - text_size_) text_.grow(std::max(text_size_ + length, kFirstTextBytes));
  if ((size_ + 1) * sizeof(EntryRecord) > records_.size()) records_.grow((size_ + 1) * sizeof(EntryRecord));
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
