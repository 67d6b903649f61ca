#include "desktop/session/canvas/canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace desktop::session {

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  std::uint32_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

// The destination rectangle cut to a W x H canvas; empty when nothing is left.
struct Clipped {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool empty() const { return width == 0 || height == 0; }
};

Clipped clip(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t canvas_w,
             std::uint32_t canvas_h) {
  std::uint32_t right = std::min(canvas_w, saturating_add(x, w));
  std::uint32_t bottom = std::min(canvas_h, saturating_add(y, h));
  if (x >= right || y >= bottom) return {};
  return {right - x, bottom - y};
}

std::size_t row_offset(const Canvas& c, std::uint32_t x, std::uint32_t y) {
  return (std::size_t{y} * c.width + x) * 4;
}

void apply(Canvas& c, const decoded::Fill& d) {
  Clipped r = clip(d.x, d.y, d.width, d.height, c.width, c.height);
  if (r.empty()) return;
  std::uint8_t* first = c.pixels.data() + row_offset(c, d.x, d.y);
  for (std::uint32_t i = 0; i < r.width; ++i) std::memcpy(first + std::size_t{i} * 4, d.pixel.data(), 4);
  std::size_t row_bytes = std::size_t{r.width} * 4;
  for (std::uint32_t j = 1; j < r.height; ++j) {
    std::memcpy(c.pixels.data() + row_offset(c, d.x, d.y + j), first, row_bytes);
  }
  c.add_damage({d.x, d.y, r.width, r.height});
}

void apply(Canvas& c, const decoded::Copy& d) {
  Clipped dst = clip(d.x, d.y, d.width, d.height, c.width, c.height);
  if (dst.empty()) return;
  Clipped src = clip(d.source_x, d.source_y, dst.width, dst.height, c.width, c.height);
  if (src.empty()) return;
  std::uint32_t w = std::min(dst.width, src.width);
  std::uint32_t h = std::min(dst.height, src.height);
  std::size_t row_bytes = std::size_t{w} * 4;
  auto move_row = [&](std::uint32_t j) {
    std::memmove(c.pixels.data() + row_offset(c, d.x, d.y + j),
                 c.pixels.data() + row_offset(c, d.source_x, d.source_y + j), row_bytes);
  };
  // A scroll downwards copies from the bottom up, so no source row is
  // overwritten before it is read.
  if (d.y > d.source_y) {
    for (std::uint32_t j = h; j-- > 0;) move_row(j);
  } else {
    for (std::uint32_t j = 0; j < h; ++j) move_row(j);
  }
  c.add_damage({d.x, d.y, w, h});
}

// Where one output coordinate samples its source: centre-aligned bilinear.
struct Tap {
  std::uint32_t i0 = 0;
  std::uint32_t i1 = 0;
  float f = 0;
};

Tap tap(std::uint32_t out, std::uint32_t src_len, std::uint32_t dst_len) {
  float s = (static_cast<float>(src_len) / static_cast<float>(dst_len)) * (static_cast<float>(out) + 0.5f) - 0.5f;
  s = std::clamp(s, 0.0f, static_cast<float>(src_len - 1));
  float t = std::trunc(s);
  Tap result;
  result.i0 = static_cast<std::uint32_t>(t);
  result.f = s - t;
  result.i1 = std::min(result.i0 + 1, src_len - 1);
  return result;
}

std::uint8_t to_byte(float v) {
  // Half away from zero, exactly: v minus its integer part is exact, so the
  // comparison with one half decides as rounding the true value would
  // (adding 0.5 first could round up a value just below one half).
  v = std::clamp(v, 0.0f, 255.0f);
  float whole = static_cast<float>(static_cast<int>(v));
  if (v - whole >= 0.5f) whole += 1.0f;
  return static_cast<std::uint8_t>(whole);
}

