#pragma once

// A local drag out of a session window, between the XDND source engine and
// the session: the engine's course becomes the session's drag messages
// (through the drag's targets), a drop on one of our own session windows is
// handed to that window's session directly once it has answered the drop's
// position, and the drag's end is handed on once to the session's drag
// reference, whose answer ends the drag with DragFinish (after a drop) or
// Forget.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "desktop/native/drag_source/drag_events.h"
#include "desktop/native/drag_source/drag_targets.h"
#include "desktop/session/data/drag/drag_channel.h"
#include "desktop/session/data/source/data_source.h"
#include "desktop/session/data/status.h"
#include "platform/xdnd/drag_engine.h"

namespace desktop::native {

// How a delivery ended, as the session's data sources count it.
using DeliveryOutcome = desktop::session::data::DeliveryOutcome;

// The session's side of the drag (its drag reference).
class RemoteDragReference {
 public:
  virtual ~RemoteDragReference() = default;
  // Confirms (not cancelled) or withdraws (cancelled) the drag's files, then
  // answers `reply` exactly once, from any thread.
  virtual void confirm_files(DeliveryOutcome outcome,
                             std::function<void(base::Result<bool, desktop::session::data::Status>)> reply) = 0;
};

// One of our session windows as the drag sees it.
struct OwnWindow {
  std::uint64_t remote_window_id = 0;
  std::uint64_t resize_counter = 0;
  std::int32_t x = 0, y = 0;  // the pointer in the window's logical pixels
};

class NativeDrag final : public platform::xdnd::DragListener, public std::enable_shared_from_this<NativeDrag> {
 public:
  struct Setup {
    std::string drag_id;
    std::shared_ptr<desktop::session::data::RemoteSourceStatus> status;
    DragEventSink events;
    std::shared_ptr<RemoteDragReference> reference;
    // Where the pointer is in a window: our session windows give their
    // remote id; for another program's window only the point counts.
    std::function<OwnWindow(std::uint32_t window, platform::xdnd::RootPoint at)> locate;
    // Tells the engine (on its thread) how a drop on our own window ended.
    std::function<void(bool accepted)> settle_own_drop;
    base::Executor runtime;
    // The drag's lease: its end ends the drag, and a drop waits no longer.
    desktop::session::data::DataLease lease = {};
    // The session window the drag came out of.
    std::uint64_t window_id = 0;
  };

  explicit NativeDrag(Setup setup);

  void native_target(std::uint32_t window, platform::xdnd::RootPoint at) override;
  void native_answer(std::uint32_t window, bool accepted) override;
  void native_drop(std::uint32_t window) override;
  void own_window(std::optional<std::uint32_t> window, platform::xdnd::RootPoint at) override;
  void own_drop(std::uint32_t window) override;
  void ended(platform::xdnd::DragEnd end, bool button_held) override;
  // The drag never came to run (the pointer or its formats could not be
  // had): the session hears it as a drag that ended without a drop.
  void not_started();

  const DragTargets& targets() const { return targets_; }

 private:
  void complete(base::Result<bool, desktop::session::data::Status> answer);
  void report(DeliveryOutcome outcome);

  Setup setup_;
  DragTargets targets_;
  bool reported_ = false;
};

}  // namespace desktop::native
