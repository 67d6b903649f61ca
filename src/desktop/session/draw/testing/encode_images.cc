/*
 * Makes PNG, JPEG and WebP files in memory for tests and fuzz targets. The PNG writer appends
 * straight to a Bytes, while the JPEG and WebP encoders fill a buffer allocated by their library,
 * which is copied out and then freed with the call that matches its allocator. Extra PNG chunks
 * are spliced into a finished file by hand, without libpng. For fuzzing, fuzz_picture takes sides
 * from the input, has encode_picture invent pixels and choose an encoder, and passes the result to
 * damage_picture.
 */
#include "desktop/session/draw/testing/encode_images.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>
#include <zlib.h>

#include <string_view>

namespace desktop::session::testing {

namespace {

// libpng's write callback: the pointer given to png_set_write_fn comes back through
// png_get_io_ptr, and output arrives in pieces that are added in order.
void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void append_chunk(Bytes& out, std::string_view type, const Bytes& body) {
  put_be32(out, static_cast<std::uint32_t>(body.size()));
  // Kept as an offset and not a pointer, because the inserts below may move the vector's storage.
  std::size_t typed = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  // A PNG chunk's CRC covers its type and body but not its length, so it starts at `typed`.
  uLong crc = crc32(0, out.data() + typed, static_cast<uInt>(out.size() - typed));
  put_be32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

Bytes with_chunks_before_pixels(const Bytes& png, const std::vector<PngChunk>& chunks) {
  // Chunks from after the signature: length, type, body, CRC.
  std::size_t at = 8;
  // Reading the length and type takes 8 bytes, hence the bound. A chunk is 12 bytes plus its body:
  // IHDR with its 13 bytes moves `at` from 8 to 33.
  while (at + 8 <= png.size() && std::string_view(reinterpret_cast<const char*>(png.data()) + at + 4, 4) != "IDAT") {
    at += 12 + ((std::size_t{png[at]} << 24) | (std::size_t{png[at + 1]} << 16) | (std::size_t{png[at + 2]} << 8) |
                png[at + 3]);
  }
  // The walk ran off the end without meeting IDAT, so there is no place to insert before.
  if (at + 8 > png.size()) throw std::runtime_error("a PNG without IDAT");
  Bytes out(png.begin(), png.begin() + static_cast<long>(at));
  for (const PngChunk& c : chunks) append_chunk(out, c.type, c.body);
  out.insert(out.end(), png.begin() + static_cast<long>(at), png.end());
  return out;
}

Bytes png_with_compressed_text(std::size_t chunks, std::size_t inflated_each) {
  Bytes text(inflated_each, 'a');
  // compressBound gives the largest size compress2 can need for this input; the buffer is cut to
  // the real size afterwards.
  Bytes deflated(compressBound(static_cast<uLong>(text.size())));
  uLongf deflated_size = static_cast<uLongf>(deflated.size());
  if (compress2(deflated.data(), &deflated_size, text.data(), static_cast<uLong>(text.size()), 9) != Z_OK) {
    throw std::runtime_error("zlib compression failed");
  }
  deflated.resize(deflated_size);
  // Keyword, then the compression method (zTXt) or flag, method, language
  // and translated keyword (iTXt).
  PngChunk ztxt{"zTXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0}};
  PngChunk itxt{"iTXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 1, 0, 0, 0}};
  ztxt.body.insert(ztxt.body.end(), deflated.begin(), deflated.end());
  itxt.body.insert(itxt.body.end(), deflated.begin(), deflated.end());
  std::vector<PngChunk> text_chunks;
  // Even positions get zTXt and odd ones iTXt. The text is deflated once and the same stream is
  // copied into all the chunks, so a large inflated total costs little to prepare.
  for (std::size_t i = 0; i < chunks; ++i) text_chunks.push_back(i % 2 ? itxt : ztxt);
  return with_chunks_before_pixels(encode_png(1, 1, PngColour::Rgb, {1, 2, 3}), text_chunks);
}

Bytes encode_png(std::uint32_t width, std::uint32_t height, PngColour colour, const Bytes& pixels, bool interlaced) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here, so this must be set before the calls below that
  // can fail. The jump is turned into an exception after the write structures are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("png encoding failed");
  }
  // Has to come before png_write_info, which already produces output.
  png_set_write_fn(png, &out, png_append, nullptr);
  int type = PNG_COLOR_TYPE_RGBA;
  int channels = 4;
  switch (colour) {
    case PngColour::Grey: type = PNG_COLOR_TYPE_GRAY; channels = 1; break;
    case PngColour::GreyAlpha: type = PNG_COLOR_TYPE_GRAY_ALPHA; channels = 2; break;
    case PngColour::Rgb: type = PNG_COLOR_TYPE_RGB; channels = 3; break;
    case PngColour::Rgba: break;
    case PngColour::Palette: type = PNG_COLOR_TYPE_PALETTE; channels = 1; break;
  }
  // Samples are 8 bits deep in all colour types, so a pixel takes exactly `channels` bytes.
  png_set_IHDR(png, info, width, height, 8, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[256];
  if (colour == PngColour::Palette) {
    // Entry i is grey level i. With all 256 entries present, no byte in `pixels` can be an index
    // out of range.
    for (int i = 0; i < 256; ++i) palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(i), static_cast<png_byte>(i)};
    png_set_PLTE(png, info, palette, 256);
  }
  png_write_info(png, info);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Rows are packed, so `pixels` must hold width * height * channels bytes. The cast only
    // satisfies libpng's signature.
    rows[y] = const_cast<png_bytep>(pixels.data() + std::size_t{y} * width * channels);
  }
  // png_write_image makes the seven Adam7 passes itself when interlacing is on, which is why it is
  // given all the rows at once.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes encode_jpeg(std::uint32_t width, std::uint32_t height, const Bytes& rgba, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With `buf` null and `size` 0, TurboJPEG allocates the output, which therefore goes back
  // through tjFree. Pitch 0 means packed rows.
  int rc = tjCompress2(tj, rgba.data(), static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGBA, &buf,
                       &size, TJSAMP_420, quality, 0);
  tjDestroy(tj);
  if (rc != 0) throw std::runtime_error("jpeg encoding failed");
  Bytes out(buf, buf + size);
  tjFree(buf);
  return out;
}

Bytes encode_progressive_jpeg(std::uint32_t width, std::uint32_t height, int scans) {
  // The fixed part of the script takes 65 scans and the refinement needs 1 to 63 more, one for
  // each AC coefficient at most, which gives 66 to 128.
  if (scans < 66 || scans > 128) throw std::runtime_error("65 < scans <= 128");
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // Derives its settings from in_color_space, so it must follow the fields above and precede the
  // scan script, which it would otherwise reset.
  jpeg_set_defaults(&cinfo);
  // DC in two passes, every AC coefficient alone at Al 1, then the
  // refinement in as many bands as make up the count.
  std::vector<jpeg_scan_info> script;
  // Adds one scan for coefficients ss to se. `ah` is the bit position reached by the previous scan
  // of that band (0 for a first scan) and `al` the one this scan goes down to.
  auto scan = [&](int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = 0;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    script.push_back(s);
  };
  scan(0, 0, 0, 1);
  scan(0, 0, 1, 0);
  for (int k = 1; k <= 63; ++k) scan(k, k, 0, 1);
  // For 100 scans this is 35: coefficients 1 to 34 are refined one by one and 35 to 63 together,
  // so 2 + 63 + 34 + 1 makes 100. For 66 it is 1, the loop does not run and a single scan refines
  // 1 to 63.
  int refinements = scans - 65;
  for (int k = 1; k < refinements; ++k) scan(k, k, 1, 0);
  scan(refinements, 63, 1, 0);
  // libjpeg keeps this pointer and reads the script while compressing, so `script` must not grow
  // or go away before the finish.
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(width);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<std::uint8_t>((x * 7 + y * 3) & 0xff);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // `buf` and `size` are final only after jpeg_finish_compress. Destroying the compressor leaves
  // this buffer alone; it came from malloc, hence free.
  Bytes out(buf, buf + size);
  free(buf);
  return out;
}

Bytes encode_webp(std::uint32_t width, std::uint32_t height, const Bytes& rgba, bool alpha) {
  std::uint8_t* buf = nullptr;
  std::size_t size = 0;
  if (alpha) {
    size = WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(width), static_cast<int>(height),
                                  static_cast<int>(width * 4), &buf);
  } else {
    Bytes rgb;
    rgb.reserve(std::size_t{width} * height * 3);
    // Alpha is dropped before encoding, so the file carries none and it is left to the decoder to
    // fill it in.
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    size = WebPEncodeLosslessRGB(rgb.data(), static_cast<int>(width), static_cast<int>(height),
                                 static_cast<int>(width * 3), &buf);
  }
  // The WebP encoders signal failure by returning 0 bytes.
  if (size == 0) throw std::runtime_error("webp encoding failed");
  Bytes out(buf, buf + size);
  WebPFree(buf);
  return out;
}

Bytes encode_webp_lossy(std::uint32_t width, std::uint32_t height, const Bytes& rgba, float quality) {
  std::uint8_t* buf = nullptr;
  Bytes rgb;
  rgb.reserve(std::size_t{width} * height * 3);
  for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
  std::size_t size = WebPEncodeRGB(rgb.data(), static_cast<int>(width), static_cast<int>(height),
                                   static_cast<int>(width * 3), quality, &buf);
  if (size == 0) throw std::runtime_error("webp encoding failed");
  Bytes out(buf, buf + size);
  WebPFree(buf);
  return out;
}

Bytes test_pattern(std::uint32_t width, std::uint32_t height) {
  Bytes px(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * 4;
      // Scales x so that the last column reaches 255: for width 67, x = 33 gives 127 and x = 66
      // gives 255. A width of 1 divides by 1 instead of 0. The next line does the same for rows.
      p[0] = static_cast<std::uint8_t>(x * 255 / (width > 1 ? width - 1 : 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (height > 1 ? height - 1 : 1));
      // A checkerboard of 32-pixel squares, giving sharp edges over the smooth red and green
      // ramps.
      p[2] = static_cast<std::uint8_t>(((x / 32) + (y / 32)) % 2 ? 220 : 40);
      p[3] = 255;
    }
  }
  return px;
}

Bytes encode_picture(std::uint8_t kind, std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  // Kinds 5 and 6 are the WebP ones. The cut comes before the pixels are made, so the buffer
  // matches the sides encoded.
  if (kind % 7 >= 5) {
    // WebP's sides end at 16383.
    width = std::min<std::uint32_t>(width, 16383);
    height = std::min<std::uint32_t>(height, 16383);
  }
  const std::size_t pixels = std::size_t{width} * height;
  Bytes rgba(pixels * 4);
  // Values wrap at 256. With seed 10 and a width above 1, pixel 0 is (10, 30, 10, 255) and pixel 1
  // is (11, 30, 10, 71). Every third pixel is opaque, and green grows by one a row.
  for (std::size_t i = 0; i < pixels; ++i) {
    rgba[i * 4] = static_cast<std::uint8_t>(seed + i);
    rgba[i * 4 + 1] = static_cast<std::uint8_t>(seed * 3 + i / (width ? width : 1));
    rgba[i * 4 + 2] = seed;
    rgba[i * 4 + 3] = static_cast<std::uint8_t>(i % 3 == 0 ? 255 : seed * 7 + i);
  }
  // The red channel serves as grey level or as palette index.
  Bytes one_channel(pixels);
  for (std::size_t i = 0; i < pixels; ++i) one_channel[i] = rgba[i * 4];
  switch (kind % 7) {
    case 0: return encode_png(width, height, PngColour::Rgba, rgba);
    case 1: return encode_png(width, height, PngColour::Grey, one_channel);
    case 2: return encode_png(width, height, PngColour::Palette, one_channel);
    case 3: return encode_png(width, height, PngColour::Rgba, rgba, true);
    case 4: return encode_jpeg(width, height, rgba, 30 + seed % 60);
    case 5: return encode_webp(width, height, rgba, seed & 1);
    default: return encode_webp_lossy(width, height, rgba, 10 + seed % 80);
  }
}

void damage_picture(Bytes& bytes, base::testing::FuzzInput& in) {
  const std::uint8_t damage = in.byte();
  // Keeps the low seven bits' share of the length in 128ths: 0xC0 keeps half, 0x80 keeps nothing.
  if (damage & 0x80) bytes.resize(bytes.size() * (damage & 0x7f) / 128);
  // An empty picture is left alone, since the modulo would divide by zero. The right side of an
  // assignment is evaluated first, so the new byte is taken from the input before its position.
  // Two changes may hit the same place.
  for (int k = 0; k < (damage & 3) && !bytes.empty(); ++k) bytes[in.u16() % bytes.size()] = in.byte();
}

// Reads the input in a fixed order: kind, width, height, seed, then damage. Changing that order
// changes what a saved input means.
FuzzPicture fuzz_picture(base::testing::FuzzInput& in, std::uint64_t max_pixels) {
  // The top two bits choose a range: 1 to 64, 250 to 265, 1016 to 1031, or a power of two from
  // 2048 to 16384.
  auto side = [](std::uint8_t b) -> std::uint32_t {
    switch (b >> 6) {
      case 0: return 1 + (b & 0x3f);
      case 1: return 250 + (b & 0x0f);
      case 2: return 1016 + (b & 0x0f);
      default: return 2048u << (b & 3);
    }
  };
  const std::uint8_t kind = in.byte();
  FuzzPicture p;
  p.width = side(in.byte());
  // The longer side is then halved until the area fits: 16384 x 64 with a limit of 65536 ends at
  // 1024 x 64. This happens before encoding, so oversized pixel buffers are never made.
  p.height = side(in.byte());
  while (std::uint64_t{p.width} * p.height > max_pixels) (p.width > p.height ? p.width : p.height) /= 2;
  p.bytes = encode_picture(kind, p.width, p.height, in.byte());
  damage_picture(p.bytes, in);
  return p;
}

}  // namespace desktop::session::testing