// Scales only the clipped part of the destination: every output pixel
// depends on the source alone, so this equals scaling the whole image first.
// The horizontal blend of a source row is the same for every output row that
// samples it, so it is computed once per source row (in the same order of
// operations, so the result is unchanged) and the vertical blend then runs
// over whole rows.
void scale_into(Canvas& c, const decoded::Pixels& d, Clipped r) {
  const std::uint8_t* src = d.pixels.data();
  std::size_t src_stride = std::size_t{d.source_width} * 4;
  std::size_t n = std::size_t{r.width} * 4;
  std::vector<std::uint32_t> left(n), right(n);
  std::vector<float> weight_left(n), weight_right(n);
  for (std::uint32_t i = 0; i < r.width; ++i) {
    Tap col = tap(i, d.source_width, d.width);
    for (std::size_t ch = 0; ch < 4; ++ch) {
      left[i * 4 + ch] = col.i0 * 4 + static_cast<std::uint32_t>(ch);
      right[i * 4 + ch] = col.i1 * 4 + static_cast<std::uint32_t>(ch);
      weight_left[i * 4 + ch] = 1 - col.f;
      weight_right[i * 4 + ch] = col.f;
    }
  }
  auto blend_row = [&](std::uint32_t source_row, float* out) {
    const std::uint8_t* row = src + source_row * src_stride;
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = static_cast<float>(row[left[k]]) * weight_left[k] + static_cast<float>(row[right[k]]) * weight_right[k];
    }
  };
  std::vector<float> top(n), bottom(n);
  std::int64_t top_row = -1, bottom_row = -1;
  for (std::uint32_t j = 0; j < r.height; ++j) {
    Tap row = tap(j, d.source_height, d.height);
    if (top_row != row.i0) {
      if (bottom_row == row.i0) {
        std::swap(top, bottom);
        std::swap(top_row, bottom_row);
      } else {
        blend_row(row.i0, top.data());
        top_row = row.i0;
      }
    }
    if (bottom_row != row.i1) {
      blend_row(row.i1, bottom.data());
      bottom_row = row.i1;
    }
    float fy = row.f;
    std::uint8_t* out = c.pixels.data() + row_offset(c, d.x, d.y + j);
    for (std::size_t k = 0; k < n; ++k) out[k] = to_byte(top[k] * (1 - fy) + bottom[k] * fy);
  }
}

void apply(Canvas& c, const decoded::Pixels& d) {
  if (d.source_width == 0 || d.source_height == 0 ||
      d.pixels.size() != std::size_t{d.source_width} * d.source_height * 4) {
    return;  // not a picture this canvas can read; the decoder never makes one
  }
  Clipped r = clip(d.x, d.y, d.width, d.height, c.width, c.height);
  if (r.empty()) return;
  if (d.source_width == d.width && d.source_height == d.height && d.x == 0 && d.width == c.width) {
    // Full rows on both sides: one block, which lets memcpy stream it.
    std::memcpy(c.pixels.data() + row_offset(c, 0, d.y), d.pixels.data(), std::size_t{r.height} * d.width * 4);
  } else if (d.source_width == d.width && d.source_height == d.height) {
    std::size_t row_bytes = std::size_t{r.width} * 4;
    for (std::uint32_t j = 0; j < r.height; ++j) {
      std::memcpy(c.pixels.data() + row_offset(c, d.x, d.y + j),
                  d.pixels.data() + std::size_t{j} * d.width * 4, row_bytes);
    }
  } else {
    scale_into(c, d, r);
  }
  c.add_damage({d.x, d.y, r.width, r.height});
}

// A picture of the canvas's own size at (0, 0) becomes the canvas's pixels
// without a copy, and the canvas's old bytes go back with the draw. Only
// while this draw holds the storage alone: one count for `storage`, one for
// `pixels`, which shares it; another holder would see the bytes change.
bool take(Canvas& c, decoded::Pixels& d) {
  if (!d.storage || d.storage.use_count() != 2) return false;
  if (d.x != 0 || d.y != 0 || d.width != c.width || d.height != c.height || d.source_width != c.width ||
      d.source_height != c.height) {
    return false;
  }
  if (!d.storage->exchange(d.pixels, c.pixels)) return false;
  d.pixels = {};
  c.add_damage({0, 0, c.width, c.height});
  return true;
}

// Takes `more` bytes from the session's budget when they fit.
bool take_budget(std::atomic<std::uint64_t>& used, std::uint64_t more, std::uint64_t limit) {
  std::uint64_t now = used.load();
  do {
    if (more > limit || now > limit - more) return false;
  } while (!used.compare_exchange_weak(now, now + more));
  return true;
}

// Gives the canvas the size w x h, keeping the overlapping top-left block.
base::Result<void, CanvasError> resize(Canvas& c, std::uint64_t& reserved, std::atomic<std::uint64_t>& used,
                                      std::uint64_t limit, std::uint32_t w, std::uint32_t h) {
  std::uint64_t bytes = std::uint64_t{w} * h * 4;
  if (bytes > reserved) {
    if (!take_budget(used, bytes - reserved, limit)) return base::make_unexpected(CanvasError::OverBudget);
  }
  std::vector<std::uint8_t> pixels;
  try {
    pixels.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    if (bytes > reserved) used -= bytes - reserved;
    return base::make_unexpected(CanvasError::OverBudget);
  }
  std::uint32_t rows = std::min(c.height, h);
  std::size_t row_bytes = std::size_t{std::min(c.width, w)} * 4;
  for (std::uint32_t j = 0; j < rows && row_bytes > 0; ++j) {
    std::memcpy(pixels.data() + std::size_t{j} * w * 4, c.pixels.data() + std::size_t{j} * c.width * 4,
                row_bytes);
  }
  if (bytes < reserved) used -= reserved - bytes;
  reserved = bytes;
  c.pixels = std::move(pixels);
  c.width = w;
  c.height = h;
  c.damage.assign(1, DamageRect{0, 0, w, h});
  return {};
}

}  // namespace

