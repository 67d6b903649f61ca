#include "virtualdesktop/filetransfer/manifest.h"

#include <algorithm>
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
constexpr std::size_t kMaxVarintBytes = 10;

enum class LengthRead { complete, incomplete, malformed };

// The record length at the front of `in`: its value and how many bytes it used.
LengthRead read_length(std::span<const std::uint8_t> in, std::uint64_t& value, std::size_t& used) {
  value = 0;
  const std::size_t n = std::min(in.size(), kMaxVarintBytes);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      if (i == kMaxVarintBytes - 1 && b > 1) return LengthRead::malformed;
      used = i + 1;
      return LengthRead::complete;
    }
  }
  return in.size() < kMaxVarintBytes ? LengthRead::incomplete : LengthRead::malformed;
}

// Checks a complete length; on success `record` is L + P.
base::Result<void, TransferError> check_length(std::uint64_t length, std::size_t used, std::uint64_t& record) {
  if (length > std::numeric_limits<std::uint64_t>::max() - used || length > kMaxManifestRecordBytes) {
    return base::make_unexpected(mismatch(kLengthOverflows));
  }
  record = length + used;
  return {};
}

}  // namespace

namespace detail {
std::optional<std::size_t> find_file_id(const std::vector<pb::FileEntry>& entries, const PositionIndex& index,
                                        std::string_view file_id) {
  if (index.empty()) return std::nullopt;
  return index.find(StringHash{}(file_id), [&](std::size_t p) { return entries[p].file_id == file_id; });
}
}  // namespace detail

const pb::FileEntry* FileManifest::entry(std::string_view file_id) const {
  auto at = detail::find_file_id(table_->entries, table_->index, file_id);
  return at ? &table_->entries[*at] : nullptr;
}

base::Result<FileManifest, TransferError> FileManifest::build(pb::FileTransferOffer offer,
                                                              std::vector<pb::FileEntry> entries,
                                                              std::uint64_t max_entries) {
  auto verifier = ManifestVerifier::create(std::move(offer), max_entries);
  if (!verifier) return base::make_unexpected(std::move(verifier.error()));
  for (auto& entry : entries) {
    auto accepted = verifier->accept_entry(std::move(entry));
    if (!accepted) return base::make_unexpected(std::move(accepted.error()));
  }
  return std::move(*verifier).close();
}

base::Result<ManifestVerifier, TransferError> ManifestVerifier::create(pb::FileTransferOffer offer,
                                                                       std::uint64_t max_entries,
                                                                       std::uint64_t max_held_bytes) {
  if (offer.transfer_id.empty() || offer.entry_count == 0) {
    return base::make_unexpected(invalid(kNoIdentityOrEntries));
  }
  if (offer.entry_count > max_entries || offer.entry_count > PositionIndex::kMaxPositions) {
    return base::make_unexpected(
        transfer_error(RpcCode::ResourceExhausted, kOfferLimit, "the offer exceeds its entry policy"));
  }
  ManifestVerifier verifier(std::move(offer));
  verifier.max_held_ = max_held_bytes;
  // The declared count is the peer's word: the table and its indexes are
  // reserved only for as many entries as the held-bytes limit could let in
  // (growing them moved or placed every entry again). The table is only
  // allocated, not touched; the indexes, 16 bytes a slot pair, a small part
  // of what those entries hold.
  const std::uint64_t affordable = max_held_bytes / (2 * sizeof(pb::FileEntry));
  const auto expected =
      static_cast<std::size_t>(std::min({verifier.offer_.entry_count, affordable, kReservedEntriesLimit}));
  verifier.index_.reserve(expected);
  verifier.names_.reserve(expected);
  verifier.entries_.reserve(expected);
  return verifier;
}

base::Result<void, TransferError> ManifestVerifier::accept_entry(pb::FileEntry entry) {
  using norla::proto::filetransfer::kEntryInvalidText;
  using norla::proto::filetransfer::kEntryTypeInvalidText;
  if (entries_.size() >= offer_.entry_count) {
    return base::make_unexpected(mismatch("the manifest has more entries than declared"));
  }
  // The type travels as a 32-bit varint: a negative value is as unknown as 4.
  const auto type = static_cast<std::uint32_t>(entry.type);
  if (type >= 4) return base::make_unexpected(invalid(kEntryTypeInvalidText));

  // Every check of this step gives the same answer, so their order is free:
  // the cheap ones first, then the lookups.
  const auto refuse = [] { return base::make_unexpected(invalid(kEntryInvalidText)); };
  const bool directory = entry.type == pb::FileEntryType::Directory;
  if (!directory && entry.type != pb::FileEntryType::File) return refuse();
  if (directory && entry.size_bytes != 0) return refuse();
  if (entry.file_id.empty() || !norla::proto::filetransfer::entry_name_valid(entry.name)) return refuse();
  const std::size_t id_hash = detail::StringHash{}(entry.file_id);
  if (index_.find(id_hash, [&](std::size_t p) { return entries_[p].file_id == entry.file_id; })) return refuse();
  if (!last_parent_valid_ || entry.parent_id != last_parent_id_) {
    if (!entry.parent_id.empty()) {
      auto parent = detail::find_file_id(entries_, index_, entry.parent_id);
      if (!parent || entries_[*parent].type != pb::FileEntryType::Directory) return refuse();
    }
    last_parent_id_ = entry.parent_id;
    last_parent_hash_ = detail::StringHash{}(entry.parent_id) * 0x9e3779b97f4a7c15ull;
    last_parent_valid_ = true;
  }
  const std::size_t name_hash = detail::StringHash{}(entry.name) ^ last_parent_hash_;
  if (names_.find(name_hash, [&](std::size_t p) {
        return entries_[p].name == entry.name && entries_[p].parent_id == entry.parent_id;
      })) {
    return refuse();
  }

  // Counted before the entry is kept: nothing is held past the limit.
  const std::uint64_t footprint =
      2 * (sizeof(pb::FileEntry) + 4 * sizeof(std::size_t)) + entry.file_id.size() + entry.parent_id.size() +
      entry.name.size() + entry.mime_type.size();
  if (footprint > max_held_ - held_) {
    return base::make_unexpected(
        transfer_error(RpcCode::ResourceExhausted, kOfferLimit, "the offer exceeds its entry policy"));
  }
  if (entry.size_bytes > std::numeric_limits<std::uint64_t>::max() - total_) {
    return base::make_unexpected(invalid("the file sizes overflow"));
  }
  total_ += entry.size_bytes;
  if (total_ > offer_.total_size_bytes) {
    return base::make_unexpected(mismatch("the manifest exceeds the declared total size"));
  }
  index_.insert(id_hash, entries_.size());
  names_.insert(name_hash, entries_.size());
  entries_.push_back(std::move(entry));
  held_ += footprint;
  return {};
}

