// Arbitrary bytes as a WindowDraw; a draw that decodes must describe a
// picture of exactly its source size, inside the draw limits.

#include <cstdint>
#include <cstdlib>

#include "desktop/session/draw/decode_window_draw.h"

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;
using namespace desktop::session;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto draw = v1::WindowDraw::decode(std::span(data, size));
  if (!draw) return 0;
  // Small budget: every claimed size has to fit it first.
  static auto budget = DecodeBudget::create(std::uint64_t{64} << 20);
  auto result = decode_window_draw(*draw, budget);
  if (!result) {
    if (result.error().cause.empty()) std::abort();
    return 0;
  }
  if (draw->width == 0 || draw->height == 0 || draw->width > 16384 || draw->height > 16384) std::abort();
  if (auto* p = std::get_if<decoded::Pixels>(&*result)) {
    if (p->width != draw->width || p->height != draw->height) std::abort();
    if (p->pixels.size() != std::size_t{p->source_width} * p->source_height * 4) std::abort();
    bool scaled = draw->scaled_size && draw->scaled_size->width != 0 && draw->scaled_size->height != 0;
    std::uint32_t sw = scaled ? draw->scaled_size->width : draw->width;
    std::uint32_t sh = scaled ? draw->scaled_size->height : draw->height;
    if (p->source_width != sw || p->source_height != sh) std::abort();
    // The canvas takes it whatever the position (clipped).
    CanvasMap map;
    if (!map.write_draws(1, 64, 64, 0, {std::move(*result)})) std::abort();
  }
  if (budget->in_use() != 0) std::abort();
  return 0;
}