void Canvas::add_damage(DamageRect rect) {
  if (damage.size() < kMaxDamageRects) {
    damage.push_back(rect);
    return;
  }
  std::uint64_t left = rect.x;
  std::uint64_t top = rect.y;
  std::uint64_t right = std::uint64_t{rect.x} + rect.width;
  std::uint64_t bottom = std::uint64_t{rect.y} + rect.height;
  for (const DamageRect& d : damage) {
    left = std::min<std::uint64_t>(left, d.x);
    top = std::min<std::uint64_t>(top, d.y);
    right = std::max<std::uint64_t>(right, std::uint64_t{d.x} + d.width);
    bottom = std::max<std::uint64_t>(bottom, std::uint64_t{d.y} + d.height);
  }
  // Every rectangle lies inside the canvas, so the box fits in 32 bits.
  damage.assign(1, DamageRect{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(top),
                              static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)});
}

std::size_t held_bytes(const DecodedDraw& draw) {
  if (const auto* p = std::get_if<decoded::Pixels>(&draw)) return p->pixels.size();
  return 0;
}

std::string_view canvas_error_text(CanvasError error) {
  switch (error) {
    case CanvasError::TooLarge:
      return "the window is too large for a canvas";
    case CanvasError::OverBudget:
      return "the session's canvases would pass their memory limit";
  }
  return "the window is too large for a canvas";
}

SharedCanvas::~SharedCanvas() { *budget_used_ -= reserved_; }

CanvasMap::CanvasMap(CanvasLimits limits)
    : limits_(limits), budget_used_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

CanvasHandle CanvasMap::canvas_for_window(std::uint64_t window_id) const {
  std::lock_guard lock(mutex_);
  auto it = canvases_.find(window_id);
  return it == canvases_.end() ? nullptr : it->second;
}

void CanvasMap::remove_canvas(std::uint64_t window_id) {
  CanvasHandle removed;
  {
    std::lock_guard lock(mutex_);
    auto it = canvases_.find(window_id);
    if (it == canvases_.end()) return;
    removed = std::move(it->second);
    canvases_.erase(it);
  }
  // The last handle, if it was ours, frees the pixels outside the map lock.
}

base::Result<void, CanvasError> CanvasMap::write_draws(std::uint64_t window_id, std::uint32_t width,
                                                      std::uint32_t height, std::uint64_t resize_counter,
                                                      std::vector<DecodedDraw> draws) {
  if (width > limits_.max_side || height > limits_.max_side) {
    return base::make_unexpected(CanvasError::TooLarge);
  }
  CanvasHandle handle;
  bool created = false;
  {
    std::lock_guard lock(mutex_);
    auto& slot = canvases_[window_id];
    if (!slot) {
      // Pixels are allocated under the canvas lock below, never the map's:
      // a new canvas starts empty with the given counter and is sized there.
      slot = CanvasHandle(new SharedCanvas(budget_used_));
      created = true;
    }
    handle = slot;
  }
  base::Result<void, CanvasError> result;
  {
    std::lock_guard lock(handle->mutex_);
    Canvas& c = handle->canvas_;
    bool size_differs = created || width != c.width || height != c.height;
    if (size_differs) {
      result = resize(c, handle->reserved_, *budget_used_, limits_.max_total_bytes, width, height);
    }
    // A different size takes the given counter even when it is lower.
    if (result && (size_differs || resize_counter > c.resize_counter)) c.resize_counter = resize_counter;
    if (result) {
      for (DecodedDraw& draw : draws) {
        auto* picture = std::get_if<decoded::Pixels>(&draw);
        if (picture && take(c, *picture)) continue;
        std::visit([&](const auto& d) { apply(c, d); }, draw);
      }
    }
  }
  if (!result && created) {
    std::lock_guard lock(mutex_);
    auto it = canvases_.find(window_id);
    if (it != canvases_.end() && it->second == handle) canvases_.erase(it);
  }
  return result;
}

}  // namespace desktop::session
