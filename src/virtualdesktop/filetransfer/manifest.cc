#include "virtualdesktop/filetransfer/manifest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "norla/proto/filetransfer/manifest_entry.h"
#include "norla/proto/wire.h"

namespace virtualdesktop::filetransfer {

namespace {

using rpc::RpcCode;

// The most entries a verifier allocates its table for before they arrive.
constexpr std::uint64_t kReservedEntriesLimit = 1 << 20;

TransferError invalid(std::string_view message) {
  return transfer_error(RpcCode::InvalidArgument, kManifestInvalid, message);
}
TransferError mismatch(std::string_view message) {
  return transfer_error(RpcCode::DataLoss, kManifestMismatch, message);
}

constexpr std::string_view kNoIdentityOrEntries = "the offer has no identity or entries";
constexpr std::string_view kLengthMalformed = "the manifest entry length is malformed";
constexpr std::string_view kLengthOverflows = "the manifest entry length overflows";
constexpr std::string_view kBytesAfterLastEntry = "the manifest has bytes after its last entry";
constexpr std::string_view kDoesNotDecode = "a manifest entry does not decode";
constexpr std::size_t kMaxVarintBytes = 10;

// Pushes of up to this many bytes are gathered, in a buffer of at least
// kGatherBytes, and hashed together.
constexpr std::size_t kGatheredPushBytes = 4096;
constexpr std::size_t kGatherBytes = 65536;
// The longest id or media type an entry table keeps.
constexpr std::size_t kMaxTextBytes = std::numeric_limits<std::uint32_t>::max();

enum class LengthRead { complete, incomplete, malformed, overflows };

// A record length longer than one byte, at the front of `in`: its value and
// how many bytes it used, checked, with `record` the whole record, L + P.
LengthRead read_long_length(std::span<const std::uint8_t> in, std::uint64_t& length, std::size_t& used,
                            std::uint64_t& record) {
  length = 0;
  const std::size_t n = std::min(in.size(), kMaxVarintBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    length |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (i == kMaxVarintBytes - 1 && b > 1) return LengthRead::malformed;
      used = i + 1;
      if (length > std::numeric_limits<std::uint64_t>::max() - used || length > kMaxManifestRecordBytes) {
        return LengthRead::overflows;
      }
      record = length + used;
      return LengthRead::complete;
    }
  }
  return in.size() < kMaxVarintBytes ? LengthRead::incomplete : LengthRead::malformed;
}

// The same for the record at the front of `in` (not empty). Records are
// shorter than 128 bytes more often than not: a one-byte length needs no
// further check.
[[gnu::always_inline]] inline LengthRead read_record_length(std::span<const std::uint8_t> in, std::uint64_t& length,
                                                            std::size_t& used, std::uint64_t& record) {
  length = in[0];
  used = 1;
  record = length + 1;
  if (length < 0x80) return LengthRead::complete;
  return read_long_length(in, length, used, record);
}

// The mismatch a length that is neither complete nor incomplete makes.
std::string_view length_failure(LengthRead read) {
  return read == LengthRead::malformed ? kLengthMalformed : kLengthOverflows;
}

// Equality of texts that are mostly a few bytes (ids), without a call.
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) {
  using record_detail::load32;
  using record_detail::load64;
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  const auto* x = reinterpret_cast<const std::uint8_t*>(a.data());
  const auto* y = reinterpret_cast<const std::uint8_t*>(b.data());
  if (n >= 8) return ((load64(x) ^ load64(y)) | (load64(x + n - 8) ^ load64(y + n - 8))) == 0;
  if (n >= 4) return ((load32(x) ^ load32(y)) | (load32(x + n - 4) ^ load32(y + n - 4))) == 0;
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}

// The hash of the id at the front of a record's body, as records are
// written: false where the body does not start with an id of a one-byte
// length.
[[gnu::always_inline]] inline bool front_id_hash(const std::uint8_t* body, std::size_t size, std::size_t& hash) {
  if (size < 2 || body[0] != 0x0a || body[1] >= 0x80 || 2u + body[1] > size) return false;
  hash = EntryTable::id_hash({reinterpret_cast<const char*>(body) + 2, body[1]});
  return true;
}

