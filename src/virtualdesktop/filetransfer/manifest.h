#pragma once

// The manifest of a file offer: its entries, each sent as the varint of its
// encoded length followed by the encoded FileEntry, with the SHA-256 of all
// records as its digest. Both sides of a session produce and accept exactly
// these bytes.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/entry_table.h"
#include "virtualdesktop/filetransfer/position_index.h"
#include "virtualdesktop/filetransfer/record_decoder.h"
#include "virtualdesktop/filetransfer/sha256_stream.h"
#include "virtualdesktop/filetransfer/sibling_names.h"
#include "virtualdesktop/filetransfer/transfer_error.h"

namespace virtualdesktop::filetransfer {

namespace pb = ::marquen::norla::filetransfer::v1;

// Limits of the entries a verifier takes: their number, and the bytes they
// hold in memory (see ManifestVerifier::held_bytes). Manifests made here take
// any; a manifest a peer announces has both bounded.
inline constexpr std::uint64_t kNoEntryLimit = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::uint64_t kNoHeldBytesLimit = std::numeric_limits<std::uint64_t>::max();
// Chunks of a manifest on a content channel.
inline constexpr std::size_t kManifestChunkBytes = 262144;
// The largest record a received manifest may declare. A FileEntry holds a
// name of at most 255 bytes and a few ids; anything near this size is not a
// manifest, and the bytes of an incomplete record are buffered until it is
// complete.
inline constexpr std::uint64_t kMaxManifestRecordBytes = 262144;

namespace detail {
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

// A verified manifest: the offer and the entry table, both shared and never
// changed. Copies share both parts.
class FileManifest {
 public:
  // Checks the offer and every entry as a received manifest is checked; no
  // digest is computed.
  static base::Result<FileManifest, TransferError> build(pb::FileTransferOffer offer,
                                                         const std::vector<pb::FileEntry>& entries,
                                                         std::uint64_t max_entries);

  const pb::FileTransferOffer& offer() const { return *offer_; }
  // In manifest order: every directory before what it holds. Valid while
  // this manifest or a copy of it is.
  ManifestEntries entries() const { return ManifestEntries(*table_); }
  // The entry with exactly this id.
  std::optional<ManifestEntry> entry(std::string_view file_id) const;

 private:
  friend class ManifestVerifier;
  friend base::Result<FileManifest, TransferError> bind_offer_identity(const FileManifest&, std::string);

  FileManifest(std::shared_ptr<const pb::FileTransferOffer> offer, std::shared_ptr<const EntryTable> table)
      : offer_(std::move(offer)), table_(std::move(table)) {}

  std::shared_ptr<const pb::FileTransferOffer> offer_;
  std::shared_ptr<const EntryTable> table_;
};

// Receives one manifest as arbitrary chunks: records are decoded and checked
// as soon as they are complete, and the digest is computed on the way. Large
// chunks are read in place and only an incomplete record at their end is
// kept; small ones are gathered so that a record split over many of them is
// neither read again nor hashed a few bytes at a time. After a failure the
// verifier is dropped.
class ManifestVerifier {
 public:
  // {8, FILE_OFFER_LIMIT} for an offer of more than `max_entries`, and for
  // the entry that would hold more than `max_held_bytes`. With a pool, the
  // digest is computed beside the checks (see Sha256Lane).
  static base::Result<ManifestVerifier, TransferError> create(pb::FileTransferOffer offer,
                                                              std::uint64_t max_entries,
                                                              std::uint64_t max_held_bytes = kNoHeldBytesLimit,
                                                              base::BlockingPool* pool = nullptr);

  // The entries these bytes complete are accepted before it returns.
  base::Result<void, TransferError> push(std::span<const std::uint8_t> bytes) { return push_shared(bytes, nullptr); }
  // The same; the digest computed beside keeps a share of a large push
  // rather than a copy.
  base::Result<void, TransferError> push(const base::Bytes& bytes) { return push_shared(bytes.span(), &bytes); }
  // `digest` is the received sha256 of the manifest.
  base::Result<FileManifest, TransferError> finish(std::span<const std::uint8_t> digest) &&;

