#pragma once

// One WindowDraw of a frame channel to the picture its canvas takes. Pure
// computation, run on the blocking pool, one job per draw.

#include <memory>
#include <string>

#include "base/result.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/draw/decode_budget.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"

namespace desktop::session {

// Why a draw did not become pixels.
struct DrawDecodeError {
  std::string cause;
  std::string text() const { return "a draw cannot be decoded: " + cause; }
};

// Checks the draw's rectangle and encoding and decodes its picture; a raw
// picture shares the draw's bytes. Pictures count against `budget` for as
// long as they are held.
base::Result<DecodedDraw, DrawDecodeError> decode_window_draw(
    const ::marquen::norla::virtualdesktop::draw::v1::WindowDraw& draw, const std::shared_ptr<DecodeBudget>& budget);

}  // namespace desktop::session