// The value of a varint of `bytes` (1 to 8) bytes, read as the word `w`:
// the 7-bit groups are packed in three steps instead of a loop over bytes.
[[gnu::always_inline]] inline std::uint64_t varint_value(std::uint64_t w, std::size_t bytes) {
  std::uint64_t x = w & 0x7f7f7f7f7f7f7f7full;
  if (bytes < 8) x &= (std::uint64_t{1} << (8 * bytes)) - 1;
  x = (x & 0x007f007f007f007full) | ((x & 0x7f007f007f007f00ull) >> 1);
  x = (x & 0x00003fff00003fffull) | ((x & 0x3fff00003fff0000ull) >> 2);
  return (x & 0x000000000fffffffull) | ((x & 0x0fffffff00000000ull) >> 4);
}

// Whether the `n` bytes at `p` (6 or more) are ASCII; up to 64 of them
// without a loop, in words that overlap at the end.
[[gnu::always_inline]] inline bool texts_ascii(const std::uint8_t* p, std::size_t n) {
  using record_detail::load64;
  if (n < 8 || n > 64) return !record_detail::any_not_ascii(p, n);
  const std::size_t last = n - 8;
  const auto word = [&](std::size_t at) { return load64(p + std::min(at, last)); };
  std::uint64_t all = load64(p) | word(8) | word(16) | load64(p + last);
  if (n > 32) all |= word(24) | word(32) | word(40) | word(48);
  return (all & record_detail::kHigh) == 0;
}

// Whether the `n` bytes at `p` (1 to 127, with 8 readable bytes after
// them) hold a NUL or a '/'.
[[gnu::always_inline]] inline bool has_nul_or_slash(const std::uint8_t* p, std::size_t n) {
  using record_detail::kOnes;
  using record_detail::load64;
  using record_detail::zero_byte;
  const auto bad = [](std::uint64_t w) { return (zero_byte(w) | zero_byte(w ^ (kOnes * '/'))) != 0; };
  // Bytes past the name read as 0xff, which is neither.
  if (n < 8) return bad(load64(p) | ~std::uint64_t{0} << (8 * n));
  if (n <= 16) return bad(load64(p)) || bad(load64(p + n - 8));
  return record_detail::any_word(p, n, bad);
}

}  // namespace

std::optional<ManifestEntry> FileManifest::entry(std::string_view file_id) const {
  auto at = table_->find(file_id);
  if (!at) return std::nullopt;
  return ManifestEntry(*table_, *at);
}

base::Result<FileManifest, TransferError> FileManifest::build(pb::FileTransferOffer offer,
                                                              const std::vector<pb::FileEntry>& entries,
                                                              std::uint64_t max_entries) {
  auto verifier = ManifestVerifier::create(std::move(offer), max_entries);
  if (!verifier) return base::make_unexpected(std::move(verifier.error()));
  for (const auto& entry : entries) {
    auto accepted = verifier->accept_entry(entry);
    if (!accepted) return base::make_unexpected(std::move(accepted.error()));
  }
  return std::move(*verifier).close();
}

base::Result<ManifestVerifier, TransferError> ManifestVerifier::create(pb::FileTransferOffer offer,
                                                                       std::uint64_t max_entries,
                                                                       std::uint64_t max_held_bytes,
                                                                       base::BlockingPool* pool) {
  if (offer.transfer_id.empty() || offer.entry_count == 0) {
    return base::make_unexpected(invalid(kNoIdentityOrEntries));
  }
  if (offer.entry_count > max_entries || offer.entry_count > PositionIndex::kMaxPositions) {
    return base::make_unexpected(
        transfer_error(RpcCode::ResourceExhausted, kOfferLimit, "the offer exceeds its entry policy"));
  }
  ManifestVerifier verifier(std::move(offer), pool);
  verifier.max_held_ = max_held_bytes;
  // The declared count is the peer's word: the table and its indexes are
  // reserved only for as many entries as the held-bytes limit could let in
  // (growing them moved or placed every entry again). The table is only
  // allocated, not touched; the two indexes (4-byte slots, at most three in
  // four used) take a small part of what those entries hold.
  const std::uint64_t affordable = max_held_bytes / (2 * sizeof(pb::FileEntry));
  const auto expected =
      static_cast<std::size_t>(std::min({verifier.offer_.entry_count, affordable, kReservedEntriesLimit}));
  verifier.table_.reserve(expected);
  verifier.names_.expect(expected);
  verifier.buffer_.resize(kGatherBytes);
  verifier.record_ = verifier.end_ = verifier.stop_ = verifier.buffer_.data();
  return verifier;
}

