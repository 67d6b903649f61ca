// Frames in the session loop: frame channel events go into the frame table,
// draws are admitted and decoded on the blocking pool, and every change that
// may finish a frame runs frame delivery.

#include <utility>

#include "base/blocking.h"
#include "base/log.h"
#include "desktop/session/draw/decode_window_draw.h"
#include "desktop/session/frames/frame_delivery.h"
#include "desktop/session/seamless/loop/session_state.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace {

namespace drawv1 = ::marquen::norla::virtualdesktop::draw::v1;
constexpr std::string_view kFramesLog = "desktop_session::frames";

// Carries what frame delivery produces to its two destinations, the application's sink and the
// draw channel. It keeps a reference to the loop's state, so it is made for one delivery and goes
// away with it.
class LoopDeliveryTarget final : public FrameDeliveryTarget {
 public:
  explicit LoopDeliveryTarget(SeamlessState& s) : s_(s) {}
  void canvases_changed(std::vector<std::uint64_t> window_ids) override {
    (*s_.sink)(seamless_event::CanvasesChanged{std::move(window_ids)});
  }
  // A failed write is ignored here and does not stop the delivery.
  base::Task<void> send(drawv1::ClientMessage message) override {
    (void)co_await virtualdesktop::transport::send_message(s_.draw, message);
  }

 private:
  SeamlessState& s_;
};

// Takes its arguments by value, because it runs detached from the loop and may outlive the call
// that started it. The decoding runs on the blocking pool, and its result, good or failed, goes
// back to the loop as an event, so this task never touches the frame table itself.
base::Task<void> decode_draw(drawv1::WindowDraw draw, std::shared_ptr<DecodeBudget> budget,
                             base::Sender<LoopEvent> events, std::uint64_t frame_id, std::uint32_t slot) {
  auto result = co_await base::spawn_blocking(
      [draw = std::move(draw), budget = std::move(budget)] { return decode_window_draw(draw, budget); });
  // After the loop has ended the pixels are dropped here.
  events.send_now(LoopEvent{loop_event::DrawDecoded{std::move(result), frame_id, slot}, {}});
}

// Files the draw in its frame and starts its decoding, or gives the frame up
// when the table will not take it.
void admit_frame_draw(SeamlessState& s, drawv1::WindowDraw draw) {
  // Copied out first, since the draw is moved into the decoding task below.
  const std::uint64_t frame_id = draw.frame_id;
  // The slot is taken before decoding starts, so a draw that finishes ahead of an earlier one
  // still lands in its own place.
  auto slot = s.frames.reserve_draw(frame_id, draw.window_id, draw.encoding == drawv1::Encoding::Copy);
  if (!slot) {
    s.frames.fail_frame(frame_id);
    return;
  }
  // Beside the loop, so that the decoded draw comes back without a further hop.
  base::spawn_beside(s.executor, decode_draw(std::move(draw), s.decode_budget, s.events, frame_id,
                                             static_cast<std::uint32_t>(*slot)))
      .detach();
}

}  // namespace

void record_window_size(SeamlessState& s, const wv1::Window& window) {
  // A window without geometry is recorded as 0 by 0.
  const std::uint32_t width = window.geometry ? window.geometry->width : 0;
  const std::uint32_t height = window.geometry ? window.geometry->height : 0;
  {
    // The lock covers the shared sizes only and is released before the frame table is told.
    std::lock_guard lock(s.window_sizes->mutex);
    (void)s.window_sizes->sizes.record(window.window_id, window.resize_counter, width, height);
  }
  s.frames.window_recorded(window.window_id, s.clock.now());
}

void forget_window(SeamlessState& s, std::uint64_t window_id) {
  s.frames.forget_window(window_id);
  std::lock_guard lock(s.window_sizes->mutex);
  s.window_sizes->sizes.destroy(window_id);
}

// When this is empty, the session loop has no timer to set for frames.
std::optional<base::Clock::time_point> frame_deadline(const SeamlessState& s) { return s.frames.next_deadline(); }

base::Task<void> handle_frame_event(SeamlessState& s, LoopEventPayload event) {
  namespace le = loop_event;
  // A start and a draw return without a delivery. An end, a closed channel and a decoded draw,
  // even a failed one, go on to the delivery at the bottom.
  if (auto* start = std::get_if<le::FrameStart>(&event)) {
    base::log::trace(kFramesLog, "a frame starts",
                     {{"frame_id", start->frame_id}, {"references", start->references.size()}});
    if (!s.frames.begin_frame(start->frame_id, start->references)) {
      base::log::debug(kSeamlessLog, "a frame that cannot begin", {{"frame_id", start->frame_id}});
    }
    co_return;
  }
  if (auto* draw = std::get_if<le::FrameDraw>(&event)) {
    admit_frame_draw(s, std::move(draw->draw));
    co_return;
  }
  if (auto* end = std::get_if<le::FrameEnd>(&event)) {
    base::log::trace(kFramesLog, "a frame ends", {{"frame_id", end->frame_id}, {"draw_count", end->draw_count}});
    // Decoding runs beside the loop, so an end with a draw_count of 3 can arrive when only two
    // draws are decoded; the event of the third draw then runs delivery again.
    s.frames.end_frame(end->frame_id, end->draw_count, s.clock.now());
  } else if (auto* closed = std::get_if<le::FrameChannelClosed>(&event)) {
    base::log::trace(kFramesLog, "a frame channel closes before its end",
                     {{"frame_id", closed->frame_id}, {"reset", closed->reset}});
    s.frames.close_frame(closed->frame_id, closed->reset);
  } else if (auto* decoded = std::get_if<le::DrawDecoded>(&event)) {
    if (decoded->result) {
      s.frames.add_draw(decoded->frame_id, decoded->slot, std::move(*decoded->result));
    } else {
      base::log::debug(kSeamlessLog, "a draw was not decoded",
                       {{"error", decoded->result.error().text()}, {"frame_id", decoded->frame_id}});
      s.frames.fail_frame(decoded->frame_id);
    }
  } else {
    co_return;
  }
  co_await deliver_frames(s);
}

// Only removes the frames. The caller runs deliver_frames afterwards, since the removal may change
// what can be delivered.
void cancel_frames(SeamlessState& s, const std::vector<std::uint64_t>& frame_ids) {
  for (auto id : frame_ids) s.frames.remove_frame(id);
}

base::Task<void> deliver_frames(SeamlessState& s) {
  LoopDeliveryTarget target(s);
  // The five arguments select the function of frame delivery, not this one-argument overload.
  // `target` lives in this coroutine's frame, so it stays valid while the call is awaited.
  co_await desktop::session::deliver_frames(s.frames, *s.window_sizes, *s.canvases, s.clock.now(), target);
}

base::Task<void> request_frame(SeamlessState& s, std::uint64_t window_id) {
  drawv1::ClientMessage message;
  message.set_frame_request().window_id = window_id;
  (void)co_await virtualdesktop::transport::send_message(s.draw, message);
}

}  // namespace desktop::session
