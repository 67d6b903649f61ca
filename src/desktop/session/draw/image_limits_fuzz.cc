// What the program does around the system's PNG, JPEG and WebP decoders:
// the size checks made before a decoder is let loose and what comes out.
// Pictures are made with the stock encoders in every form the decoders
// take, then cut short or changed, and decoded under limits the input
// chooses: an expected size, an output bound and a shared budget. Nothing
// may crash or trip a sanitizer, and a decoded picture
//   - holds exactly 4 bytes for each of its pixels, within the sides and
//     the output bound, and of the expected size when one was given;
//   - counts against the budget while it lives, and gives it all back.
//
// Input: the picture's kind, sides and colours, how it is damaged, then
// the limits.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "desktop/session/draw/image_decoders.h"
#include "desktop/session/draw/testing/encode_images.h"

using namespace desktop::session;

namespace {

using base::testing::FuzzInput;
using base::testing::fuzz_require;

// Small, anywhere up to the largest side, or at it.
std::uint32_t side(std::uint8_t b) {
  switch (b >> 6) {
    case 0: return 1 + (b & 0x3f);
    case 1: return 1 + (b & 0x3f) * 260;
    default: return kMaxImageSide - 4 + (b & 7);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t kind = in.byte();
  std::uint32_t w = side(in.byte()), h = side(in.byte());
  // Large pictures are long and thin, so that they stay cheap to make.
  std::uint32_t& shorter = w > h ? h : w;
  while (std::uint64_t{w} * h > (std::uint64_t{1} << 16)) shorter = std::max<std::uint32_t>(1, shorter / 4);
  auto bytes = testing::encode_picture(kind, w, h, in.byte());
  testing::damage_picture(bytes, in);

  const std::uint8_t choice = in.byte();
  ImageLimits limits;
  if (choice & 1) limits.expected = ImageSize{choice & 2 ? w : side(in.byte()), choice & 4 ? h : side(in.byte())};
  if (choice & 8) {
    const std::uint64_t bound = in.byte();
    limits.max_output_bytes = bound << (in.byte() % 24);
  }
  std::shared_ptr<DecodeBudget> budget;
  if (choice & 0x10) {
    budget = DecodeBudget::create(std::uint64_t{in.byte()} << 14);
    limits.budget = budget;
  }
  {
    base::Result<DecodedImage, std::string> decoded = base::make_unexpected(std::string());
    switch ((choice >> 5) % 3) {
      case 0: decoded = decode_png(bytes, limits); break;
      case 1: decoded = decode_jpeg(bytes, limits); break;
      default: decoded = decode_webp(bytes, limits); break;
    }
    if (!decoded) {
      fuzz_require(!decoded.error().empty());
    } else {
      const std::uint64_t pixels = std::uint64_t{decoded->width} * decoded->height;
      fuzz_require(decoded->width >= 1 && decoded->height >= 1);
      fuzz_require(decoded->width <= kMaxImageSide && decoded->height <= kMaxImageSide);
      fuzz_require(decoded->rgba.size() == pixels * 4 && pixels * 4 <= limits.max_output_bytes);
      if (limits.expected) fuzz_require(*limits.expected == (ImageSize{decoded->width, decoded->height}));
      if (budget) fuzz_require(budget->in_use() >= decoded->rgba.size());
    }
  }
  if (budget) fuzz_require(budget->in_use() == 0);
  return 0;
}
