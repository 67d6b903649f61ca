#include "virtualdesktop/filetransfer/entry_table.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace virtualdesktop::filetransfer {

namespace {
// The text buffer starts at the size of the names of some thousand entries.
constexpr std::size_t kFirstTextBytes = 65536;

// Copies `text` to `out`, and returns its end. Ids and names are mostly a
// few bytes: two overlapping words copy them without a call.
char* copy_text(std::string_view text, char* out) {
  const char* in = text.data();
  const std::size_t n = text.size();
  const auto pair = [&]<typename Word>(Word) {
    Word head;
    Word tail;
    std::memcpy(&head, in, sizeof head);
    std::memcpy(&tail, in + n - sizeof tail, sizeof tail);
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + n - sizeof tail, &tail, sizeof tail);
  };
  if (n > 16) {
    std::memcpy(out, in, n);
  } else if (n >= 8) {
    pair(std::uint64_t{});
  } else if (n >= 4) {
    pair(std::uint32_t{});
  } else if (n > 0) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  }
  return out + n;
}

std::uint64_t random_seed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}
}  // namespace

const std::uint64_t EntryTable::kHashSeed = random_seed();

std::optional<std::size_t> EntryTable::find(std::string_view file_id) const {
  if (ids_.empty()) return std::nullopt;
  return find(file_id, id_hash(file_id));
}

void EntryTable::reserve(std::size_t entries) {
  // Only mapped: pages are taken as records reach them.
  records_.grow(entries * sizeof(EntryRecord));
  ids_.reserve(entries, [this](std::size_t p) { return id_hash_at(p); });
}

void EntryTable::append(const EntryFields& e, std::uint32_t parent, std::size_t id_hash) {
  const std::size_t at = text_size_;
  const bool has_mime_type = !e.mime_type.empty();
  const std::size_t length =
      e.file_id.size() + e.name.size() + (has_mime_type ? sizeof(std::uint32_t) + e.mime_type.size() : 0);
  if (length > text_.size() - at) text_.grow(std::max(at + length, kFirstTextBytes));
  char* out = reinterpret_cast<char*>(text_.data()) + at;
  out = copy_text(e.file_id, out);
  out = copy_text(e.name, out);
  if (has_mime_type) {
    const auto size = static_cast<std::uint32_t>(e.mime_type.size());
    std::memcpy(out, &size, sizeof size);
    copy_text(e.mime_type, out + sizeof size);
  }
  text_size_ += length;

  if ((size_ + 1) * sizeof(EntryRecord) > records_.size()) records_.grow((size_ + 1) * sizeof(EntryRecord));
  ids_.insert(id_hash, size_, [this](std::size_t p) { return id_hash_at(p); });
  EntryRecord& r = record_data()[size_++];
  r.size_bytes = e.size_bytes;
  r.text = at;
  r.has_mime_type = has_mime_type;
  r.name_size = static_cast<std::uint8_t>(e.name.size());
  r.type = static_cast<std::uint8_t>(e.type);
  r.file_id_size = static_cast<std::uint32_t>(e.file_id.size());
  r.parent = parent;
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
