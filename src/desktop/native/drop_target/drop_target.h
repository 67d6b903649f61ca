#pragma once

// The drop target of one session window: a local drag over the window is
// declared to the session ("drag-N", "target-N+1"), its position follows the
// pointer in the window's logical pixels, its answer is the session's, and
// at the drop the session reads the data while the source waits for our
// XdndFinished, at most 30 seconds. Runs on the X data thread and never
// waits there: the drop's wait runs on the runtime.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/native/drop_target/drop_events.h"
#include "desktop/session/data/drag/drag_channel.h"
#include "desktop/session/data/registry/data_operations.h"
#include "platform/xdnd/drop_engine.h"

namespace desktop::native {

inline constexpr auto kDropAnswerLimit = std::chrono::seconds(30);

// A drop's data as the X side serves it: the offered media types, a source
// reading them from XdndSelection, and where the drag's latest timestamp
// goes (the source's reads name it, as the source's own messages did).
struct NativeDrop {
  std::vector<std::string> mime_types;
  std::shared_ptr<data::DataSource> source;
  std::function<void(std::uint32_t time)> timestamp;
  // Files the drop makes itself (a source that saves them into a folder of
  // ours once dropped), told of the drop; null: files come from
  // "text/uri-list". A source that offers both gives the files it lists
  // when they are files of this machine.
  std::shared_ptr<DroppedFileSource> files = nullptr;
  std::function<void(std::uint32_t time)> dropped = nullptr;
};
using OpenNativeDrop =
    std::function<base::Result<NativeDrop, std::string>(const platform::xdnd::DropOffer& offer)>;

// Makes the ids of local drags and their targets: one counter for the whole
// process, the drag id first, so one declaration takes two values.
std::string next_local_drag_id();
std::string next_local_target_id();

class DropTarget final : public platform::xdnd::DropHandler {
 public:
  struct Setup {
    std::uint64_t window_id = 0;
    DropEventSink events;
    std::function<std::uint64_t()> resize_counter;
    // Window pixels per logical pixel: the session takes drop points in
    // logical pixels, as it takes the pointer.
    double scale = 1.0;
    OpenNativeDrop open_drop;
    // Makes the file source of a drop whose types include "text/uri-list".
    std::function<std::shared_ptr<DroppedFileSource>(std::shared_ptr<data::DataSource>)> file_source;
    // The runtime that waits for the session at the drop.
    base::Executor runtime;
    // Runs a closure on the thread of the X engine (the finish of a drop).
    std::function<void(std::function<void()>)> post_to_engine;
    // Runs when the session's answer for the current point changed.
    std::function<void()> answer_changed;
    data::DataOperationRegistry* registry = &data::DataOperationRegistry::process();
  };

  explicit DropTarget(Setup setup);
  ~DropTarget() override;

  void enter(const platform::xdnd::DropOffer& offer) override;
  bool over(std::optional<platform::xdnd::ClientPoint> at, std::uint32_t time) override;
  bool answer() override;
  void leave() override;
  void drop(std::uint32_t time, std::function<void(bool accepted)> finish) override;

  struct Declared;

 private:
  base::Result<std::shared_ptr<Declared>, std::string> declare(const platform::xdnd::DropOffer& offer,
                                                               platform::xdnd::ClientPoint at, std::uint32_t time);
  void move(platform::xdnd::ClientPoint at);
  platform::xdnd::ClientPoint logical(platform::xdnd::ClientPoint at) const;

  Setup setup_;
  std::optional<platform::xdnd::DropOffer> pending_;
  std::shared_ptr<Declared> drag_;
};

}  // namespace desktop::native
