/*
 * Turns one WindowDraw into the DecodedDraw variant that a canvas applies. check_window_draw runs
 * first and yields the size the picture must have. Copy and Fill then return at once, Raw wraps
 * the message bytes, and the compressed encodings go to the image decoders under limits built from
 * that size, sharing one tail that reports their errors and compares sizes.
 */
#include "desktop/session/draw/decode_window_draw.h"

#include "desktop/session/draw/image_decoders.h"
#include "norla/proto/draw/draw_helpers.h"

namespace desktop::session {

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;

namespace {

base::unexpected<DrawDecodeError> refused(std::string cause) {
  return base::make_unexpected(DrawDecodeError{std::move(cause)});
}

}  // namespace

base::Result<DecodedDraw, DrawDecodeError> decode_window_draw(const v1::WindowDraw& draw,
                                                              const std::shared_ptr<DecodeBudget>& budget) {
  auto source = norla::proto::draw::check_window_draw(draw);
  if (!source) return refused(std::move(source.error()));
  // The size the data is encoded at, not always that of the draw's rectangle: a 16 x 12 draw with
  // a scaled size of 8 x 6 expects an 8 x 6 picture.
  ImageSize expected{source->width, source->height};
  auto pixels = [&](base::Bytes rgba, std::shared_ptr<PixelStorage> storage) -> DecodedDraw {
    return decoded::Pixels{.pixels = std::move(rgba), .x = draw.x, .y = draw.y, .width = draw.width,
                           .height = draw.height, .source_width = expected.width,
                           .source_height = expected.height, .storage = std::move(storage)};
  };
  // `expected` lets a decoder refuse a wrong header size before it allocates anything.
  ImageLimits limits{.expected = expected,
                     .max_output_bytes = std::uint64_t{kMaxImageSide} * kMaxImageSide * 4,
                     .budget = budget};
  base::Result<DecodedImage, std::string> image;
  switch (draw.encoding) {
    case v1::Encoding::Copy:
      return decoded::Copy{.x = draw.x, .y = draw.y, .width = draw.width, .height = draw.height,
                           .source_x = draw.source_x, .source_y = draw.source_y};
    case v1::Encoding::Fill:
      return decoded::Fill{.x = draw.x, .y = draw.y, .width = draw.width, .height = draw.height,
                           .pixel = norla::proto::draw::fill_rgba(draw.fill_pixel)};
    case v1::Encoding::Raw: {
      // The length is checked: the picture is width x height, which must be
      // the source size too.
      if (expected != ImageSize{draw.width, draw.height}) {
        return refused(image_size_mismatch({draw.width, draw.height}, expected));
      }
      // Nothing is copied here: the slice returned keeps the message buffer alive and charged
      // until its last copy is gone.
      auto held = budget->hold(draw.data);
      if (!held) return refused(std::string(kDecodeBudgetSpent));
      // A message buffer's bytes are copied in: others may share them.
      return pixels(std::move(*held), nullptr);
    }
    case v1::Encoding::Png:
      image = decode_png(draw.data, limits);
      break;
    case v1::Encoding::Jpeg:
      image = decode_jpeg(draw.data, limits);
      break;
    case v1::Encoding::Webp:
      image = decode_webp(draw.data, limits);
      break;
    default:
      // check_window_draw refuses every other value.
      return refused(std::string("unknown encoding"));
  }
  if (!image) return refused(std::move(image.error()));
  if (ImageSize{image->width, image->height} != expected) {
    return refused(image_size_mismatch({image->width, image->height}, expected));
  }
  // With `storage` the canvas can swap vectors instead of copying when the picture covers it.
  return pixels(std::move(image->rgba), std::move(image->storage));
}

}  // namespace desktop::session
