/*
 * Starts native X drags out of session windows and serves the dragged data. Calls that may come
 * from other threads post their work to the X data thread, where the window map, the drag and the
 * XDND side are used; construction and destruction wait for that thread instead. During a drag,
 * root positions are mapped into our own windows there, while requested formats are read on the
 * runtime.
 */
#include "desktop/seamless/drag_source/x11_drag_source.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <unordered_set>

#include "base/task.h"

namespace desktop::seamless {
void SessionDragData::fetch(const std::string& mime_type,
                            std::function<void(std::optional<std::vector<std::uint8_t>>)> done) {
  // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
  // frame; captures would die with the lambda object.
  base::spawn_detached(runtime_, [](std::shared_ptr<desktop::session::data::DataSource> source, std::string mime,
                                    std::function<void(std::optional<std::vector<std::uint8_t>>)> done)
                                     -> base::Task<void> {
    auto read = co_await source->read(mime);
    if (!read) {
      done(std::nullopt);
      co_return;
    }
    std::vector<std::uint8_t> bytes;
    const auto& store = *read;
    // Each round starts where the last chunk ended. An empty chunk before the end counts as
    // failure, since the offset would never advance, and partial bytes are dropped.
    for (std::uint64_t at = 0; at < store->length();) {
      auto chunk = store->read_chunk(at, desktop::session::data::kStoreIoLimit);
      if (!chunk || chunk->empty()) {
        done(std::nullopt);
        co_return;
      }
      bytes.insert(bytes.end(), chunk->data(), chunk->data() + chunk->size());
      at += chunk->size();
    }
    done(std::move(bytes));
  }(source_, mime_type, std::move(done)));
}

X11DragSource::X11DragSource(platform::x11data::DataThread& thread, base::Executor runtime)
    : thread_(thread), runtime_(std::move(runtime)) {
  thread_.run_and_wait([this] { side_ = std::make_shared<platform::xdnd::X11DragSide>(thread_); });
}

X11DragSource::~X11DragSource() {
  // Waiting keeps the captured this valid until the side is gone.
  thread_.run_and_wait([this] {
    side_.reset();
    drag_.reset();
  });
}

void X11DragSource::set_session_windows(std::unordered_map<xcb_window_t, SessionWindow> windows) {
  auto shared = std::make_shared<std::unordered_map<xcb_window_t, SessionWindow>>(std::move(windows));
  thread_.post([this, shared] {
    windows_ = std::move(*shared);
    std::unordered_set<xcb_window_t> own;
    for (const auto& [w, _] : windows_) own.insert(w);
    // Set in the same task as windows_, so the side's set and the map locate() searches change
    // together.
    side_->set_own_windows(std::move(own));
  });
}

OwnWindow X11DragSource::locate(xcb_window_t window, platform::xdnd::RootPoint at) {
  OwnWindow out;
  xcb_connection_t* c = thread_.connection();
  auto tc = xcb_translate_coordinates(c, thread_.root(), window, at.x, at.y);
  // Without a reply the coordinates keep OwnWindow's defaults.
  if (auto* t = xcb_translate_coordinates_reply(c, tc, nullptr)) {
    out.x = t->dst_x;
    out.y = t->dst_y;
    std::free(t);
  }
  if (auto it = windows_.find(window); it != windows_.end()) {
    out.remote_window_id = it->second.remote_window_id;
    out.resize_counter = it->second.resize_counter ? it->second.resize_counter() : 0;
  }
  return out;
}

void X11DragSource::start(Drag drag, std::function<void(bool)> started) {
  auto shared = std::make_shared<Drag>(std::move(drag));
  thread_.post([this, shared, started = std::move(started)]() mutable {
    // Refused before drag_ or its data is replaced, so the running drag keeps both.
    if (side_->running()) {
      started(false);
      return;
    }
    // The settle callback lives in drag_; a weak pointer lets it do nothing once the side is gone.
    std::weak_ptr<platform::xdnd::X11DragSide> side = side_;
    auto& thread = thread_;
    drag_ = std::make_shared<NativeDrag>(NativeDrag::Setup{
        .drag_id = shared->drag_id,
        .status = shared->status,
        .events = shared->events,
        .reference = shared->reference,
        .locate = [this](std::uint32_t w, platform::xdnd::RootPoint at) { return locate(w, at); },
        .settle_own_drop = [&thread, side](bool accepted) {
          thread.post([side, accepted] {
            if (auto s = side.lock()) s->settle_own_drop(accepted);
          });
        },
        .runtime = runtime_});
    std::shared_ptr<platform::xdnd::DragData> data = std::make_shared<SessionDragData>(shared->source, runtime_);
    std::optional<std::string> save_name;
    auto types = shared->mime_types;
    if (shared->files) {
      // One top-level entry names the saved file; several save under the first.
      save_name = shared->files->top_names().front();
      for (const char* t : {"text/uri-list", "x-special/gnome-copied-files"}) {
        if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
      }
      // The session's data is wrapped, not replaced, so the file formats come on top of the
      // formats it already serves.
      data = std::make_shared<RemoteFilesData>(std::move(data), shared->files);
    }
    drags_data_ = data;
    side_->start(types, save_name, *drag_, data, std::move(started));
  });
}

}  // namespace desktop::seamless
