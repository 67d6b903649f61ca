#pragma once

// What a window's canvas must hold after a participant applied draws, worked
// out independently of the participant's own canvas: draws in order, each
// clipped to the canvas; images decoded with the plain library calls and,
// when their size differs from the destination, scaled by centre-aligned
// bilinear interpolation in single precision (rounded half away from zero);
// fills set the clipped rectangle; copies move the canvas's own pixels with
// overlap handled as a scroll.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"
#include "testing/agent/image_codecs.h"

namespace norla::testing::agent {

// Applies `draws` to `canvas` (the canvas's size stays); fails on a draw
// whose picture does not decode or is not of its source size.
base::Result<void, std::string> apply_draws(RgbaImage& canvas,
                                            std::span<const ::marquen::norla::virtualdesktop::draw::v1::WindowDraw> draws);

// `image` scaled to `width` x `height` as a participant scales image draws.
RgbaImage scale_bilinear(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

}  // namespace norla::testing::agent