base::Result<void, TransferError> ManifestVerifier::accept_entry(const pb::FileEntry& entry) {
  Hashed hashed{.record = {.fields = {.file_id = entry.file_id,
                                      .parent_id = entry.parent_id,
                                      .name = entry.name,
                                      .type = entry.type,
                                      .size_bytes = entry.size_bytes,
                                      .mime_type = entry.mime_type},
                           .name_valid = norla::proto::filetransfer::entry_name_valid(entry.name)}};
  hash(hashed);
  if (!accept(hashed)) return failed();
  return {};
}

bool ManifestVerifier::fail(TransferError error) {
  failure_ = std::move(error);
  stop_ = end_;  // a push after a failure keeps nothing in passing
  return false;
}

base::Result<void, TransferError> ManifestVerifier::failed() { return base::make_unexpected(std::move(*failure_)); }

template <bool kInPlace>
[[gnu::always_inline]] inline bool ManifestVerifier::accept_fields(const RecordFields& record, std::size_t id_hash,
                                                                   std::size_t name_hash) {
  const EntryFields& entry = record.fields;
  using norla::proto::filetransfer::kEntryInvalidText;
  using norla::proto::filetransfer::kEntryTypeInvalidText;
  const auto failure = [&](TransferError error) {
    if constexpr (kInPlace) {
      return false;
    } else {
      return fail(std::move(error));
    }
  };
  if (table_.size() >= offer_.entry_count) return failure(mismatch("the manifest has more entries than declared"));
  const auto refuse = [&failure] { return failure(invalid(kEntryInvalidText)); };
  const bool directory = entry.type == pb::FileEntryType::Directory;
  if constexpr (!kInPlace) {
    // The type travels as a 32-bit varint: a negative value is as unknown as 4.
    const auto type = static_cast<std::uint32_t>(entry.type);
    if (type >= 4) return failure(invalid(kEntryTypeInvalidText));
    // Every check of this step gives the same answer, so their order is
    // free: the cheap ones first, then the lookups.
    if (!directory && entry.type != pb::FileEntryType::File) return refuse();
    if (entry.file_id.empty() || !record.name_valid) return refuse();
    // The table keeps these lengths in 32 bits; a received record is far shorter.
    if (entry.file_id.size() > kMaxTextBytes || entry.mime_type.size() > kMaxTextBytes) return refuse();
  }
  if (directory && entry.size_bytes != 0) return refuse();
  std::size_t free_slot = 0;
  if (table_.find(entry.file_id, id_hash, free_slot)) return refuse();
  const auto& records = table_.records();
  const bool same_parent = last_parent_valid_ && (last_parent_ == EntryRecord::kTop
                                                      ? entry.parent_id.empty()
                                                      : same_text(entry.parent_id, table_.file_id(records[last_parent_])));
  if (!same_parent) {
    std::uint32_t parent = EntryRecord::kTop;
    if (!entry.parent_id.empty()) {
      auto at = table_.find(entry.parent_id);
      if (!at || records[*at].type != static_cast<std::uint8_t>(pb::FileEntryType::Directory)) return refuse();
      parent = static_cast<std::uint32_t>(*at);
    }
    // Kept on a quiet failure too: it is what the entry's parent is, and
    // the checks that follow give the same answer when they run again.
    last_parent_ = parent;
    last_parent_valid_ = true;
  }
  if (!names_.is_new(table_, last_parent_, entry.name, name_hash)) return refuse();

  // Counted before the entry is kept: nothing is held past the limit.
  const std::uint64_t footprint =
      2 * (sizeof(pb::FileEntry) + 4 * sizeof(std::size_t)) + entry.file_id.size() + entry.parent_id.size() +
      entry.name.size() + entry.mime_type.size();
  if (footprint > max_held_ - held_) {
    return failure(transfer_error(RpcCode::ResourceExhausted, kOfferLimit, "the offer exceeds its entry policy"));
  }
  if (entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total_) {
    return failure(invalid("the file sizes overflow"));
  }
  if (total_ + entry.size_bytes > offer_.total_size_bytes) {
    return failure(mismatch("the manifest exceeds the declared total size"));
  }
  total_ += entry.size_bytes;
  table_.append(entry, last_parent_, id_hash, free_slot);
  names_.add(table_, name_hash);
  held_ += footprint;
  return true;
}

