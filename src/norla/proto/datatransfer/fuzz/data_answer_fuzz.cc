// The parts of the agent's answers to clipboard and drag reads, decoded and
// fed to one answer reader after another. A format answer that completes
// holds exactly the data parts it took, as many bytes as it announced and no
// more than the read allows; the reader never takes more data than announced
// and waits without limit only right after a pending part.
//
// Input: [read byte] then records of [flags byte][length u16][DataResponse
// bytes]. The read byte picks the kind of the first read and its size limit.
// With flag bit 0 set, an end part carries the digest of the data fed so
// far, so that answers can complete.

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "norla/proto/datatransfer/data_helpers.h"

using namespace norla::proto::datatransfer;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Read {
  DataAnswerReader::Kind kind;
  std::uint64_t max_bytes;
  DataAnswerReader reader;
  std::vector<std::uint8_t> data;  // the data parts taken
  std::optional<std::uint64_t> length;
  bool started = false;  // a part other than the first pending one was taken
  bool waiting = false;  // right after that pending part

  Read(DataAnswerReader::Kind k, std::uint64_t max) : kind(k), max_bytes(max), reader(k, max) {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint8_t pick = data[0];
  auto next_read = [&pick] {
    const auto kind = (pick & 1) ? DataAnswerReader::Kind::files : DataAnswerReader::Kind::format;
    const std::uint64_t max = std::uint64_t{1} << (pick >> 1 & 31);
    pick = static_cast<std::uint8_t>(pick * 33 + 7);
    return std::make_unique<Read>(kind, max);
  };
  auto read = next_read();
  require(read->reader.next_wait() == kDataPartWait);

  std::size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    auto part = v1::DataResponse::decode(std::span(data + at + 3, length));
    at += 3 + length;
    if (!part) continue;
    if ((flags & 1) != 0 && part->end() != nullptr) {
      std::uint8_t digest[SHA256_DIGEST_LENGTH];
      SHA256(read->data.data(), read->data.size(), digest);
      part->set_end().sha256 = base::Bytes::copy_from(std::span<const std::uint8_t>(digest, sizeof digest));
    }
    const bool pending = part->pending() != nullptr && *part->pending();
    auto fed = read->reader.feed(*part);
    if (!fed) {
      require(!fed.error().text.empty());
      require(fed.error().status.has_value() == (part->error() != nullptr));
      read = next_read();
      continue;
    }
    if (!*fed) {
      if (pending && !read->started && !read->waiting) {
        read->waiting = true;
        require(!read->reader.next_wait());
        continue;
      }
      read->waiting = false;
      read->started = true;
      require(read->reader.next_wait() == kDataPartWait);
      require(read->kind == DataAnswerReader::Kind::format);
      if (!read->length) {
        require(part->length() != nullptr && *part->length() <= read->max_bytes);
        read->length = *part->length();
      } else {
        const auto* bytes = part->data();
        require(bytes != nullptr);
        read->data.insert(read->data.end(), bytes->data(), bytes->data() + bytes->size());
        require(read->data.size() <= *read->length);
      }
      continue;
    }
    if (const auto* bytes = std::get_if<base::Bytes>(&**fed)) {
      require(read->kind == DataAnswerReader::Kind::format && part->end() != nullptr);
      require(read->length && bytes->size() == *read->length && bytes->size() <= read->max_bytes);
      require(std::equal(bytes->begin(), bytes->end(), read->data.begin(), read->data.end()));
    } else {
      require(read->kind == DataAnswerReader::Kind::files && part->file_offer() != nullptr);
    }
    read = next_read();
  }
  return 0;
}
