#pragma once

// The client's copy of the pixels of each remote window. The session task is
// the only writer (write_draws, at frame delivery); the window host on the
// main thread reads a canvas and empties its damage when it uploads. The map
// lock and a canvas lock are never held together.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/canvas/pixel_storage.h"

namespace desktop::session {

// An area written since the host last uploaded the canvas; always inside it.
struct DamageRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DamageRect&, const DamageRect&) = default;
};

inline constexpr std::size_t kMaxDamageRects = 64;

// One remote window's pixels: RGBA, straight alpha, rows top to bottom with a
// stride of exactly width * 4 bytes. Areas never drawn are transparent black.
struct Canvas {
  std::vector<std::uint8_t> pixels;
  // At most kMaxDamageRects entries.
  std::vector<DamageRect> damage;
  std::uint64_t resize_counter = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  // Appends `rect`; a 65th rectangle collapses the list into one bounding box.
  void add_damage(DamageRect rect);
};

// The decoded form of one draw (see draw/decode_window_draw.h).
namespace decoded {

// An image to copy to (x, y), scaled to width x height when its own size
// differs. `pixels` holds exactly source_width * source_height * 4 bytes.
struct Pixels {
  base::Bytes pixels;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  // The decoder's storage that `pixels` views and shares, when it may
  // change hands: a canvas of the picture's own size that the draw covers
  // takes it instead of a copy, if this draw is its only holder.
  std::shared_ptr<PixelStorage> storage;
};

// The rectangle set to one RGBA pixel.
struct Fill {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::array<std::uint8_t, 4> pixel{};
};

// A rectangle of the canvas itself, from (source_x, source_y) to (x, y).
struct Copy {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_x = 0;
  std::uint32_t source_y = 0;
};

}  // namespace decoded

using DecodedDraw = std::variant<decoded::Pixels, decoded::Fill, decoded::Copy>;

// The bytes a decoded draw holds on to (its image).
std::size_t held_bytes(const DecodedDraw& draw);

// Why a window gets no canvas of the size asked for. The peer chooses window
// sizes, so canvases are capped instead of letting an allocation fail.
enum class CanvasError {
  // A side above the limit.
  TooLarge,
  // All canvases of the session together would pass their memory limit.
  OverBudget,
};

std::string_view canvas_error_text(CanvasError error);

struct CanvasLimits {
  // At least the largest side of a draw.
  std::uint32_t max_side = 16384;
  // Pixel bytes of every canvas of one session together.
  std::uint64_t max_total_bytes = std::uint64_t{512} << 20;
};

class CanvasMap;

// A canvas shared between the map and its readers; it lives as long as
// anyone holds it, and its pixel bytes count against the session's budget
// until then.
class SharedCanvas {
 public:
  // The canvas locked for the holder's scope.
  class Locked {
   public:
    Canvas& operator*() const { return *canvas_; }
    Canvas* operator->() const { return canvas_; }

   private:
    friend class SharedCanvas;
    Locked(std::mutex& mutex, Canvas& canvas) : lock_(mutex), canvas_(&canvas) {}
    std::unique_lock<std::mutex> lock_;
    Canvas* canvas_;
  };

  SharedCanvas(const SharedCanvas&) = delete;
  SharedCanvas& operator=(const SharedCanvas&) = delete;
  ~SharedCanvas();

  Locked lock() { return Locked(mutex_, canvas_); }

 private:
  friend class CanvasMap;
  explicit SharedCanvas(std::shared_ptr<std::atomic<std::uint64_t>> budget_used)
      : budget_used_(std::move(budget_used)) {}

  std::mutex mutex_;
  Canvas canvas_;
  // Guarded by mutex_: the bytes this canvas has taken from the budget.
  std::uint64_t reserved_ = 0;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_used_;
};

using CanvasHandle = std::shared_ptr<SharedCanvas>;

// The canvases of one session by window id, shared by the session loop and
// its window host.
class CanvasMap {
 public:
  explicit CanvasMap(CanvasLimits limits = {});

  // A new handle of the window's canvas, or null.
  CanvasHandle canvas_for_window(std::uint64_t window_id) const;

  // Writes one window's draws of one presented frame, sizing the canvas to
  // width x height for `resize_counter` first. The only writer. A size past
  // the limits changes nothing and drops the draws.
  base::Result<void, CanvasError> write_draws(std::uint64_t window_id, std::uint32_t width,
                                             std::uint32_t height, std::uint64_t resize_counter,
                                             std::vector<DecodedDraw> draws);

  // The window was destroyed; a handle still held elsewhere stays valid.
  void remove_canvas(std::uint64_t window_id);

  // Pixel bytes of all live canvases of the session, those already removed
  // from the map but still held included.
  std::uint64_t bytes_in_use() const { return budget_used_->load(); }

 private:
  CanvasLimits limits_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_used_;
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, CanvasHandle> canvases_;
};

using SharedCanvasMap = std::shared_ptr<CanvasMap>;

}  // namespace desktop::session
