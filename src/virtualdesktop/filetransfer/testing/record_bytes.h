#pragma once

// Manifest records as bytes, for tests (test-only): fields with a key and a
// length in any order, so that layouts FileEntry does not write can be made
// too, and entries as FileEntry writes them.

#include <cstdint>
#include <string>
#include <vector>

#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace virtualdesktop::filetransfer::test_records {

namespace pb = ::marquen::norla::filetransfer::v1;

using Bytes = std::vector<std::uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A key and a varint.
inline Bytes varint_field(std::uint8_t key, std::uint64_t v) {
  Bytes b = {key};
  for (;; v >>= 7) {
    b.push_back(static_cast<std::uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0)));
    if (v <= 0x7f) break;
  }
  return b;
}
// A key, the text's length as a varint, and the text.
inline Bytes field(std::uint8_t key, const std::string& v) {
  Bytes b = varint_field(key, v.size());
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
// A record: the body's length as a varint, then the body.
inline Bytes framed(const Bytes& body) {
  Bytes b = varint_field(0, body.size());
  b.erase(b.begin());
  return b + body;
}
// An entry as FileEntry writes it.
inline Bytes encoded(const std::string& id, const std::string& parent, const std::string& name, int type,
                     std::uint64_t size = 0, const std::string& mime = "") {
  pb::FileEntry e;
  e.file_id = id;
  e.parent_id = parent;
  e.name = name;
  e.type = static_cast<pb::FileEntryType>(type);
  e.size_bytes = size;
  e.mime_type = mime;
  const auto b = e.encode();
  return Bytes(b.begin(), b.end());
}

}  // namespace virtualdesktop::filetransfer::test_records