base::Result<FileManifest, TransferError> ManifestVerifier::close() && {
  if (entries_.size() != offer_.entry_count || total_ != offer_.total_size_bytes) {
    return base::make_unexpected(mismatch("the manifest count or total size differs from the offer"));
  }
  auto table = std::make_shared<FileManifest::EntryTable>();
  table->entries = std::move(entries_);
  table->index = std::move(index_);
  return FileManifest(std::make_shared<const pb::FileTransferOffer>(std::move(offer_)), std::move(table));
}

base::Result<void, TransferError> ManifestVerifier::decode_and_accept(std::span<const std::uint8_t> record) {
  auto entry = pb::FileEntry::decode(record);
  if (!entry) return base::make_unexpected(mismatch("a manifest entry does not decode"));
  return accept_entry(std::move(*entry));
}

base::Result<void, TransferError> ManifestVerifier::complete_buffered(std::span<const std::uint8_t>& in) {
  // The length first, one byte at a time: it has at most ten.
  std::uint64_t length = 0;
  std::size_t used = 0;
  for (;;) {
    const LengthRead read = read_length(pending_, length, used);
    if (read == LengthRead::complete) break;
    if (read == LengthRead::malformed) return base::make_unexpected(mismatch(kLengthMalformed));
    if (in.empty()) return {};
    pending_.push_back(in.front());
    in = in.subspan(1);
  }
  std::uint64_t record = 0;
  if (auto ok = check_length(length, used, record); !ok) return ok;
  const std::size_t missing = static_cast<std::size_t>(record) - pending_.size();
  const std::size_t take = std::min(missing, in.size());
  pending_.insert(pending_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
  in = in.subspan(take);
  if (take < missing) return {};
  auto accepted = decode_and_accept(std::span(pending_).subspan(used));
  pending_.clear();
  return accepted;
}

base::Result<void, TransferError> ManifestVerifier::consume_records(std::span<const std::uint8_t>& in) {
  while (!in.empty()) {
    if (entries_.size() == offer_.entry_count) {
      return base::make_unexpected(mismatch("the manifest has bytes after its last entry"));
    }
    std::uint64_t length = 0;
    std::size_t used = 0;
    const LengthRead read = read_length(in, length, used);
    if (read == LengthRead::malformed) return base::make_unexpected(mismatch(kLengthMalformed));
    if (read == LengthRead::incomplete) return {};
    std::uint64_t record = 0;
    if (auto ok = check_length(length, used, record); !ok) return ok;
    if (in.size() < record) return {};
    if (auto ok = decode_and_accept(in.subspan(used, static_cast<std::size_t>(length))); !ok) return ok;
    in = in.subspan(static_cast<std::size_t>(record));
  }
  return {};
}

base::Result<void, TransferError> ManifestVerifier::push(std::span<const std::uint8_t> bytes) {
  sha_.update(bytes);
  if (!pending_.empty()) {
    if (auto ok = complete_buffered(bytes); !ok) return ok;
    if (!pending_.empty()) return {};
  }
  if (auto ok = consume_records(bytes); !ok) return ok;
  // Complete records were taken in place; only the incomplete rest is kept.
  pending_.assign(bytes.begin(), bytes.end());
  return {};
}

base::Result<FileManifest, TransferError> ManifestVerifier::finish(std::span<const std::uint8_t> digest) && {
  if (!pending_.empty()) return base::make_unexpected(mismatch("the manifest ended inside an entry"));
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
    if (manifest.entry(id) == nullptr) {
      return base::make_unexpected(
          transfer_error(RpcCode::NotFound, kNotOffered, "a chosen file is not in the offer"));
    }
    chosen.insert(id);
  }
  // Parents precede their children, so one pass reaches every depth.
  for (const auto& entry : manifest.entries()) {
    if (chosen.contains(entry.parent_id)) chosen.insert(entry.file_id);
  }
  return chosen;
}

void encode_manifest_entry(const pb::FileEntry& entry, base::BytesMut& buffer) {
  norla::proto::filetransfer::append_manifest_entry(buffer, entry);
}

std::optional<base::Bytes> ManifestChunks::next() {
  const auto& entries = manifest_.entries();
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