bool ManifestVerifier::accept(const Hashed& entry) {
  return accept_fields<false>(entry.record, entry.id_hash, entry.name_hash);
}

bool ManifestVerifier::accept_written(const std::uint8_t* body, std::size_t size, std::size_t id_hash,
                                      const std::uint8_t* readable_end) {
  using namespace record_detail;
  // Words are read across the fields, up to 8 bytes past the record.
  if (readable_end - body < static_cast<std::ptrdiff_t>(size + 8)) return false;
  // The id, as front_id_hash found it; an empty one is refused.
  if (body[0] != 0x0a || body[1] - 1u >= 0x7fu || 2u + body[1] > size) return false;
  RecordFields record;
  EntryFields& f = record.fields;
  f.file_id = {reinterpret_cast<const char*>(body) + 2, body[1]};
  std::size_t at = 2 + f.file_id.size();
  // Offsets stay within the record and the 8 bytes after it: every step
  // below moves by a one-byte length.
  const auto text = [&](std::string_view& out) {
    const std::size_t n = body[at + 1];
    out = {reinterpret_cast<const char*>(body) + at + 2, n};
    at += 2 + n;
    return n < 0x80 && at <= size;
  };
  if (at + 2 <= size && body[at] == 0x12 && !text(f.parent_id)) return false;
  if (at + 2 > size || body[at] != 0x1a || !text(f.name) || f.name.empty()) return false;
  const std::size_t texts_end = at;
  // Files and directories only: any other type is refused below.
  if (at + 2 > size || body[at] != 0x20 || body[at + 1] - 1u >= 2u) return false;
  f.type = static_cast<pb::FileEntryType>(body[at + 1]);
  at += 2;
  if (at < size && body[at] == 0x28) {
    ++at;
    const std::uint64_t w = load64(body + at);
    const std::uint64_t stops = ~w & kHigh;
    if (stops == 0) return false;
    const std::size_t bytes = static_cast<std::size_t>(std::countr_zero(stops)) / 8 + 1;
    at += bytes;
    if (at > size) return false;
    f.size_bytes = varint_value(w, bytes);
  }
  if (at < size) {
    if (at + 2 > size || body[at] != 0x32 || !text(f.mime_type) || at != size ||
        any_not_ascii(reinterpret_cast<const std::uint8_t*>(f.mime_type.data()), f.mime_type.size())) {
      return false;
    }
  }
  // Up to the end of the name, keys and lengths are ASCII too.
  if (!texts_ascii(body, texts_end)) return false;
  const auto* name = reinterpret_cast<const std::uint8_t*>(f.name.data());
  const std::size_t n = f.name.size();
  // "." and ".." are the names of at most two bytes that start and end with a dot.
  if (has_nul_or_slash(name, n) || (n <= 2 && name[0] == '.' && name[n - 1] == '.')) return false;
  record.name_valid = true;
  return accept_fields<true>(record, id_hash, EntryTable::id_hash(f.name));
}

bool ManifestVerifier::take_any(const std::uint8_t* body, std::size_t size) {
  Hashed entry;
  if (!decode_record({body, size}, entry.record)) return fail(mismatch(kDoesNotDecode));
  hash(entry);
  return accept(entry);
}

base::Result<FileManifest, TransferError> ManifestVerifier::close() && {
  if (table_.size() != offer_.entry_count || total_ != offer_.total_size_bytes) {
    return base::make_unexpected(mismatch("the manifest count or total size differs from the offer"));
  }
  return FileManifest(std::make_shared<const pb::FileTransferOffer>(std::move(offer_)),
                      std::make_shared<const EntryTable>(std::move(table_)));
}