  // The checks of one entry, in manifest order.
  base::Result<void, TransferError> accept_entry(const pb::FileEntry& entry);
  // The closing check of the count and total.
  base::Result<FileManifest, TransferError> close() &&;

  std::uint64_t accepted_entries() const { return table_.size(); }
  // The entries accepted so far, in manifest order; valid until the next
  // push or accept_entry.
  ManifestEntries accepted() const { return ManifestEntries(table_); }
  // What the accepted entries hold in memory, as the limit counts it: each
  // entry's record, its texts and its index slots, twice over for the slack
  // of a growing table.
  std::uint64_t held_bytes() const { return held_; }
  const pb::FileTransferOffer& offer() const { return offer_; }

 private:
  ManifestVerifier(pb::FileTransferOffer offer, base::BlockingPool* pool) : offer_(std::move(offer)), sha_(pool) {}
  // `shared`, if given, holds `bytes`.
  [[gnu::always_inline]] base::Result<void, TransferError> push_shared(std::span<const std::uint8_t> bytes,
                                                                        const base::Bytes* shared) {
    // Bytes that cannot take the record begun in the buffer further are
    // only kept: a compare and a store when they come a byte at a time.
    if (bytes.size() < static_cast<std::size_t>(stop_ - end_)) {
      // end_ moves first: the byte stored may alias it, and is not read again.
      std::uint8_t* const out = end_;
      end_ = out + bytes.size();
      if (bytes.size() == 1) {
        *out = bytes[0];
      } else {
        std::copy(bytes.begin(), bytes.end(), out);
      }
      return {};
    }
    if (!push_more(bytes, shared)) return failed();
    return {};
  }
  bool push_more(std::span<const std::uint8_t> bytes, const base::Bytes* shared);
  // The steps below give false on a failure and keep it in failure_, so
  // that the hot path carries a bool; the verifier is dropped after one.
  bool fail(TransferError error);
  base::Result<void, TransferError> failed();
  // Takes complete records from the front of `in`; what is left of `in`
  // is an incomplete record or nothing. Bytes up to `readable_end` (at
  // least the end of `in`) may be read.
  bool consume_records(std::span<const std::uint8_t>& in, const std::uint8_t* readable_end);
  // Reads the record begun in the buffer as far as its bytes go: takes it
  // once it is complete (and any complete records after it), and sets
  // `stop_` where it can be read further, at `end_` once the buffer holds
  // no incomplete record.
  bool advance();
  // The steps of advance that do more than compare: the record's length,
  // and taking complete records.
  // Out of line, so that the stages between them stay a few instructions.
  [[gnu::noinline]] bool begin_record();
  [[gnu::noinline]] bool complete_records();
  // Starts loading the index slot of the incomplete record's id.
  [[gnu::noinline]] void prefetch_id() const;
  // Bytes pushed while the buffer holds no incomplete record.
  [[gnu::noinline]] bool push_new(std::span<const std::uint8_t> bytes, const base::Bytes* shared);
  // Makes room in the buffer for `bytes` of the incomplete record.
  void make_room(std::size_t bytes);
  // Hashes the complete records in the buffer and moves what follows them
  // to its front.
  void flush();
  // An entry with the hashes of its id and of its name.
  struct Hashed {
    RecordFields record;
    std::size_t id_hash = 0;
    std::size_t name_hash = 0;
  };
  static void hash(Hashed& entry) {
    entry.id_hash = EntryTable::id_hash(entry.record.fields.file_id);
    entry.name_hash = EntryTable::id_hash(entry.record.fields.name);
  }
  // Decodes and takes one complete record.
  bool take_record(std::span<const std::uint8_t> record, std::size_t length_bytes);
  // Takes the record `body` (the entry after its length) either way below.
  // `id_hash` is that of the id at its front, if front_id_hash found one;
  // bytes up to `readable_end` may be read.
  [[gnu::always_inline]] bool take_body(const std::uint8_t* body, std::size_t size, std::size_t id_hash,
                                        const std::uint8_t* readable_end) {
    return accept_written(body, size, id_hash, readable_end) || take_any(body, size);
  }
  // A record laid out as FileEntry writes it, with ASCII texts shorter
  // than 128 bytes, a size of at most eight bytes and 8 readable bytes after
  // it, checked and taken straight from its bytes. False, with nothing
  // taken and no failure kept, for any other record and for one that fails
  // a check: take_any then gives the verdict.
  bool accept_written(const std::uint8_t* body, std::size_t size, std::size_t id_hash,
                      const std::uint8_t* readable_end);
  // Any record, decoded and checked field by field.
  bool take_any(const std::uint8_t* body, std::size_t size);
  bool accept(const Hashed& entry);
  // The checks of an entry and, if it passes, taking it. With `kInPlace`
  // the fields are accept_written's: a file or a directory with an id, a
  // valid name and texts shorter than 128 bytes, whose checks are not made
  // again; and a failure only gives false.
  template <bool kInPlace>
  bool accept_fields(const RecordFields& record, std::size_t id_hash, std::size_t name_hash);

