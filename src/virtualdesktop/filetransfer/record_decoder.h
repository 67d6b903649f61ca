#pragma once

// Decoding one manifest record (an encoded FileEntry) with its texts left in
// the record. Records are read as FileEntry::decode reads them; those laid
// out as FileEntry writes them take a shorter road that gives the same
// fields, and every other layout takes the general one.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "norla/proto/filetransfer/manifest_entry.h"
#include "norla/proto/utf8.h"
#include "virtualdesktop/filetransfer/entry_table.h"

namespace virtualdesktop::filetransfer {

// A decoded record, and whether its name passes entry_name_valid.
struct RecordFields {
  EntryFields fields;
  bool name_valid = false;
};

// Reads a record as FileEntry::decode does (the same fields, wire types,
// UTF-8 checks and skipped unknown fields; a later occurrence wins). False
// where that fails.
bool decode_any_record(std::span<const std::uint8_t> record, RecordFields& out);

namespace record_detail {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Nonzero where some byte of `w` is zero.
inline std::uint64_t zero_byte(std::uint64_t w) { return (w - kOnes) & ~w & kHigh; }

// Whether `bad` holds for a word of the `n` bytes at `p`: overlapping words
// cover them without a byte loop, and below 4 bytes the word is filled with
// 'a', which passes every check made here.
template <typename Bad>
bool any_word(const std::uint8_t* p, std::size_t n, Bad bad) {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (bad(load64(p + i))) return true;
    }
    return bad(load64(p + n - 8));
  }
  if (n >= 4) return bad(std::uint64_t{load32(p)} << 32 | load32(p + n - 4));
  if (n == 0) return false;
  return bad(0x6161616161000000ull | std::uint64_t{p[0]} | std::uint64_t{p[n / 2]} << 8 |
             std::uint64_t{p[n - 1]} << 16);
}
inline bool not_ascii(std::uint64_t w) { return (w & kHigh) != 0; }
// Whether any of the `n` bytes at `p` is not ASCII: the words are OR'ed
// first and tested once.
inline bool any_not_ascii(const std::uint8_t* p, std::size_t n) {
  if (n < 8) return any_word(p, n, not_ascii);
  std::uint64_t all = load64(p + n - 8);
  for (std::size_t i = 0; i + 8 < n; i += 8) all |= load64(p + i);
  return not_ascii(all);
}
// Not ASCII, or holding a NUL or a '/'.
inline bool not_plain_name(std::uint64_t w) {
  return ((w & kHigh) | zero_byte(w) | zero_byte(w ^ (kOnes * '/'))) != 0;
}

// A text field with this key at `p`, if one is there, with a length of one
// or two bytes (a name reaches 255). A key without a length is left for the
// caller, which then finds bytes it did not read.
inline bool text_field(const std::uint8_t*& p, const std::uint8_t* end, std::uint8_t key, std::string_view& out) {
  if (end - p < 2 || p[0] != key) return true;
  std::size_t n = p[1];
  const std::uint8_t* at = p + 2;
  if (n >= 0x80) {
    if (end - p < 3 || p[2] >= 0x80) return false;
    n = (n & 0x7f) | std::size_t{p[2]} << 7;
    at = p + 3;
  }
  if (static_cast<std::size_t>(end - at) < n) return false;
  out = std::string_view(reinterpret_cast<const char*>(at), n);
  p = at + n;
  return true;
}

inline bool valid_text(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  return !any_not_ascii(p, s.size()) || norla::proto::is_valid_utf8({p, s.size()});
}

}  // namespace record_detail

// The same fields as decode_any_record for a record whose fields come in
// number order, each at most once, with texts shorter than 16 KiB, a type
// below 128 and a size of at most nine bytes, as FileEntry writes them.
// False for any other record, without saying whether it decodes.
[[gnu::always_inline]] inline bool decode_written_record(std::span<const std::uint8_t> record, RecordFields& out) {
  using namespace record_detail;
  const std::uint8_t* const begin = record.data();
  const std::uint8_t* const end = begin + record.size();
  const std::uint8_t* p = begin;
  EntryFields& f = out.fields;
  f = EntryFields{};
  if (!text_field(p, end, 0x0a, f.file_id) || !text_field(p, end, 0x12, f.parent_id) ||
      !text_field(p, end, 0x1a, f.name)) {
    return false;
  }
  const std::uint8_t* const texts_end = p;
  if (end - p >= 2 && p[0] == 0x20 && p[1] < 0x80) {
    f.type = static_cast<pb::FileEntryType>(p[1]);
    p += 2;
  }
  if (end - p >= 2 && p[0] == 0x28) {
    ++p;
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      if (p == end || shift > 56) return false;
      const std::uint8_t b = *p++;
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) break;
    }
    f.size_bytes = v;
  }
  if (!text_field(p, end, 0x32, f.mime_type) || p != end) return false;

  // Up to the end of the name, keys and one-byte lengths are ASCII too: one
  // pass checks the id, the parent and the name when they are ASCII.
  if (any_not_ascii(begin, static_cast<std::size_t>(texts_end - begin)) &&
      (!valid_text(f.file_id) || !valid_text(f.parent_id) || !valid_text(f.name))) {
    return false;
  }
  if (!valid_text(f.mime_type)) return false;
  const auto* name = reinterpret_cast<const std::uint8_t*>(f.name.data());
  const std::size_t n = f.name.size();
  if (any_word(name, n, not_plain_name)) {
    out.name_valid = norla::proto::filetransfer::entry_name_valid(f.name);
  } else {
    // "." and ".." are the names of at most two bytes that start and end with a dot.
    out.name_valid = n != 0 && n <= norla::proto::filetransfer::kMaxEntryNameBytes &&
                     !(n <= 2 && name[0] == '.' && name[n - 1] == '.');
  }
  return true;
}

// Either road: false where FileEntry::decode fails.
inline bool decode_record(std::span<const std::uint8_t> record, RecordFields& out) {
  return decode_written_record(record, out) || decode_any_record(record, out);
}

}  // namespace virtualdesktop::filetransfer