bool ManifestVerifier::consume_records(std::span<const std::uint8_t>& in, const std::uint8_t* readable_end) {
  // Records are found up to kBatchEntries ahead of their checks, and the id
  // slot of each is fetched as its id is hashed, so that lookups wait for
  // memory together rather than one after another (names are checked in
  // tables that stay cached). One more is found as each is taken: the loads
  // stay in flight all along rather than in bursts, each one as far ahead of
  // its lookup. Records are decoded and checked in order, and what stopped
  // finding them counts only after the records before it.
  std::span<const std::uint8_t> rest = in;  // after the records found
  std::size_t first = 0;                    // batch_[first] is the oldest found
  std::size_t ahead = 0;
  std::string_view stop;  // every failure here is a mismatch
  bool finding = true;
  for (;;) {
    while (finding && ahead < kBatchEntries) {
      if (rest.empty()) {
        finding = false;
        break;
      }
      if (table_.size() + ahead == offer_.entry_count) {
        stop = kBytesAfterLastEntry;
        finding = false;
        break;
      }
      std::uint64_t length = 0;
      std::size_t used = 0;
      std::uint64_t record = 0;
      const LengthRead read = read_record_length(rest, length, used, record);
      if (read != LengthRead::complete || rest.size() < record) {
        if (read != LengthRead::complete && read != LengthRead::incomplete) stop = length_failure(read);
        finding = false;
        break;
      }
      Ahead& next = batch_[(first + ahead) % kBatchEntries];
      next.body = rest.data() + used;
      next.body_size = static_cast<std::size_t>(length);
      next.record_size = static_cast<std::size_t>(record);
      if (front_id_hash(next.body, next.body_size, next.id_hash)) table_.prefetch(next.id_hash);
      rest = rest.subspan(static_cast<std::size_t>(record));
      ++ahead;
    }
    if (ahead == 0) break;
    const Ahead& next = batch_[first];
    if (!take_body(next.body, next.body_size, next.id_hash, readable_end)) return false;
    in = in.subspan(next.record_size);
    first = (first + 1) % kBatchEntries;
    --ahead;
  }
  if (!stop.empty()) return fail(mismatch(stop));
  return true;
}

bool ManifestVerifier::take_record(std::span<const std::uint8_t> record, std::size_t length_bytes) {
  const std::uint8_t* const body = record.data() + length_bytes;
  const std::size_t size = record.size() - length_bytes;
  std::size_t id_hash = 0;
  front_id_hash(body, size, id_hash);
  return take_body(body, size, id_hash, buffer_.data() + buffer_.size());
}

void ManifestVerifier::flush() {
  std::uint8_t* const front = buffer_.data();
  sha_.update({front, static_cast<std::size_t>(record_ - front)});
  const auto kept = static_cast<std::size_t>(end_ - record_);
  if (record_ != front) std::memmove(front, record_, kept);
  record_ = front;
  end_ = front + kept;
  stop_ = end_;  // set again by whoever goes on reading the record
}

void ManifestVerifier::make_room(std::size_t bytes) {
  if (bytes <= static_cast<std::size_t>(buffer_.data() + buffer_.size() - record_)) return;
  flush();
  if (bytes > buffer_.size()) {
    const auto kept = static_cast<std::size_t>(end_ - record_);
    buffer_.resize(std::max(bytes, kGatherBytes));
    record_ = buffer_.data();
    end_ = stop_ = record_ + kept;
  }
}

bool ManifestVerifier::begin_record() {
  if (table_.size() == offer_.entry_count) return fail(mismatch(kBytesAfterLastEntry));
  std::uint64_t length = 0;
  std::size_t used = 0;
  std::uint64_t record = 0;
  const LengthRead read =
      read_record_length({record_, static_cast<std::size_t>(end_ - record_)}, length, used, record);
  if (read == LengthRead::incomplete) {
    make_room(kMaxVarintBytes);
    stop_ = end_ + 1;
    return true;
  }
  if (read != LengthRead::complete) return fail(mismatch(length_failure(read)));
  record_size_ = static_cast<std::size_t>(record);
  length_bytes_ = used;
  header_end_ = std::min(used + 2, record_size_);
  make_room(record_size_);
  stage_ = Stage::header;
  return true;
}

