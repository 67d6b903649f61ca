// Received manifest chunks and control message parts: the first byte picks
// the chunk size and the entry count, the rest is the manifest; every
// accepted manifest then takes the input's control messages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "virtualdesktop/filetransfer/control_parts.h"
#include "norla/proto/filetransfer/manifest_entry.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/filetransfer/record_decoder.h"

namespace vf = virtualdesktop::filetransfer;

namespace {

bool same_fields(const vf::RecordFields& got, const vf::pb::FileEntry& want) {
  const vf::EntryFields& f = got.fields;
  return f.file_id == want.file_id && f.parent_id == want.parent_id && f.name == want.name && f.type == want.type &&
         f.size_bytes == want.size_bytes && f.mime_type == want.mime_type &&
         got.name_valid == norla::proto::filetransfer::entry_name_valid(want.name);
}

// Both roads of the record decoder read `body` as FileEntry::decode does,
// and so do they the same entry as FileEntry writes it, which takes the
// short road.
void check_decoders(std::span<const std::uint8_t> body) {
  const auto decoded = vf::pb::FileEntry::decode(body);
  vf::RecordFields any;
  if (vf::decode_any_record(body, any) != decoded.has_value()) __builtin_trap();
  if (decoded && !same_fields(any, *decoded)) __builtin_trap();
  vf::RecordFields written;
  if (vf::decode_written_record(body, written) && (!decoded || !same_fields(written, *decoded))) __builtin_trap();
  if (!decoded) return;
  const base::Bytes again = decoded->encode();
  const bool short_road = vf::decode_written_record(again.span(), written);
  const bool long_texts = std::max({decoded->file_id.size(), decoded->parent_id.size(), decoded->name.size(),
                                    decoded->mime_type.size()}) >= 16384;
  const auto type = static_cast<std::uint32_t>(decoded->type);
  if (short_road != (!long_texts && type < 128 && decoded->size_bytes < (1ull << 63))) __builtin_trap();
  if (short_road && !same_fields(written, *decoded)) __builtin_trap();
}

// The verifier reads a record exactly as FileEntry::decode does: it refuses
// as undecodable what that refuses, and keeps the same fields of the rest.
void check_first_record(std::span<const std::uint8_t> in) {
  std::uint64_t length = 0;
  std::size_t used = 0;
  for (; used < in.size() && used < 3; ++used) {
    length |= static_cast<std::uint64_t>(in[used] & 0x7f) << (7 * used);
    if ((in[used] & 0x80) == 0) break;
  }
  if (used == in.size() || used == 3 || in.size() - used - 1 < length) return;
  const auto record = in.subspan(0, used + 1 + static_cast<std::size_t>(length));
  check_decoders(record.subspan(used + 1));
  const auto decoded = vf::pb::FileEntry::decode(record.subspan(used + 1));
  vf::pb::FileTransferOffer offer;
  offer.transfer_id = "t";
  offer.entry_count = 1;
  offer.total_size_bytes = decoded ? decoded->size_bytes : 0;
  auto verifier = vf::ManifestVerifier::create(offer, vf::kNoEntryLimit);
  auto pushed = verifier->push(record);
  const bool undecodable = !pushed && pushed.error().message == "a manifest entry does not decode";
  if (undecodable != !decoded) __builtin_trap();
  if (pushed && !(verifier->accepted()[0].to_proto() == *decoded)) __builtin_trap();
}

// The entries a push takes, and the failure of the first it refuses, are
// those that decoding each record with FileEntry::decode and checking it
// with accept_entry give.
void check_against_decoded(const vf::pb::FileTransferOffer& offer, std::span<const std::uint8_t> in,
                           const vf::ManifestVerifier& pushed, const base::Result<void, vf::TransferError>& result) {
  auto reference = vf::ManifestVerifier::create(offer, vf::kNoEntryLimit);
  std::string refused;
  while (!in.empty() && reference->accepted_entries() < offer.entry_count) {
    // The length as a varint of at most ten bytes, the last of them 0 or 1.
    std::uint64_t length = 0;
    std::size_t used = 0;
    bool complete = false;
    while (!complete && used < in.size() && used < 10) {
      const std::uint8_t byte = in[used];
      length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * used);
      complete = (byte & 0x80) == 0 && (used < 9 || byte <= 1);
      if ((byte & 0x80) == 0 && !complete) break;
      ++used;
    }
    if (!complete || length > vf::kMaxManifestRecordBytes || in.size() - used < length) break;
    const auto decoded = vf::pb::FileEntry::decode(in.subspan(used, static_cast<std::size_t>(length)));
    if (!decoded) {
      refused = "a manifest entry does not decode";
      break;
    }
    if (auto accepted = reference->accept_entry(*decoded); !accepted) {
      refused = accepted.error().message;
      break;
    }
    in = in.subspan(used + static_cast<std::size_t>(length));
  }
  if (!(pushed.accepted() == reference->accepted())) __builtin_trap();
  // A refused entry fails the push with its text; otherwise only the framing can.
  if (!refused.empty() && (result || result.error().message != refused)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + (data[0] & 0x0f) * 7;
  vf::pb::FileTransferOffer offer;
  offer.transfer_id = "t";
  offer.entry_count = 1 + (data[0] >> 4);
  offer.total_size_bytes = data[1];
  std::span<const std::uint8_t> in(data + 2, size - 2);

  // Control messages follow the manifest after a 0xff 0xfe marker.
  std::span<const std::uint8_t> control;
  for (std::size_t i = 0; i + 1 < in.size(); ++i) {
    if (in[i] == 0xff && in[i + 1] == 0xfe) {
      control = in.subspan(i + 2);
      in = in.subspan(0, i);
      break;
    }
  }

  check_first_record(in);
  vf::Sha256Stream sha;
  sha.update(in);
  const vf::Sha256Digest digest = sha.finish();
  // However the bytes are cut, the outcome is the same.
  auto whole = vf::ManifestVerifier::create(offer, vf::kNoEntryLimit);
  auto whole_pushed = whole->push(in);
  check_against_decoded(offer, in, *whole, whole_pushed);
  auto verifier = vf::ManifestVerifier::create(offer, vf::kNoEntryLimit);
  base::Result<void, vf::TransferError> pushed;
  for (std::size_t at = 0; pushed && at < in.size(); at += chunk) {
    pushed = verifier->push(in.subspan(at, std::min(chunk, in.size() - at)));
  }
  if (pushed.has_value() != whole_pushed.has_value()) __builtin_trap();
  if (!pushed) {
    if (pushed.error().message != whole_pushed.error().message) __builtin_trap();
    return 0;
  }
  auto whole_manifest = std::move(*whole).finish(digest);
  // Without a manifest the joiner still takes offers and cancels.
  auto manifest = std::move(*verifier).finish(digest);
  if (manifest.has_value() != whole_manifest.has_value()) __builtin_trap();
  if (manifest && !(manifest->entries() == whole_manifest->entries())) __builtin_trap();
  if (!manifest && manifest.error().message != whole_manifest.error().message) __builtin_trap();
  vf::ControlPartJoiner joiner(vf::JoinLimits{.max_pending = 4, .part_timeout = std::chrono::seconds(30)});
  base::Clock::time_point now{};
  // Each control message is a one-byte length followed by its bytes.
  while (!control.empty()) {
    const std::size_t n = std::min<std::size_t>(control[0], control.size() - 1);
    auto message = vf::pb::FileTransferMessage::decode(control.subspan(1, n));
    control = control.subspan(1 + n);
    now += std::chrono::seconds(n % 8);
    if (!message || message->message_case() == vf::pb::FileTransferMessage::MessageCase::kNotSet) continue;
    auto joined = vf::join_control_parts(joiner, *message, manifest ? &*manifest : nullptr, now);
    if (joined && *joined) {
      // A joined message splits again within the part limit.
      auto items = vf::take_part_file_ids(**joined);
      vf::ControlPartSplitter splitter(std::move(**joined), std::move(items));
      while (true) {
        auto part = vf::split_control_message(splitter);
        if (!part || !*part) break;
        if (vf::control_message_size(**part) > vf::kMaxControlPartBytes) __builtin_trap();
      }
    }
  }
  return 0;
}
