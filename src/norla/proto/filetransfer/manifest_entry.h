#pragma once

// How manifest entries travel and which entries a manifest takes. A manifest
// is the offer's entries, each as a varint length followed by the encoded
// entry, concatenated; a receiver checks each entry as it arrives so that a
// parent always precedes what it holds.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace norla::proto::filetransfer {

namespace pb = ::marquen::norla::filetransfer::v1;

inline constexpr std::string_view kControlChannelType = "marquen.norla.filetransfer.v1";
inline constexpr std::string_view kContentChannelType = "marquen.norla.filetransfer.v1.content";

// The largest encoded control message part, and the largest data part of a
// content answer.
inline constexpr std::size_t kMaxPartBytes = 262144;
inline constexpr std::size_t kSha256Size = 32;

inline constexpr std::size_t kMaxEntryNameBytes = 255;

inline constexpr std::string_view kEntryTypeInvalidText = "the entry type is invalid";
inline constexpr std::string_view kEntryInvalidText =
    "an entry has an invalid id, parent, name or type";

// Appends `entry` to a manifest stream: its encoded length, then the entry.
void append_manifest_entry(base::BytesMut& out, const pb::FileEntry& entry);

// 1 to 255 bytes, not "." or "..", without "/" and without NUL.
bool entry_name_valid(std::string_view name);

// Whether `msg` may travel as one control message part.
inline bool fits_one_part(const pb::FileTransferMessage& msg) {
  return msg.encoded_len() <= kMaxPartBytes;
}

// Why a manifest refused an entry; `message` is one of the two texts above.
struct ManifestEntryError {
  std::string message;
  friend bool operator==(const ManifestEntryError&, const ManifestEntryError&) = default;
};

// Checks the entries of one manifest in order. Remembers the ids accepted so
// far, and which of them are directories, to check uniqueness and parents.
class ManifestEntryCheck {
 public:
  base::Result<void, ManifestEntryError> accept(const pb::FileEntry& entry);

 private:
  std::unordered_map<std::string, bool> is_directory_;  // by file_id
};

}  // namespace norla::proto::filetransfer