bool ManifestVerifier::complete_records() {
  stage_ = Stage::length;
  const auto have = static_cast<std::size_t>(end_ - record_);
  if (have == record_size_) {
    // As records arrive in small pushes: this one alone.
    if (!take_record({record_, have}, length_bytes_)) return false;
    record_ = end_;
    return true;
  }
  std::span<const std::uint8_t> in(record_, have);
  if (!consume_records(in, buffer_.data() + buffer_.size())) return false;
  record_ = end_ - in.size();
  return true;
}

void ManifestVerifier::prefetch_id() const {
  table_.prefetch(EntryTable::id_hash(
      std::string_view(reinterpret_cast<const char*>(record_) + header_end_, id_end_ - header_end_)));
}

bool ManifestVerifier::advance() {
  for (;;) {
    const auto have = static_cast<std::size_t>(end_ - record_);
    switch (stage_) {
      case Stage::length:
        if (have == 0) {
          stop_ = end_;
          return true;
        }
        if (!begin_record()) return false;
        if (stage_ == Stage::length) return true;  // the length is incomplete
        continue;
      case Stage::header:
        if (have < header_end_) {
          stop_ = record_ + header_end_;
          return true;
        }
        // Records as written start with the id, its length in one byte.
        stage_ = Stage::body;
        if (header_end_ == length_bytes_ + 2 && record_[length_bytes_] == 0x0a && record_[length_bytes_ + 1] < 0x80) {
          id_end_ = header_end_ + record_[length_bytes_ + 1];
          stage_ = Stage::id;
        }
        continue;
      case Stage::id: {
        const std::size_t end = std::min(id_end_, record_size_);
        if (have < end) {
          stop_ = record_ + end;
          return true;
        }
        if (have < record_size_ && id_end_ <= record_size_) prefetch_id();
        stage_ = Stage::body;
        [[fallthrough]];
      }
      case Stage::body:
        if (have < record_size_) {
          stop_ = record_ + record_size_;
          return true;
        }
        if (!complete_records()) return false;
        continue;
    }
  }
}

bool ManifestVerifier::push_more(std::span<const std::uint8_t> bytes, const base::Bytes* shared) {
  // First the record begun in the buffer, up to each point where it can be
  // read further.
  while (record_ < end_) {
    const std::size_t take = std::min(static_cast<std::size_t>(stop_ - end_), bytes.size());
    if (take == 1) {
      *end_ = bytes[0];
    } else {
      std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take), end_);
    }
    end_ += take;
    bytes = bytes.subspan(take);
    if (end_ < stop_) return true;
    if (!advance()) return false;
    if (bytes.empty()) return true;
  }
  return bytes.empty() || push_new(bytes, shared);
}

bool ManifestVerifier::push_new(std::span<const std::uint8_t> bytes, const base::Bytes* shared) {
  if (bytes.size() <= kGatheredPushBytes &&
      bytes.size() <= static_cast<std::size_t>(buffer_.data() + buffer_.size() - end_)) {
    std::copy(bytes.begin(), bytes.end(), end_);
    end_ += bytes.size();
    return advance();
  }
  // Complete records are read where they are; only the incomplete rest is kept.
  flush();
  std::span<const std::uint8_t> rest = bytes;
  if (!consume_records(rest, bytes.data() + bytes.size())) return false;
  const auto records = bytes.first(bytes.size() - rest.size());
  if (shared != nullptr) {
    sha_.update(shared->slice_ref(records));
  } else {
    sha_.update(records);
  }
  if (rest.empty()) return true;
  if (buffer_.size() < rest.size()) {
    buffer_.resize(std::max(rest.size(), kGatherBytes));
    record_ = end_ = stop_ = buffer_.data();
  }
  std::copy(rest.begin(), rest.end(), record_);
  end_ = record_ + rest.size();
  return advance();
}

