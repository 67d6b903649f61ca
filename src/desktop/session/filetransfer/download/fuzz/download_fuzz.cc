// Feeds what a session sends to the download side: the messages of a
// manifest read, and the ranges local readers ask of a file that is still
// arriving. First byte: 0 for a manifest read, 1 for range reads.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/stored_file.h"

namespace dl = desktop::session::filetransfer::download;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Offer: entry count and total size from two bytes; then frames, each with a
// two-byte length in front.
void manifest_read(std::span<const std::uint8_t> in) {
  if (in.size() < 3) return;
  dl::pb::FileTransferOffer offer;
  offer.transfer_id = "t";
  offer.entry_count = in[0] % 8 + 1;
  offer.total_size_bytes = in[1];
  in = in.subspan(2);
  auto parts = dl::ManifestParts::create(offer);
  check(static_cast<bool>(parts));
  bool decided = false;
  std::vector<std::string> counted;  // entries as they completed
  while (in.size() >= 2) {
    const std::size_t n = std::min<std::size_t>((in[0] << 8 | in[1]), in.size() - 2);
    auto outcome = parts->next(base::Bytes::copy_from(in.subspan(2, n)),
                               [&](const virtualdesktop::filetransfer::ManifestEntry& e) { counted.emplace_back(e.file_id()); });
    in = in.subspan(2 + n);
    if (!outcome) {
      check(!decided);
      continue;
    }
    if (*outcome) {
      check(!decided);
      check((*outcome)->entries().size() == offer.entry_count);
      // Each entry was counted once, in manifest order, before the end.
      check(counted.size() == offer.entry_count);
      for (std::size_t i = 0; i < counted.size(); ++i) check(counted[i] == (*outcome)->entries()[i].file_id());
      std::uint64_t total = 0;
      for (const auto e : (*outcome)->entries()) total += e.size_bytes();
      check(total == offer.total_size_bytes);
    }
    decided = true;
  }
}

std::uint8_t pattern(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 9)); }

// Ops of 7 bytes: kind, then three 16-bit numbers.
void range_reads(std::span<const std::uint8_t> in) {
  dl::StoredFile file;
  std::uint64_t written = 0;
  bool stored = false, failed = false;
  while (in.size() >= 7) {
    const std::uint8_t kind = in[0] % 4;
    const std::uint64_t a = in[1] << 8 | in[2], b = in[3] << 8 | in[4], c = in[5] << 8 | in[6];
    in = in.subspan(7);
    switch (kind) {
      case 0: {  // a chunk of `a` bytes arrives
        std::string chunk(a, '\0');
        for (std::uint64_t i = 0; i < a; ++i) chunk[i] = static_cast<char>(pattern(written + i));
        auto w = file.write({reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()});
        check(static_cast<bool>(w) == (!stored && !failed));
        if (w) written += a, check(*w == written);
        break;
      }
      case 1: {  // a reader asks for [a, a + b) of a file declared as c bytes
        auto r = file.read_at(a, b, c);
        if (failed) {
          check(!r);
          break;
        }
        check(static_cast<bool>(r));
        if (!*r) {
          check(!stored);
          break;
        }
        const auto& bytes = **r;
        check(bytes.size() <= 65536 && bytes.size() <= b);
        if (!stored) check(a + bytes.size() < c && a + bytes.size() <= written && bytes.size() == std::min<std::uint64_t>(b, 65536));
        if (stored) check(bytes.size() == (a >= written ? 0 : std::min<std::uint64_t>({b, written - a, 65536})));
        for (std::size_t i = 0; i < bytes.size(); ++i) check(bytes[i] == pattern(a + i));
        break;
      }
      case 2: {  // the end arrives
        if (stored || failed) break;
        auto content = file.finish();
        check(static_cast<bool>(content) && (*content)->len() == written);
        file.store_result(std::move(*content));
        stored = true;
        break;
      }
      default:
        if (!stored) failed = true;
        file.store_result(desktop::session::data::new_status(desktop::session::data::Code::data_loss, "x"));
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    manifest_read(in);
  } else {
    range_reads(in);
  }
  return 0;
}
