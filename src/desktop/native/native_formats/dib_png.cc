/*
 * Converts between Windows-style bitmaps (DIB) and PNG. For encoding, read_layout validates the
 * header and works out all offsets, then run_encoder turns one row at a time into RGBA for libpng,
 * whose output passes through a buffer into a store. For decoding, the whole PNG is decoded first
 * and then written as a 32-bit top-down bitmap, one piece at a time. Encoding errors inside libpng
 * come back through longjmp, so the encoder's state lives in the caller.
 */
#include "desktop/native/native_formats/dib_png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <vector>

#include "desktop/session/draw/image_decoders.h"

namespace desktop::native::native_formats {

namespace {

using session::data::FormatWriter;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first, which gives little-endian output on any host.
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// One colour field of a pixel: where it starts and the largest value it holds. For 0x03E0 the
// shift is 5 and the maximum 31.
struct Mask {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  explicit Mask(std::uint32_t m) : mask(m) {
    // Without this return a zero mask would keep the loop below searching for a set bit forever.
    if (!m) return;
    while (!((m >> shift) & 1)) ++shift;
    max = m >> shift;
  }
  std::uint8_t channel(std::uint32_t pixel) const {
    // A missing field reads as full, which makes pixels without an alpha mask opaque.
    if (!mask) return 255;
    std::uint32_t v = (pixel & mask) >> shift;
    if (max == 255) return static_cast<std::uint8_t>(v);  // 8-bit fields need no scaling
    // Scales the field to 0..255: a five-bit 31 becomes 255 and 16 becomes 131. The 64-bit factor
    // keeps wide fields from overflowing.
    return static_cast<std::uint8_t>(v * 255ull / max);
  }
};

// The PNG stream goes to the store through one 64 KiB buffer.
struct EncodeJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  FormatWriter* writer = nullptr;
  std::vector<std::uint8_t> buffer;
  bool write_failed = false;
};

bool drain(EncodeJob& job) {
  if (job.buffer.empty()) return true;
  if (!job.writer->write_all(job.buffer)) {
    // Recorded because the error leaves through longjmp; run_encoder uses it to tell a storage
    // failure from bad data.
    job.write_failed = true;
    return false;
  }
  job.buffer.clear();
  return true;
}

void png_write_piece(png_structp png, png_bytep data, png_size_t length) {
  auto* job = static_cast<EncodeJob*>(png_get_io_ptr(png));
  while (length > 0) {
    // There is room at each pass, since a full buffer is drained at once below and a failed drain
    // does not return here.
    std::size_t room = kPieceBytes - job->buffer.size();
    std::size_t n = std::min(room, length);
    job->buffer.insert(job->buffer.end(), data, data + n);
    data += n, length -= n;
    if (job->buffer.size() == kPieceBytes && !drain(*job)) png_error(png, "write");
  }
}
// Nothing to do: full buffers are drained as they fill, and run_encoder drains the remainder.
void png_flush_nothing(png_structp) {}
// libpng requires that its error handler does not return; this jumps to the setjmp in run_encoder.
[[noreturn]] void png_fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void png_quiet(png_structp, png_const_charp) {}

// What convert_row needs to find a pixel. The table and pixel positions are byte offsets from the
// start of the DIB, not of a surrounding file.
struct Layout {
  std::uint32_t width = 0, height = 0;
  bool top_down = false;
  std::uint16_t bits = 0;
  std::uint64_t stride = 0, table = 0, pixels = 0;
  std::uint32_t colours = 0;
  Mask red{0}, green{0}, blue{0}, alpha{0};
};

base::Result<Layout, NativeError> read_layout(std::span<const std::uint8_t> dib, std::optional<std::uint64_t> pixel_offset) {
  auto bad = base::make_unexpected(NativeError::invalid_data);
  if (dib.size() < 20) return bad;
  std::uint32_t header = le32(dib.data());
  // A header of at least 40 bytes that fits in the data also makes the colour count at offset 32
  // readable.
  if (header < 40 || header > dib.size()) return bad;
  auto width = static_cast<std::int32_t>(le32(dib.data() + 4));
  auto height = static_cast<std::int32_t>(le32(dib.data() + 8));
  std::uint16_t planes = le16(dib.data() + 12);
  std::uint16_t bits = le16(dib.data() + 14);
  std::uint32_t compression = le32(dib.data() + 16);
  if (width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min() || planes != 1) return bad;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return bad;
  if (compression != 0 && compression != 3) return bad;
  // The three colour masks occupy offsets 40 to 51.
  if (compression == 3 && dib.size() < 52) return bad;
  Layout l;
  l.width = static_cast<std::uint32_t>(width);
  l.height = height < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(height)) : static_cast<std::uint32_t>(height);
  // A negative height marks rows stored from the top down; a positive one means the bottom row
  // comes first.
  l.top_down = height < 0;
  l.bits = bits;
  // Rows are padded to four bytes: three 24-bit pixels take 72 bits, or 9 bytes, and get a stride
  // of 12.
  l.stride = (std::uint64_t{bits} * l.width + 31) / 32 * 4;
  std::uint64_t image = l.stride * l.height;  // below 2^62: no overflow
  if (bits <= 8) {
    std::uint32_t used = le32(dib.data() + 32);
    // A count of zero stands for the full palette, such as 16 entries at 4 bits.
    l.colours = used ? used : (1u << bits);
    if (l.colours > 256) return bad;
  }
  // With a 40-byte header the masks follow it as 12 extra bytes; longer headers already contain
  // them.
  l.table = header + (header == 40 && compression == 3 ? 12 : 0);
  l.pixels = l.table + 4ull * l.colours;
  if (pixel_offset) {
    // A gap before the pixels is accepted, but pixels overlapping the header or palette are not.
    if (*pixel_offset < l.pixels) return bad;
    l.pixels = *pixel_offset;
  }
  // From here on the palette and all rows are known to lie inside the data, so convert_row checks
  // nothing but the palette index.
  if (l.table + 4ull * l.colours > dib.size() || l.pixels + image > dib.size()) return bad;
  if (compression == 3) {
    l.red = Mask(le32(dib.data() + 40));
    l.green = Mask(le32(dib.data() + 44));
    l.blue = Mask(le32(dib.data() + 48));
    // An alpha mask is read only when the header is long enough to hold it.
    l.alpha = Mask(header >= 56 ? le32(dib.data() + 52) : 0);
  } else if (bits == 16) {
    // Without explicit masks, 16-bit pixels hold five bits per colour and leave the top bit
    // unused.
    l.red = Mask(0x7C00), l.green = Mask(0x03E0), l.blue = Mask(0x001F);
  } else {
    // Alpha keeps its zero mask, so the fourth byte of a plain 32-bit pixel is ignored.
    l.red = Mask(0x00FF0000), l.green = Mask(0x0000FF00), l.blue = Mask(0x000000FF);
  }
  return l;
}