base::Result<FileManifest, TransferError> ManifestVerifier::finish(std::span<const std::uint8_t> digest) && {
  if (record_ < end_) return base::make_unexpected(mismatch("the manifest ended inside an entry"));
  flush();
  const Sha256Digest own = sha_.finish();
  if (digest.size() != own.size() || std::memcmp(digest.data(), own.data(), own.size()) != 0) {
    return base::make_unexpected(mismatch("the manifest digest differs"));
  }
  return std::move(*this).close();
}

base::Result<FileManifest, TransferError> bind_offer_identity(const FileManifest& manifest,
                                                              std::string transfer_id) {
  if (transfer_id.empty()) return base::make_unexpected(invalid("the offer has no identity"));
  auto offer = std::make_shared<pb::FileTransferOffer>(manifest.offer());
  offer->transfer_id = std::move(transfer_id);
  return FileManifest(std::move(offer), manifest.table_);
}

base::Result<FileIdSet, TransferError> check_file_choice(const FileManifest& manifest,
                                                         std::span<const std::string> chosen_ids) {
  if (chosen_ids.empty()) {
    return base::make_unexpected(transfer_error(RpcCode::InvalidArgument, kSelectionEmpty, "no file was chosen"));
  }
  FileIdSet chosen;
  for (const auto& id : chosen_ids) {
    if (!manifest.entry(id)) {
      return base::make_unexpected(
          transfer_error(RpcCode::NotFound, kNotOffered, "a chosen file is not in the offer"));
    }
    chosen.insert(id);
  }
  // Parents precede their children, so one pass reaches every depth.
  for (const auto entry : manifest.entries()) {
    if (chosen.contains(entry.parent_id())) chosen.emplace(entry.file_id());
  }
  return chosen;
}

void encode_manifest_entry(const pb::FileEntry& entry, base::BytesMut& buffer) {
  norla::proto::filetransfer::append_manifest_entry(buffer, entry);
}

void encode_manifest_entry(const ManifestEntry& entry, base::BytesMut& buffer) {
  using norla::proto::varint_size;
  using norla::proto::write_varint;
  // Field by field as FileEntry writes them: in number order, defaults left out.
  const auto text_len = [](std::string_view v) { return v.empty() ? 0 : 1 + varint_size(v.size()) + v.size(); };
  const auto type = static_cast<std::uint64_t>(entry.type());
  const std::size_t len = text_len(entry.file_id()) + text_len(entry.parent_id()) + text_len(entry.name()) +
                          (type == 0 ? 0 : 1 + varint_size(type)) +
                          (entry.size_bytes() == 0 ? 0 : 1 + varint_size(entry.size_bytes())) +
                          text_len(entry.mime_type());
  std::uint8_t* p = buffer.extend(varint_size(len) + len);
  p = write_varint(p, len);
  const auto text = [&p](std::uint8_t key, std::string_view v) {
    if (v.empty()) return;
    *p++ = key;
    p = write_varint(p, v.size());
    p = std::copy(v.begin(), v.end(), p);
  };
  text(10, entry.file_id());
  text(18, entry.parent_id());
  text(26, entry.name());
  if (type != 0) {
    *p++ = 32;
    p = write_varint(p, type);
  }
  if (entry.size_bytes() != 0) {
    *p++ = 40;
    p = write_varint(p, entry.size_bytes());
  }
  text(50, entry.mime_type());
}

std::optional<base::Bytes> ManifestChunks::next() {
  const ManifestEntries entries = manifest_.entries();
  base::BytesMut chunk;
  while (chunk.size() < kManifestChunkBytes) {
    if (record_pos_ == record_.size()) {
      if (next_entry_ == entries.size()) break;
      record_.clear();
      record_pos_ = 0;
      encode_manifest_entry(entries[next_entry_++], record_);
    }
    const std::size_t take = std::min(record_.size() - record_pos_, kManifestChunkBytes - chunk.size());
    chunk.append(record_.span().subspan(record_pos_, take));
    record_pos_ += take;
  }
  if (chunk.empty()) return std::nullopt;
  return std::move(chunk).freeze();
}

}  // namespace virtualdesktop::filetransfer
