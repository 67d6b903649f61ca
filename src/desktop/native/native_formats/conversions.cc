/*
 * Converts data between the form local programs exchange and the form kept in a session store.
 * store_native_bytes handles the inward direction and native_form_of the outward one; both switch
 * on the format's representation. Text is validated both ways, PNG is trimmed on the way in, and
 * bitmaps go through the DIB encoder and decoder. Loops over data check the lease before each
 * piece, so cancellation takes effect between pieces.
 */
#include "desktop/native/native_formats/conversions.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "base/utf8.h"
#include "desktop/native/native_formats/dib_png.h"

namespace desktop::native::native_formats {

namespace {

using session::data::FormatWriter;
using session::data::StoredFormatCursor;

// PNG chunk lengths are big-endian, while the BMP header read with le32 is little-endian.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// Checks UTF-8 without NUL across pieces: a sequence cut by a piece's end is
// carried to the next one.
class Utf8Check {
 public:
  // Finishes any carried sequence first, then scans the rest. True means nothing wrong so far;
  // finish() must still be asked after the last piece.
  bool feed(std::span<const std::uint8_t> piece) {
    std::string_view s(reinterpret_cast<const char*>(piece.data()), piece.size());
    std::size_t i = 0;
    if (carry_.size() > 0) {
      // Bytes are added one at a time until the carry is exactly one whole sequence. With E2 82
      // carried, a following AC completes three bytes and the normal scan resumes after it.
      while (i < s.size() && carry_.size() < 4) {
        carry_.push_back(s[i++]);
        std::size_t n = base::utf8_sequence_length(carry_, 0);
        if (n == carry_.size()) {
          carry_.clear();
          break;
        }
      }
      // A carry left here is either four bytes that form no sequence or a piece that ended early;
      // the latter may wait for more only while it is still a possible prefix.
      if (!carry_.empty() && (carry_.size() == 4 || !could_continue(carry_))) return false;
    }
    while (i < s.size()) {
      // NUL is well-formed UTF-8, so it needs its own test.
      if (s[i] == '\0') return false;
      std::size_t n = base::utf8_sequence_length(s, i);
      if (n == 0) {
        // Possibly the start of a sequence the next piece completes.
        std::string_view rest = s.substr(i);
        if (rest.size() < 4 && could_continue(rest)) {
          carry_.assign(rest);
          return true;
        }
        return false;
      }
      i += n;
    }
    return true;
  }
  // A leftover carry means the text ended in the middle of a character.
  bool finish() const { return carry_.empty(); }

 private:
  // A proper prefix of some well-formed sequence.
  static bool could_continue(std::string_view prefix) {
    auto lead = static_cast<unsigned char>(prefix[0]);
    // C0, C1 and bytes above F4 start no well-formed sequence and get zero, as do stray
    // continuation bytes.
    std::size_t need = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (need == 0 || prefix.size() >= need) return false;
    for (std::size_t k = 1; k < prefix.size(); ++k) {
      auto c = static_cast<unsigned char>(prefix[k]);
      unsigned char lo = 0x80, hi = 0xBF;
      // The second byte has narrower limits after four leads: E0 and F0 exclude overlong forms, ED
      // excludes surrogates, and F4 excludes values above U+10FFFF.
      if (k == 1) {
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) return false;
    }
    return true;
  }
  std::string carry_;
};

base::Result<Stored, NativeError> stored_text(std::span<const std::uint8_t> bytes, const DataLease& lease) {
  // A terminator some programs add is not part of the text.
  while (!bytes.empty() && bytes.back() == 0) bytes = bytes.first(bytes.size() - 1);
  // The whole text is checked before anything is written, so invalid text creates no store.
  Utf8Check check;
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
    if (!check.feed(bytes.subspan(at, std::min(kPieceBytes, bytes.size() - at)))) {
      return base::make_unexpected(NativeError::invalid_data);
    }
  }
  if (!check.finish()) return base::make_unexpected(NativeError::invalid_data);
  return store_bytes(bytes, lease);
}

base::Result<Stored, NativeError> checked_text(Stored store, const DataLease& lease) {
  Utf8Check check;
  StoredFormatCursor cursor(store);
  std::vector<std::uint8_t> piece(kPieceBytes);
  while (true) {
    if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
    auto n = cursor.read(piece);
    if (!n) return base::make_unexpected(NativeError::storage);
    // A read of zero bytes marks the end of the store.
    if (*n == 0) break;
    if (!check.feed(std::span(piece).first(*n))) return base::make_unexpected(NativeError::invalid_data);
  }
  if (!check.finish()) return base::make_unexpected(NativeError::invalid_data);
  // Checking alters nothing, so the caller gets back the same store.
  return store;
}

// A BMP file: "BM", its size, two reserved words and the pixel offset.
base::Result<Stored, NativeError> stored_bmp(std::span<const std::uint8_t> bytes, const DataLease& lease) {
  // 14 bytes of file header plus the 20 bytes that read_layout needs as a minimum.
  if (bytes.size() < 14 + 20 || bytes[0] != 'B' || bytes[1] != 'M') return base::make_unexpected(NativeError::invalid_data);
  std::uint64_t pixels = le32(bytes.data() + 10);
  if (pixels < 14) return base::make_unexpected(NativeError::invalid_data);
  // The offset counts from the start of the file, but the encoder's view starts after the file
  // header: a stored 54 becomes 40.
  return encode_dib_as_png(bytes.subspan(14), lease, pixels - 14);
}

}  // namespace