  pb::FileTransferOffer offer_;
  std::uint64_t max_held_ = kNoHeldBytesLimit;
  std::uint64_t held_ = 0;
  EntryTable table_;
  SiblingNames names_;
  std::uint64_t total_ = 0;
  // Siblings come together: the parent of the previous entry is looked up once.
  std::uint32_t last_parent_ = EntryRecord::kTop;
  bool last_parent_valid_ = false;
  Sha256Lane sha_;
  std::optional<TransferError> failure_;
  // Bytes not hashed yet: complete records, then at most one incomplete
  // record from `record_`, which lacks at least the bytes up to `stop_`,
  // and for which there is room. The record is read once it is complete;
  // before that, only its length and its id.
  std::vector<std::uint8_t> buffer_;
  std::uint8_t* record_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::uint8_t* stop_ = nullptr;
  // How far the incomplete record is read. Records that arrive in small
  // pushes stop once their id is there, to start loading the index slot
  // its lookup will read while the rest of the record arrives; that is,
  // after the id's key and length, then after the id.
  enum class Stage : std::uint8_t { length, header, id, body };
  Stage stage_ = Stage::length;
  // Offsets in the record, once its length is complete: its end, the end
  // of its length, of the id's key and length, and of the id.
  std::size_t record_size_ = 0;
  std::size_t length_bytes_ = 0;
  std::size_t header_end_ = 0;
  std::size_t id_end_ = 0;
  // Records found ahead of their checks, with the hashes of their ids (see
  // consume_records).
  struct Ahead {
    const std::uint8_t* body = nullptr;
    std::size_t body_size = 0;
    std::size_t record_size = 0;
    std::size_t id_hash = 0;
  };
  static constexpr std::size_t kBatchEntries = 16;
  std::array<Ahead, kBatchEntries> batch_;
};

// The same entries under another transfer id; the entry table is shared.
base::Result<FileManifest, TransferError> bind_offer_identity(const FileManifest& manifest,
                                                              std::string transfer_id);

using FileIdSet = std::unordered_set<std::string, detail::StringHash, std::equal_to<>>;

// The ids a choice covers: the chosen ids and everything below a chosen
// directory.
base::Result<FileIdSet, TransferError> check_file_choice(const FileManifest& manifest,
                                                         std::span<const std::string> chosen_ids);

// Appends one record: the varint of the entry's encoded length, then the entry.
void encode_manifest_entry(const pb::FileEntry& entry, base::BytesMut& buffer);
// The same bytes for an entry of a table.
void encode_manifest_entry(const ManifestEntry& entry, base::BytesMut& buffer);

// One pass over a manifest's bytes in chunks of kManifestChunkBytes (the
// last holds the rest), encoding one entry at a time.
class ManifestChunks {
 public:
  explicit ManifestChunks(FileManifest manifest) : manifest_(std::move(manifest)) {}
  // Nothing once every entry has been given.
  std::optional<base::Bytes> next();

 private:
  FileManifest manifest_;
  std::size_t next_entry_ = 0;
  base::BytesMut record_;
  std::size_t record_pos_ = 0;
};

}  // namespace virtualdesktop::filetransfer