// One source row as RGBA; false for a palette index out of the table.
bool convert_row(const Layout& l, std::span<const std::uint8_t> dib, const std::uint8_t* src, std::uint8_t* out) {
  for (std::uint32_t x = 0; x < l.width; ++x, out += 4) {
    if (l.bits <= 8) {
      std::uint64_t bit = std::uint64_t{x} * l.bits;
      // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12: byte 1,
      // shift 0, the low half.
      unsigned shift = 8 - l.bits - static_cast<unsigned>(bit % 8);
      std::uint32_t index = (src[bit / 8] >> shift) & ((1u << l.bits) - 1);
      if (index >= l.colours) return false;
      const std::uint8_t* entry = dib.data() + l.table + 4ull * index;
      // Palette entries are stored as blue, green, red and a spare byte, so the order is turned
      // and alpha is set to opaque.
      out[0] = entry[2], out[1] = entry[1], out[2] = entry[0], out[3] = 255;
      continue;
    }
    std::uint32_t p = 0;
    if (l.bits == 16) p = le16(src + x * 2ull);
    if (l.bits == 24) p = src[x * 3ull] | (src[x * 3ull + 1] << 8) | (src[x * 3ull + 2] << 16);
    if (l.bits == 32) p = le32(src + x * 4ull);
    out[0] = l.red.channel(p), out[1] = l.green.channel(p), out[2] = l.blue.channel(p), out[3] = l.alpha.channel(p);
  }
  return true;
}

enum class EncodeStep { ok, invalid, storage, cancelled };

EncodeStep run_encoder(EncodeJob& job, const Layout& l, std::span<const std::uint8_t> dib, std::vector<std::uint8_t>& row,
                       const DataLease& lease) {
  // Locals that must survive a longjmp are kept in the job or volatile.
  volatile EncodeStep outcome = EncodeStep::invalid;
  // Must precede the libpng calls below, as each may jump back here. The row and the buffer belong
  // to the caller, so the jump skips no destructor in this function.
  if (setjmp(png_jmpbuf(job.png))) return job.write_failed ? EncodeStep::storage : outcome;
  png_set_write_fn(job.png, &job, png_write_piece, png_flush_nothing);
  png_set_IHDR(job.png, job.info, l.width, l.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // The fastest compression level, at the price of a larger PNG.
  png_set_compression_level(job.png, 1);
  png_write_info(job.png, job.info);
  for (std::uint32_t y = 0; y < l.height; ++y) {
    if (!lease.is_active()) return EncodeStep::cancelled;
    // PNG rows run from the top. In a bottom-up image of height 3, output row 0 is read from
    // source row 2.
    std::uint64_t source = l.top_down ? y : l.height - 1 - y;
    if (!convert_row(l, dib, dib.data() + l.pixels + source * l.stride, row.data())) return EncodeStep::invalid;
    png_write_row(job.png, row.data());
  }
  png_write_end(job.png, job.info);
  // The last partial buffer is still in memory at this point; without this the PNG would lose its
  // end.
  return drain(job) ? EncodeStep::ok : EncodeStep::storage;
}

}  // namespace

