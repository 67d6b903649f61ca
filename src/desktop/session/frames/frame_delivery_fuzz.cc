// Frame delivery with the peer's numbers over their whole range: frame ids,
// window ids and resize counters anywhere in 64 bits (0 and the largest
// value included), window sizes and draw rectangles anywhere in 32, against
// canvases with a small memory limit. Nothing may crash or trip a sanitizer,
// and after every delivery pass:
//   - each changed window is named once, and has a canvas;
//   - every canvas holds exactly width * height pixels, no larger than the
//     limits, with its damage inside it, and all of them fit the budget;
//   - completion reports never go back, list only ids above the completed
//     mark in ascending order and stay within the report's bound;
//   - no frame is asked for window 0, which no reference may name.
//
// Input: records of an operation byte and its argument bytes.

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

#include "base/testing/fuzz_input.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/frames/frame_delivery.h"

using namespace desktop::session;
namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;

namespace {

using base::testing::FuzzInput;
using base::testing::fuzz_require;

struct Target final : FrameDeliveryTarget {
  void canvases_changed(std::vector<std::uint64_t> ids) override { changed.push_back(std::move(ids)); }
  base::Task<void> send(v1::ClientMessage message) override {
    sent.push_back(std::move(message));
    co_return;
  }
  std::vector<std::vector<std::uint64_t>> changed;
  std::vector<v1::ClientMessage> sent;
};

DecodedDraw draw_from(FuzzInput& in) {
  const std::uint8_t kind = in.byte() % 3;
  const std::uint32_t x = in.spread_u32(), y = in.spread_u32(), w = in.spread_u32(), h = in.spread_u32();
  if (kind == 0) return decoded::Fill{.x = x, .y = y, .width = w, .height = h, .pixel = {1, 2, 3, 4}};
  if (kind == 1) {
    return decoded::Copy{
        .x = x, .y = y, .width = w, .height = h, .source_x = in.spread_u32(), .source_y = in.spread_u32()};
  }
  // A picture small enough to make here, scaled to any size.
  const std::uint32_t sw = 1 + in.byte() % 16, sh = 1 + in.byte() % 16;
  std::vector<std::uint8_t> pixels(std::size_t{sw} * sh * 4, in.byte());
  return decoded::Pixels{.pixels = base::Bytes::copy_from(pixels), .x = x, .y = y, .width = w, .height = h,
                         .source_width = sw, .source_height = sh, .storage = nullptr};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static base::testing::TestRuntime rt;
  FuzzInput in(data, size);
  FrameTable frames;
  SharedWindowSizes sizes;
  // Small limits, so that sizes past them and budgets spent are met often.
  CanvasLimits limits;
  limits.max_side = 1024;
  limits.max_total_bytes = std::uint64_t{4} << 20;
  CanvasMap canvases(limits);
  Target target;
  Instant now{};
  std::set<std::uint64_t> windows;  // every window id named so far
  std::uint64_t reported_through = 0;
  std::uint64_t reported_count = 0;

  while (!in.done()) {
    const std::uint8_t op = in.byte() % 10;
    switch (op) {
      case 0: {
        const std::uint64_t frame = in.spread_u64();
        std::vector<FrameTable::FrameReference> refs(in.byte() % 4);
        for (auto& r : refs) {
          r = {.window_id = in.spread_u64(), .reference_frame_id = in.spread_u64(), .resize_counter = in.spread_u64()};
          windows.insert(r.window_id);
        }
        (void)frames.begin_frame(frame, refs);
        break;
      }
      case 1: {
        const std::uint64_t frame = in.spread_u64(), window = in.spread_u64();
        DecodedDraw draw = draw_from(in);
        auto slot = frames.reserve_draw(frame, window, std::holds_alternative<decoded::Copy>(draw));
        if (!slot) {
          frames.fail_frame(frame);
        } else {
          frames.add_draw(frame, *slot, std::move(draw));
        }
        break;
      }
      case 2: {
        const std::uint64_t frame = in.spread_u64();
        frames.end_frame(frame, in.byte() % 4, now);
        break;
      }
      case 3: {
        const std::uint64_t frame = in.spread_u64();
        frames.close_frame(frame, in.byte() & 1);
        break;
      }
      case 4: {
        const std::uint64_t frame = in.spread_u64();
        frames.remove_frame(frame);
        break;
      }
      case 5: {
        const std::uint64_t window = in.spread_u64(), counter = in.spread_u64();
        const std::uint32_t w = in.spread_u32(), h = in.spread_u32();
        windows.insert(window);
        std::lock_guard lock(sizes.mutex);
        (void)sizes.sizes.record(window, counter, w, h);
        break;
      }
      case 6: {
        const std::uint64_t window = in.spread_u64();
        frames.forget_window(window);
        {
          std::lock_guard lock(sizes.mutex);
          sizes.sizes.destroy(window);
        }
        canvases.remove_canvas(window);
        break;
      }
      case 7:
        now += std::chrono::milliseconds(in.byte()) * 20;
        break;
      default: {
        target.changed.clear();
        target.sent.clear();
        fuzz_require(rt.run(deliver_frames(frames, sizes, canvases, now, target)).has_value());
        fuzz_require(target.changed.size() <= 1);
        for (const auto& ids : target.changed) {
          fuzz_require(!ids.empty());
          fuzz_require(std::set<std::uint64_t>(ids.begin(), ids.end()).size() == ids.size());
          for (std::uint64_t id : ids) fuzz_require(canvases.canvas_for_window(id) != nullptr);
        }
        for (const auto& m : target.sent) {
          if (const auto* r = m.frame_request()) {
            fuzz_require(r->window_id != 0 && windows.contains(r->window_id));
          } else if (const auto* c = m.completion()) {
            fuzz_require(c->completed_through >= reported_through && c->completed_count >= reported_count);
            fuzz_require(c->completed_ids.size() <= 64);
            for (std::size_t i = 0; i < c->completed_ids.size(); ++i) {
              fuzz_require(c->completed_ids[i] > c->completed_through);
              if (i > 0) fuzz_require(c->completed_ids[i - 1] < c->completed_ids[i]);
            }
            reported_through = c->completed_through;
            reported_count = c->completed_count;
          } else {
            fuzz_require(false);
          }
        }
        std::uint64_t bytes = 0;
        for (std::uint64_t id : windows) {
          auto handle = canvases.canvas_for_window(id);
          if (!handle) continue;
          auto c = handle->lock();
          fuzz_require(c->width <= limits.max_side && c->height <= limits.max_side);
          fuzz_require(c->pixels.size() == std::size_t{c->width} * c->height * 4);
          fuzz_require(c->damage.size() <= kMaxDamageRects);
          for (const auto& d : c->damage) {
            fuzz_require(std::uint64_t{d.x} + d.width <= c->width && std::uint64_t{d.y} + d.height <= c->height);
          }
          bytes += c->pixels.size();
        }
        fuzz_require(bytes <= canvases.bytes_in_use() && canvases.bytes_in_use() <= limits.max_total_bytes);
        break;
      }
    }
    fuzz_require(frames.frames_in_progress() <= FrameTable::kMaxFramesInProgress);
  }
  return 0;
}
