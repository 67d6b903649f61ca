/*
 * Converts between tightly packed 8-bit RGBA pixels and PNG, JPEG or lossless WebP bytes held in
 * memory. The encoders first pass the image through check_size and so may rely on its bounds when
 * they narrow sizes to int. Library failures come back as error strings, and buffers a library
 * allocated are copied into the program's own types and then released with that library's free
 * function.
 */
#include "testing/agent/image_codecs.h"

#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace norla::testing::agent {

namespace {

// The pixel buffer must be exactly width * height * 4 bytes: 2 by 3 pixels need 24. The product is
// computed in size_t, and with both sides at most 16384 it can't exceed 1 GiB.
base::Result<void, std::string> check_size(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return base::make_unexpected(std::string("the image is empty, too large or of the wrong length"));
  }
  return {};
}

// Serves as both the I/O and the error pointer of one PNG write, so the callbacks share the output
// and the message.
struct PngWrite {
  std::vector<std::uint8_t> out;
  std::string error;
};

void png_write_data(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  w->out.insert(w->out.end(), data, data + length);
}
void png_flush_data(png_structp) {}
// libpng requires that an error handler does not return. The message is stored first, since
// encode_png reads it after the jump.
void png_fail(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  w->error = message;
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

}  // namespace

// `rgba` has red in its top byte: 0x11223344 gives the bytes 11 22 33 44. They are laid out in an
// array before being copied as a word, so the result does not depend on the machine's byte order.
RgbaImage RgbaImage::filled(std::uint32_t width, std::uint32_t height, std::uint32_t rgba) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // One word of the pixel's bytes, stored whole: the loop becomes vector stores.
  const std::array<std::uint8_t, 4> pixel = {static_cast<std::uint8_t>(rgba >> 24), static_cast<std::uint8_t>(rgba >> 16),
                                             static_cast<std::uint8_t>(rgba >> 8), static_cast<std::uint8_t>(rgba)};
  std::uint32_t word;
  std::memcpy(&word, pixel.data(), sizeof word);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) std::memcpy(image.pixels.data() + i, &word, sizeof word);
  return image;
}

base::Result<base::Bytes, std::string> encode_png(const RgbaImage& image) {
  if (auto ok = check_size(image); !ok) return base::make_unexpected(ok.error());
  PngWrite w;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (png == nullptr) return base::make_unexpected(std::string("png_create_write_struct failed"));
  png_infop info = png_create_info_struct(png);
  std::vector<png_const_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) rows[y] = image.at(0, y);
  // libpng reports failures by long jumping here; nothing with a destructor
  // is made between this point and the jump.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    // Reached when no info struct could be made or after a jump from png_fail. The first case
    // leaves w.error empty, which selects the fixed message.
    png_destroy_write_struct(&png, &info);
    return base::make_unexpected(w.error.empty() ? std::string("png_create_info_struct failed") : w.error);
  }
  png_set_write_fn(png, &w, png_write_data, png_flush_data);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The cast only satisfies libpng's signature: writing reads the rows, which point into the
  // caller's image.
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return base::Bytes::from_vector(std::move(w.out));
}

base::Result<base::Bytes, std::string> encode_jpeg(const RgbaImage& image, int quality) {
  if (auto ok = check_size(image); !ok) return base::make_unexpected(ok.error());
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitCompress(), tjDestroy);
  if (!handle) return base::make_unexpected(std::string(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With `out` null the library allocates the buffer, which must go back through tjFree on either
  // path; the handle's deleter does not cover it. The 0 after the width means rows without
  // padding, and TJSAMP_444 keeps colour at full resolution. JPEG has no alpha, so the fourth byte
  // of each pixel is lost.
  const int rc = tjCompress2(handle.get(), image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGBA, &out, &size, TJSAMP_444, quality,
                             TJFLAG_ACCURATEDCT);
  if (rc != 0) {
    std::string text = tjGetErrorStr2(handle.get());
    tjFree(out);
    return base::make_unexpected(std::move(text));
  }
  auto bytes = base::Bytes::copy_from(std::span<const std::uint8_t>(out, size));
  tjFree(out);
  return bytes;
}

base::Result<base::Bytes, std::string> encode_webp_lossless(const RgbaImage& image) {
  if (auto ok = check_size(image); !ok) return base::make_unexpected(ok.error());
  std::uint8_t* out = nullptr;
  const std::size_t size =
      WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                             static_cast<int>(image.width * 4), &out);
  // A size of 0 is the encoder's only sign of failure. WebP allows at most 16383 pixels a side, so
  // an image of 16384 passes check_size and ends here. The simple lossless call may also change
  // the colour of fully transparent pixels, so those need not survive a round trip.
  if (size == 0) {
    WebPFree(out);
    return base::make_unexpected(std::string("WebPEncodeLosslessRGBA failed"));
  }
  auto bytes = base::Bytes::copy_from(std::span<const std::uint8_t>(out, size));
  WebPFree(out);
  return bytes;
}

base::Result<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> data) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    std::string error = image.message;
    png_image_free(&image);
    return base::make_unexpected(std::move(error));
  }
  // Asking for this format makes libpng convert grey, palette or 16-bit images to 8-bit RGBA. It
  // must be set before PNG_IMAGE_SIZE, which derives the buffer length from it.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  // The stride of 0 means packed rows. On success this call releases libpng's state itself.
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string error = image.message;
    png_image_free(&image);
    return base::make_unexpected(std::move(error));
  }
  return out;
}

base::Result<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> data) {
  std::unique_ptr<void, int (*)(tjhandle)> handle(tjInitDecompress(), tjDestroy);
  if (!handle) return base::make_unexpected(std::string(tjGetErrorStr2(nullptr)));
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), data.data(), static_cast<unsigned long>(data.size()), &width, &height,
                          &subsampling, &colourspace) != 0) {
    return base::make_unexpected(std::string(tjGetErrorStr2(handle.get())));
  }
  // The header's dimensions are checked before they decide how much memory is allocated.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return base::make_unexpected(std::string("the JPEG is empty or too large"));
  }
  RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4)};
  // The alpha byte of each pixel comes out as 255, as JPEG stores none.
  if (tjDecompress2(handle.get(), data.data(), static_cast<unsigned long>(data.size()), out.pixels.data(), width, 0,
                    height, TJPF_RGBA, 0) != 0) {
    return base::make_unexpected(std::string(tjGetErrorStr2(handle.get())));
  }
  return out;
}

base::Result<RgbaImage, std::string> decode_webp(std::span<const std::uint8_t> data) {
  int width = 0, height = 0;
  std::uint8_t* pixels = WebPDecodeRGBA(data.data(), data.size(), &width, &height);
  if (pixels == nullptr) return base::make_unexpected(std::string("WebPDecodeRGBA failed"));
  // The pixels are copied because the decoder's buffer must be released with WebPFree, which a
  // vector would not do.
  RgbaImage out{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                std::vector<std::uint8_t>(pixels, pixels + static_cast<std::size_t>(width) *
                                                               static_cast<std::size_t>(height) * 4)};
  WebPFree(pixels);
  return out;
}

}  // namespace norla::testing::agent