base::Result<Stored, NativeError> store_bytes(std::span<const std::uint8_t> bytes, const DataLease& lease) {
  auto writer = FormatWriter::create();
  if (!writer) return base::make_unexpected(NativeError::storage);
  // Empty input skips the loop and yields an empty store.
  for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
    if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
    if (!writer->write_all(bytes.subspan(at, std::min(kPieceBytes, bytes.size() - at)))) {
      return base::make_unexpected(NativeError::storage);
    }
  }
  return std::move(*writer).finish();
}

base::Result<std::span<const std::uint8_t>, NativeError> png_through_iend(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 12 bytes cover the signature and the first chunk's length field.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), kSignature, 8) != 0) {
    return base::make_unexpected(NativeError::invalid_data);
  }
  std::uint64_t at = 8;
  // The bounds check below keeps `at` within the data, so this subtraction cannot wrap.
  while (bytes.size() - at >= 4) {
    std::uint64_t length = be32(bytes.data() + at);
    // Besides its data a chunk has 12 bytes: length, type and checksum. The checksum is not
    // verified.
    std::uint64_t end = at + 12 + length;  // no overflow: both below 2^33
    // Must come before the type is compared, since it also proves that the type bytes are there.
    if (end > bytes.size()) return base::make_unexpected(NativeError::invalid_data);
    if (std::memcmp(bytes.data() + at + 4, "IEND", 4) == 0) {
      if (length != 0) return base::make_unexpected(NativeError::invalid_data);
      return bytes.first(static_cast<std::size_t>(end));
    }
    at = end;
  }
  return base::make_unexpected(NativeError::invalid_data);
}

base::Result<Stored, NativeError> store_native_bytes(const NativeFormat& format, std::span<const std::uint8_t> bytes,
                                                     const DataLease& lease) {
  if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
  switch (format.representation) {
    case Representation::text:
      return stored_text(bytes, lease);
    case Representation::png: {
      auto png = png_through_iend(bytes);
      if (!png) return base::make_unexpected(png.error());
      return store_bytes(*png, lease);
    }
    case Representation::bmp:
      return stored_bmp(bytes, lease);
    case Representation::bytes:
      return store_bytes(bytes, lease);
  }
  return base::make_unexpected(NativeError::invalid_data);
}

base::Result<Stored, NativeError> native_form_of(const NativeFormat& format, Stored store, const DataLease& lease) {
  if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
  switch (format.representation) {
    case Representation::text:
      return checked_text(std::move(store), lease);
    case Representation::bmp:
      // The target is a bitmap file, so the 14-byte file header is requested as well.
      return decode_png_to_dib(store, lease, true);
    case Representation::png:
    case Representation::bytes:
      // Both forms are the same bytes here, so the store is passed on without reading it.
      return store;
  }
  return base::make_unexpected(NativeError::invalid_data);
}

}  // namespace desktop::native::native_formats
