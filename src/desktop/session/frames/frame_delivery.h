#pragma once

// Frame delivery: the frame table's decisions turned into effects. Presented
// frames are written into the canvases, the host is told which canvases
// changed, fresh frames are asked for windows whose frames were given up,
// and completion goes back on the draw channel.

#include <cstdint>
#include <vector>

#include "base/async.h"
#include "desktop/session/canvas/canvas.h"
#include "desktop/session/frames/frame_table.h"
#include "desktop/session/frames/window_sizes.h"
#include "marquen/norla/virtualdesktop/draw/v1/draw.pb.h"

namespace desktop::session {

// Where delivery reports: the session's host events and its draw channel.
class FrameDeliveryTarget {
 public:
  virtual ~FrameDeliveryTarget() = default;
  // CanvasesChanged: each changed window once, in first-write order.
  virtual void canvases_changed(std::vector<std::uint64_t> window_ids) = 0;
  // Sends one draw channel message and completes once it is written; a
  // failed send is the target's to drop.
  virtual base::Task<void> send(::marquen::norla::virtualdesktop::draw::v1::ClientMessage message) = 0;
};

// Runs one delivery pass at `now`. The WindowSizes lock is taken for the
// presentation decision and for each size lookup, never with a canvas lock.
base::Task<void> deliver_frames(FrameTable& frames, SharedWindowSizes& sizes, CanvasMap& canvases, Instant now,
                                FrameDeliveryTarget& target);

}  // namespace desktop::session
