#pragma once

// The entries of a manifest in one compact table: a fixed-size record per
// entry and one text buffer holding every entry's id, name and media type
// back to back. A parent is kept as the position of its directory, whose id
// is the entry's parent id. A table of a million entries makes three
// allocations that grow, and none per entry.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/page_buffer.h"
#include "virtualdesktop/filetransfer/position_index.h"

namespace virtualdesktop::filetransfer {

namespace pb = ::marquen::norla::filetransfer::v1;

struct EntryRecord {
  static constexpr std::uint32_t kTop = 0xffffffffu;  // no parent
  std::uint64_t size_bytes = 0;
  // Where file_id, name and, if there is one, the media type start in the
  // text buffer, in that order. A media type is led by its length as 4
  // bytes: most entries have none and need no field for it.
  std::uint64_t text : 47 = 0;
  std::uint64_t has_mime_type : 1 = 0;
  std::uint64_t name_size : 8 = 0;
  std::uint64_t type : 8 = 0;
  std::uint32_t file_id_size = 0;
  std::uint32_t parent = kTop;
};
static_assert(sizeof(EntryRecord) == 24);

// An entry's fields as they arrive; the texts belong to the caller.
struct EntryFields {
  std::string_view file_id;
  std::string_view parent_id;
  std::string_view name;
  pb::FileEntryType type{};
  std::uint64_t size_bytes = 0;
  std::string_view mime_type;
};

class EntryTable {
 public:
  EntryTable() = default;
  EntryTable(EntryTable&& o) noexcept
      : records_(std::move(o.records_)),
        size_(std::exchange(o.size_, 0)),
        text_(std::move(o.text_)),
        text_size_(std::exchange(o.text_size_, 0)),
        ids_(std::move(o.ids_)) {}
  EntryTable& operator=(EntryTable&& o) noexcept {
    records_ = std::move(o.records_);
    size_ = std::exchange(o.size_, 0);
    text_ = std::move(o.text_);
    text_size_ = std::exchange(o.text_size_, 0);
    ids_ = std::move(o.ids_);
    return *this;
  }

  std::size_t size() const { return size_; }
  std::span<const EntryRecord> records() const { return {record_data(), size_}; }

  std::string_view file_id(const EntryRecord& r) const { return {text() + r.text, r.file_id_size}; }
  std::string_view name(const EntryRecord& r) const { return {text() + r.text + r.file_id_size, r.name_size}; }
  std::string_view mime_type(const EntryRecord& r) const {
    if (!r.has_mime_type) return {};
    const char* at = text() + r.text + r.file_id_size + r.name_size;
    std::uint32_t size;
    std::memcpy(&size, at, sizeof size);
    return {at + sizeof size, size};
  }
  std::string_view parent_id(const EntryRecord& r) const {
    return r.parent == EntryRecord::kTop ? std::string_view() : file_id(record_data()[r.parent]);
  }

  // The position of the entry with exactly this id.
  std::optional<std::size_t> find(std::string_view file_id) const;
  // The same, for an id already hashed with id_hash().
  [[gnu::always_inline]] std::optional<std::size_t> find(std::string_view file_id, std::size_t hash) const {
    std::size_t free = 0;
    return find(file_id, hash, free);
  }
  // The same; without a match, `free` is for append.
  [[gnu::always_inline]] std::optional<std::size_t> find(std::string_view file_id, std::size_t hash,
                                                         std::size_t& free) const {
    return ids_.find(hash, [&](std::size_t p) { return this->file_id(record_data()[p]) == file_id; }, free);
  }
  // The hash of the id of the entry at `position`.
  std::size_t id_hash_at(std::size_t position) const { return id_hash(file_id(record_data()[position])); }
  // A hash of a short text (an id or a name) whose every bit is mixed: both
  // halves serve the indexes. Inline, as it is taken a few times an entry.
  // Both factors of each product are keyed per process: a peer that knew
  // the key of one could make it zero, and every id or name with those
  // bytes would collide.
  [[gnu::always_inline]] static std::size_t id_hash(std::string_view text) {
    const std::uint64_t key = kHashKey;
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t seed = kHashSeed;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    if (n > 16) {
      std::size_t left = n;
      for (; left > 16; left -= 16, p += 16) {
        seed = mix(load<std::uint64_t>(p) ^ key, load<std::uint64_t>(p + 8) ^ seed);
      }
      a = load<std::uint64_t>(p + left - 16);
      b = load<std::uint64_t>(p + left - 8);
    } else if (n >= 8) {
      // Two overlapping words cover 8 to 16 bytes.
      a = load<std::uint64_t>(p);
      b = load<std::uint64_t>(p + n - 8);
    } else if (n >= 4) {
      a = std::uint64_t{load<std::uint32_t>(p)} << 32 | load<std::uint32_t>(p + n - 4);
    } else if (n > 0) {
      a = std::uint64_t{static_cast<std::uint8_t>(p[0])} << 16 |
          std::uint64_t{static_cast<std::uint8_t>(p[n >> 1])} << 8 | static_cast<std::uint8_t>(p[n - 1]);
    }
    return static_cast<std::size_t>(mix(key ^ n, mix(a ^ key, b ^ seed)));
  }
  void prefetch(std::size_t id_hash) const { ids_.prefetch(id_hash); }