base::Result<Stored, NativeError> encode_dib_as_png(std::span<const std::uint8_t> dib, const DataLease& lease,
                                                    std::optional<std::uint64_t> pixel_offset) {
  if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
  auto layout = read_layout(dib, pixel_offset);
  if (!layout) return base::make_unexpected(layout.error());
  std::vector<std::uint8_t> row;
  try {
    // A one-bit row grows 32-fold as RGBA, so a failed allocation is reported as an error instead
    // of escaping.
    row.resize(4ull * layout->width);
  } catch (const std::bad_alloc&) {
    return base::make_unexpected(NativeError::storage);
  }
  // Created after validation, so a malformed bitmap opens no store.
  auto writer = FormatWriter::create();
  if (!writer) return base::make_unexpected(NativeError::storage);
  EncodeJob job;
  job.writer = &*writer;
  job.buffer.reserve(kPieceBytes);
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (!job.png) return base::make_unexpected(NativeError::storage);
  job.info = png_create_info_struct(job.png);
  EncodeStep step = job.info ? run_encoder(job, *layout, dib, row, lease) : EncodeStep::storage;
  // Each way out of run_encoder returns to this point, so libpng's structures are released on
  // success, failure and cancellation alike.
  png_destroy_write_struct(&job.png, job.info ? &job.info : nullptr);
  switch (step) {
    case EncodeStep::ok:
      // The writer is finished on success alone.
      return std::move(*writer).finish();
    case EncodeStep::cancelled:
      return base::make_unexpected(NativeError::cancelled);
    case EncodeStep::storage:
      return base::make_unexpected(NativeError::storage);
    case EncodeStep::invalid:
      break;
  }
  return base::make_unexpected(NativeError::invalid_data);
}

base::Result<Stored, NativeError> decode_png_to_dib(const Stored& png, const DataLease& lease, bool with_file_header) {
  if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
  auto view = StoredFormat::map(png);
  if (!view) return base::make_unexpected(NativeError::storage);
  session::ImageLimits limits;
  // The side limit comes with the decoder (16384); the output limit leaves
  // room for the bitmap header.
  static_assert(kMaxBitmapSide == session::kMaxImageSide);
  limits.max_output_bytes = kMaxBitmapBytes - 40;
  auto image = session::decode_png(view->bytes(), limits);
  if (!image) return base::make_unexpected(NativeError::invalid_data);
  // The upper bounds also allow the height to be negated as a signed 32-bit value below.
  if (image->width == 0 || image->height == 0 || image->width > 0x7FFFFFFF || image->height > 0x7FFFFFFF) {
    return base::make_unexpected(NativeError::invalid_data);
  }
  auto writer = FormatWriter::create();
  if (!writer) return base::make_unexpected(NativeError::storage);
  // Widened before multiplying, so the product is not computed in 32 bits.
  const std::uint64_t pixel_bytes = std::uint64_t{image->width} * image->height * 4;
  // Holds both headers, zeroed, so fields not set below, compression among them, stay 0.
  std::uint8_t head[54] = {};
  std::uint8_t* header = head + 14;
  if (with_file_header) {
    head[0] = 'B', head[1] = 'M';
    put32(head + 2, static_cast<std::uint32_t>(14 + 40 + pixel_bytes));
    put32(head + 10, 14 + 40);
  }
  put32(header, 40);
  put32(header + 4, image->width);
  // The negative height declares top-down rows, so the decoded pixels can be written in their own
  // order.
  put32(header + 8, static_cast<std::uint32_t>(-static_cast<std::int32_t>(image->height)));
  put16(header + 12, 1);
  put16(header + 14, 32);
  // Without a file header the first 14 bytes are left out and the output starts at the bitmap
  // header.
  if (!writer->write_all(std::span(head).subspan(with_file_header ? 0 : 14))) {
    return base::make_unexpected(NativeError::storage);
  }
  // 16,384 pixels make one 64 KiB piece; the lease is checked before each.
  std::vector<std::uint8_t> piece(kPieceBytes);
  const std::uint8_t* rgba = image->rgba.data();
  // Four bytes per pixel means rows need no padding, and a piece boundary never splits a pixel.
  for (std::uint64_t at = 0; at < pixel_bytes; at += kPieceBytes) {
    if (!lease.is_active()) return base::make_unexpected(NativeError::cancelled);
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPieceBytes, pixel_bytes - at));
    const std::uint8_t* src = rgba + at;
    std::uint8_t* dst = piece.data();
    for (std::size_t i = 0; i < n; i += 4) {
      // Swaps red and blue, since the bitmap stores blue first. Alpha is kept as the fourth byte.
      dst[i] = src[i + 2], dst[i + 1] = src[i + 1], dst[i + 2] = src[i], dst[i + 3] = src[i + 3];
    }
    if (!writer->write_all(std::span(piece).first(n))) return base::make_unexpected(NativeError::storage);
  }
  return std::move(*writer).finish();
}

}  // namespace desktop::native::native_formats
