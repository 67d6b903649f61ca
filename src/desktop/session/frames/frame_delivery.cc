/*
 * Carries out one delivery pass over what the frame table presents. Draws go into the canvases
 * first and the host is told once about all changed windows; after that come the messages that may
 * wait on the channel, fresh frame requests before the completion report. Completion is therefore
 * never reported ahead of the canvas writes of its pass.
 */
#include "desktop/session/frames/frame_delivery.h"

#include <algorithm>

#include "base/log.h"

namespace desktop::session {

namespace v1 = ::marquen::norla::virtualdesktop::draw::v1;

namespace {
constexpr std::string_view kFrames = "desktop_session::frames";
constexpr std::string_view kSeamless = "desktop_session::seamless";

// Formats ids for the log: 4 and 5 give "[4, 5]", an empty list "[]".
std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + "]";
}
}  // namespace

base::Task<void> deliver_frames(FrameTable& frames, SharedWindowSizes& sizes, CanvasMap& canvases, Instant now,
                                FrameDeliveryTarget& target) {
  Presentation presentation;
  {
    std::lock_guard lock(sizes.mutex);
    presentation = frames.present_frames(now, sizes.sizes);
  }

  std::vector<std::uint64_t> changed;
  for (PresentedFrame& frame : presentation.frames) {
    for (WindowUpdate& update : frame.updates) {
      std::optional<WindowSize> size;
      {
        std::lock_guard lock(sizes.mutex);
        // Looks up the size that belongs to this update's resize counter. The lock is released
        // again before the canvas is written, so the two locks are never held together.
        size = sizes.sizes.window_size_for(update.window_id, update.resize_counter);
      }
      // Without a size for that counter the draws are skipped and the window does not count as
      // changed.
      if (!size) continue;
      base::log::trace(kFrames, "a frame reaches the canvas",
                       {{"frame_id", frame.frame_id},
                        {"window_id", update.window_id},
                        {"resize_counter", update.resize_counter},
                        {"width", size->width},
                        {"height", size->height},
                        {"draw_count", update.draws.size()}});
      // Moves the draws away, so the trace above has to read their count first.
      auto written = canvases.write_draws(update.window_id, size->width, size->height, update.resize_counter,
                                          std::move(update.draws));
      if (!written) {
        // The window stays without (or with its old) canvas; the session
        // and every other window go on.
        base::log::warn(kSeamless, "a window cannot have a canvas",
                        {{"window_id", update.window_id},
                         {"width", size->width},
                         {"height", size->height},
                         {"error", canvas_error_text(written.error())}});
        continue;
      }
      // Keeps each window once, in the order of first writes: writes to 7, 3 and 7 give 7, 3. A
      // window whose write failed never gets here.
      if (std::find(changed.begin(), changed.end(), update.window_id) == changed.end()) {
        changed.push_back(update.window_id);
      }
    }
  }
  // The pixels are in the canvases: drop the decoded pictures (and their
  // share of the decode budget) before waiting on the channel.
  presentation.frames.clear();
  if (!changed.empty()) target.canvases_changed(std::move(changed));

  // This list is separate from the frames cleared above. Each request is awaited before the next,
  // so they go out in list order.
  for (std::uint64_t window : presentation.needs_fresh_frame) {
    base::log::trace(kFrames, "a window needs a fresh frame", {{"window_id", window}});
    v1::ClientMessage request;
    request.set_frame_request(v1::FrameRequest{.window_id = window});
    co_await target.send(std::move(request));
  }

  // Without a report nothing is sent. The trace has to come before the report is moved into the
  // message.
  if (auto report = frames.take_completion()) {
    base::log::trace(kFrames, "frame completion goes to the session",
                     {{"completed_through", report->completed_through},
                      {"completed_ids", id_list(report->completed_ids)},
                      {"queue_depth", report->queue_depth}});
    v1::ClientMessage message;
    message.set_completion(std::move(*report));
    co_await target.send(std::move(message));
  }
}

}  // namespace desktop::session