  void reserve(std::size_t entries);
  // Appends an entry whose id is not in the table yet, under its parent's
  // position (EntryRecord::kTop at the top); `id_hash` is id_hash(file_id),
  // and `free` is from the find of the id that found none, with no append
  // since. The id and media type are shorter than 4 GiB and the name than
  // 256 bytes. Inline: it is taken once an entry, and most of it is a few
  // stores.
  [[gnu::always_inline]] void append(const EntryFields& e, std::uint32_t parent, std::size_t id_hash,
                                     std::size_t free) {
    const std::size_t at = text_size_;
    const bool has_mime_type = !e.mime_type.empty();
    const std::size_t length =
        e.file_id.size() + e.name.size() + (has_mime_type ? sizeof(std::uint32_t) + e.mime_type.size() : 0);
    if (length > text_.size() - at || (size_ + 1) * sizeof(EntryRecord) > records_.size()) make_room(length);
    char* out = reinterpret_cast<char*>(text_.data()) + at;
    out = copy_text(e.file_id, out);
    out = copy_text(e.name, out);
    if (has_mime_type) {
      const auto size = static_cast<std::uint32_t>(e.mime_type.size());
      std::memcpy(out, &size, sizeof size);
      copy_text(e.mime_type, out + sizeof size);
    }
    text_size_ += length;

    ids_.insert_free(id_hash, size_, free, [this](std::size_t p) { return id_hash_at(p); });
    // Built whole, so that its bit fields are one word written once.
    record_data()[size_++] = EntryRecord{.size_bytes = e.size_bytes,
                                         .text = at,
                                         .has_mime_type = has_mime_type,
                                         .name_size = static_cast<std::uint8_t>(e.name.size()),
                                         .type = static_cast<std::uint8_t>(e.type),
                                         .file_id_size = static_cast<std::uint32_t>(e.file_id.size()),
                                         .parent = parent};
  }

 private:
  // Grows the text buffer for `length` more bytes and the records for one more.
  void make_room(std::size_t length);
  // Copies `text` to `out`, and returns its end. Ids and names are mostly a
  // few bytes: two overlapping words copy them without a call.
  static char* copy_text(std::string_view text, char* out) {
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
  static const std::uint64_t kHashSeed;
  static const std::uint64_t kHashKey;
  static std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  }
  template <typename T>
  static T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  EntryRecord* record_data() const { return reinterpret_cast<EntryRecord*>(records_.data()); }
  const char* text() const { return reinterpret_cast<const char*>(text_.data()); }

  PageBuffer records_;
  std::size_t size_ = 0;
  PageBuffer text_;
  std::size_t text_size_ = 0;
  PositionIndex ids_;  // by file_id
};

// One entry of a table, read through its accessors. Valid while the table
// it refers to is.
class ManifestEntry {
 public:
  ManifestEntry(const EntryTable& table, std::size_t position)
      : table_(&table), record_(&table.records()[position]) {}

  std::size_t position() const { return static_cast<std::size_t>(record_ - table_->records().data()); }
  std::string_view file_id() const { return table_->file_id(*record_); }
  // Empty at the top of the offer.
  std::string_view parent_id() const { return table_->parent_id(*record_); }
  std::string_view name() const { return table_->name(*record_); }
  pb::FileEntryType type() const { return static_cast<pb::FileEntryType>(record_->type); }
  bool is_directory() const { return type() == pb::FileEntryType::Directory; }
  bool is_file() const { return type() == pb::FileEntryType::File; }
  std::uint64_t size_bytes() const { return record_->size_bytes; }
  std::string_view mime_type() const { return table_->mime_type(*record_); }

  // A copy for messages that carry entries.
  pb::FileEntry to_proto() const;

  friend bool operator==(const ManifestEntry& a, const ManifestEntry& b) {
    return a.file_id() == b.file_id() && a.parent_id() == b.parent_id() && a.name() == b.name() &&
           a.type() == b.type() && a.size_bytes() == b.size_bytes() && a.mime_type() == b.mime_type();
  }

 private:
  const EntryTable* table_;
  const EntryRecord* record_;
};

// The entries of a table in manifest order, as a random-access range of
// ManifestEntry values. Valid while the table it refers to is; a table that
// still grows (a verifier's) invalidates it when it takes more entries.
class ManifestEntries {
 public:
  class iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ManifestEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = ManifestEntry;

    iterator() = default;
    iterator(const EntryTable* table, std::size_t at) : table_(table), at_(at) {}
    ManifestEntry operator*() const { return ManifestEntry(*table_, at_); }
    ManifestEntry operator[](difference_type n) const {
      return ManifestEntry(*table_, at_ + static_cast<std::size_t>(n));
    }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++at_;
      return old;
    }
    iterator& operator--() {
      --at_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      --at_;
      return old;
    }
    iterator& operator+=(difference_type n) {
      at_ += static_cast<std::size_t>(n);
      return *this;
    }
    iterator& operator-=(difference_type n) {
      at_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend iterator operator+(iterator i, difference_type n) { return i += n; }
    friend iterator operator+(difference_type n, iterator i) { return i += n; }
    friend iterator operator-(iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.at_ <=> b.at_; }

   private:
    const EntryTable* table_ = nullptr;
    std::size_t at_ = 0;
  };
  using const_iterator = iterator;
  using value_type = ManifestEntry;

  explicit ManifestEntries(const EntryTable& table) : table_(&table) {}

  std::size_t size() const { return table_->size(); }
  bool empty() const { return size() == 0; }
  ManifestEntry operator[](std::size_t i) const { return ManifestEntry(*table_, i); }
  iterator begin() const { return iterator(table_, 0); }
  iterator end() const { return iterator(table_, size()); }
  // The records themselves; their texts are read through table().
  std::span<const EntryRecord> records() const { return table_->records(); }
  const EntryTable& table() const { return *table_; }

  friend bool operator==(const ManifestEntries& a, const ManifestEntries& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  const EntryTable* table_;
};

}  // namespace virtualdesktop::filetransfer
