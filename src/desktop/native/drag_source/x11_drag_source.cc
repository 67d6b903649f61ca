/*
 * Runs session drags on the X server, with one drag at a time on one drag side. start() posts to
 * the data thread, where it builds the event bridge and the data object, registers the drag's own
 * windows and starts the side. When a target asks for data, the fetch runs on the executor and
 * answers with bytes that are read in pieces under the drag's lease. A separate watcher aborts the
 * side if the lease or the session ends first. The window map and the drag's state are changed on
 * the data thread, so other callers go through post() or run_and_wait().
 */
#include "desktop/native/drag_source/x11_drag_source.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <future>
#include <unordered_set>

#include "base/log.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/native/native_formats/conversions.h"
#include "desktop/session/data/registry/data_operations.h"

namespace desktop::native {

namespace {

namespace data = desktop::session::data;
namespace formats = desktop::native::native_formats;
constexpr std::string_view kLog = "desktop_seamless::drag_source::windows";
using platform::xdnd::DragBytes;
using Piece = DragBytes::Piece;

// Reads up to max bytes from offset. An inactive lease or a read error gives no piece at all, even
// if some bytes were already read, while the end of the store gives a shorter or empty piece.
Piece piece_at(const data::StoredFormat& store, const data::DataLease& lease, std::uint64_t offset, std::size_t max) {
  if (!lease.is_active()) return std::nullopt;
  std::vector<std::uint8_t> out(max);
  std::size_t got = 0;
  // read_at() may return less than asked, so the loop goes on: for max 100 and reads of 60 and 40
  // it stops at 100, and for 60 and then 0 the piece is cut to 60.
  while (got < max) {
    auto n = store.read_at(offset + got, std::span(out).subspan(got));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// A native form in its store, read piece by piece while the drag's lease
// lasts.
class StoredDragBytes final : public DragBytes {
 public:
  StoredDragBytes(formats::Stored store, data::DataLease lease, std::shared_ptr<data::DataOperationGuard> operation)
      : store_(std::move(store)), lease_(std::move(lease)), operation_(std::move(operation)) {}

  std::uint64_t length() const override { return store_->length(); }

  // One piece of a local file the fetch has just written is read at once,
  // where it is asked for (the X data thread), as the clipboard serves its
  // mapped stores there: a hop to the blocking pool for every piece cost a
  // third of a transfer's speed. Nothing here waits for a peer.
  void read(std::uint64_t offset, std::size_t max, std::function<void(Piece)> done) override {
    done(piece_at(*store_, lease_, offset, max));
  }

 private:
  formats::Stored store_;
  data::DataLease lease_;
  // Held, not used: it keeps the data operation open for as long as someone holds these bytes.
  std::shared_ptr<data::DataOperationGuard> operation_;
};

// Converts one format and calls done once, with the stored bytes or with null when the lease is
// cancelled, the time limit passes or no form comes back.
base::Task<void> serve_target(formats::NativeFormat format, std::shared_ptr<formats::NativeForms> forms,
                              data::DataLease lease, std::function<void(std::shared_ptr<DragBytes>)> done) {
  std::shared_ptr<data::DataOperationGuard> operation;
  // Without an admitted guard the pointer stays null and the fetch still goes on.
  if (auto admitted = data::begin_data_operation()) {
    operation = std::make_shared<data::DataOperationGuard>(std::move(*admitted));
  }
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(),
                                   base::timeout(kDragReadLimit, forms->get(std::move(format))));
  // Index 0 is the lease's cancellation, the first entry in the race.
  if (raced.index() == 0) co_return done(nullptr);
  auto& timed = std::get<1>(raced);
  // Two layers can be empty here: the outer one on a timeout, the inner one when the conversion
  // gave nothing.
  if (!timed || !*timed) co_return done(nullptr);
  done(std::make_shared<StoredDragBytes>(std::move(**timed), lease, std::move(operation)));
}

// Whether the drag was ended from outside (true) or ran to its own end.
base::Task<bool> ended_elsewhere(data::DataLease lease, std::shared_ptr<data::RemoteSourceStatus> status,
                                 data::DataLease running) {
  for (;;) {
    // Taken before the checks below, so a status change between them and the wait is not missed.
    auto change = status->watch();
    // The drag's own end is checked first, so a drag that has sent its last event is not aborted
    // even if its lease is gone too.
    if (!running.is_active()) co_return false;
    if (!lease.is_active() || status->snapshot().ended) co_return true;
    (void)co_await base::race(base::RaceStart::in_order, running.cancelled(), lease.cancelled(), change.wait());
  }
}

std::int32_t logical(std::int32_t physical, double scale) {
  // Written as a negated test so that NaN is caught along with zero and negative scales; the
  // physical value is then used unscaled.
  if (!(scale > 0) || !std::isfinite(scale)) return physical;
  // Floor keeps points left of or above the window outside it: at scale 2, 15 becomes 7 and -1
  // becomes -1, where plain truncation would give 0, a point inside.
  return static_cast<std::int32_t>(std::floor(physical / scale));
}

}  // namespace

// Collects the native formats of the given types in their order. Several types can lead to the
// same target name; the first one wins, so each target is offered once.
std::vector<formats::NativeFormat> SessionDragData::formats_for(const std::vector<std::string>& mime_types) {
  std::vector<formats::NativeFormat> out;
  for (const auto& type : mime_types) {
    for (auto& f : formats::native_formats_for_media_type(type)) {
      if (std::none_of(out.begin(), out.end(), [&](const auto& o) { return o.target == f.target; })) {
        out.push_back(std::move(f));
      }
    }
  }
  return out;
}

void SessionDragData::fetch(const std::string& target, std::function<void(std::shared_ptr<DragBytes>)> done) {
  auto it = std::find_if(formats_.begin(), formats_.end(), [&](const auto& f) { return f.target == target; });
  // An unknown target is answered at once on the caller's thread; a known one is answered later
  // from the executor.
  if (it == formats_.end()) return done(nullptr);
  base::spawn_detached(runtime_, serve_target(*it, forms_, lease_, std::move(done)));
}

X11DragSource::X11DragSource(platform::x11data::DataThread& thread, base::Executor runtime)
    : thread_(thread), runtime_(std::move(runtime)) {
  // The side is made on the data thread, and the constructor waits, so side_ is set before another
  // method can use it.
  thread_.run_and_wait([this] { side_ = std::make_shared<platform::xdnd::X11DragSide>(thread_); });
}

X11DragSource::~X11DragSource() {
  thread_.run_and_wait([this] {
    // The side goes before the drag because start() gave it the drag as a listener by reference.
    // Both are released on the thread that uses them.
    side_.reset();
    drag_.reset();
  });
}

void X11DragSource::set_session_windows(std::unordered_map<xcb_window_t, SessionWindow> windows) {
  // The shared pointer lets the posted task take over the map without copying it.
  auto shared = std::make_shared<std::unordered_map<xcb_window_t, SessionWindow>>(std::move(windows));
  thread_.post([this, shared] {
    windows_ = std::move(*shared);
    set_own_windows();
  });
}

// Only windows of the dragging session count as own. This runs again when the windows change and
// when a drag starts, as either one changes the answer.
void X11DragSource::set_own_windows() {
  std::unordered_set<xcb_window_t> own;
  for (const auto& [w, session_window] : windows_) {
    if (session_window.session == drag_session_) own.insert(w);
  }
  side_->set_own_windows(std::move(own));
}

void X11DragSource::abort() {
  thread_.post([this] { side_->abort(); });
}

// Gives the running drag's offer to a different session that sees source_window as the drag's
// source. The dragging session itself gets nothing. It reads state that start() writes on the data
// thread and takes no lock, so it belongs on that thread.
std::optional<OwnDragOffer> X11DragSource::own_drag(xcb_window_t source_window, std::uint64_t session) const {
  if (!description_ || !side_->running() || side_->window() != source_window || drag_session_ == session) {
    return std::nullopt;
  }
  return description_;
}

void X11DragSource::set_image(xcb_window_t window, std::int32_t offset) {
  thread_.post([this, window, offset] {
    // Checked inside the task, since the drag may have ended between the post and the run.
    if (side_->running()) side_->set_image(window, offset);
  });
}

// Translates a root point into the window with a round trip to the X server. A window outside the
// map keeps remote id 0 and the scale passed in; a session window brings its own scale.
OwnWindow X11DragSource::locate(xcb_window_t window, platform::xdnd::RootPoint at, double scale) {
  OwnWindow out;
  std::int32_t x = 0, y = 0;
  xcb_connection_t* c = thread_.connection();
  auto tc = xcb_translate_coordinates(c, thread_.root(), window, at.x, at.y);
  // No reply, for instance because the window is gone, leaves the point at 0, 0. XCB replies are
  // allocated with malloc, hence the free().
  if (auto* t = xcb_translate_coordinates_reply(c, tc, nullptr)) {
    x = t->dst_x;
    y = t->dst_y;
    std::free(t);
  }
  if (auto it = windows_.find(window); it != windows_.end()) {
    out.remote_window_id = it->second.remote_window_id;
    out.resize_counter = it->second.resize_counter ? it->second.resize_counter() : 0;
    scale = it->second.scale;
  }
  // The window's logical pixels, as pointer input is sent.
  out.x = logical(x, scale);
  out.y = logical(y, scale);
  return out;
}

// Starts a drag from any thread; started is called with true once the pointer was taken or the
// button was already released, and with false when the drag is refused.
void X11DragSource::start(Drag drag, std::function<void(bool)> started) {
  auto shared = std::make_shared<Drag>(std::move(drag));
  auto done = std::make_shared<std::function<void(bool)>>(std::move(started));
  thread_.post([this, shared, done] {
    // Weak, so callbacks that outlast the side find nothing to do and do not keep it alive.
    std::weak_ptr<platform::xdnd::X11DragSide> side = side_;
    auto& thread = thread_;
    // Stands for this drag's course, apart from the session's lease in shared->lease. Its copies
    // share one state: cancelling it in the event sink ends the watcher started at the bottom.
    data::DataLease running;
    auto native = std::make_shared<NativeDrag>(NativeDrag::Setup{
        .drag_id = shared->drag_id,
        .status = shared->status,
        .events =
            [events = shared->events, running](DragEvent e) {
              // These three events close a drag. The sink passes the event on first and then
              // cancels running.
              bool last = std::holds_alternative<drag_event::Finish>(e) ||
                          std::holds_alternative<drag_event::Forget>(e) ||
                          std::holds_alternative<drag_event::Ended>(e);
              events(std::move(e));
              if (last) running.cancel();
            },
        .reference = shared->reference,
        .locate = [this, scale = shared->scale](std::uint32_t w, platform::xdnd::RootPoint at) {
          return locate(w, at, scale);
        },
        .settle_own_drop = [&thread, side](bool accepted) {
          // The drop coroutine calls this from the executor, so the answer is posted to the thread
          // that owns the side.
          thread.post([side, accepted] {
            if (auto s = side.lock()) s->settle_own_drop(accepted);
          });
        },
        .runtime = runtime_,
        .lease = shared->lease,
        .window_id = shared->window_id});
    auto natives = SessionDragData::formats_for(shared->mime_types);
    std::vector<std::string> targets;
    for (const auto& f : natives) targets.push_back(f.target);
    if (shared->files) {
      for (auto t : {formats::kUriList, formats::kGnomeCopiedFiles}) targets.emplace_back(t);
    }
    // Reports the failure on both paths: not_started() withdraws the drag with its reference, and
    // done tells the caller. It captures locals by reference, so it must not outlive this task.
    auto refuse = [&](std::string_view why) {
      base::log::warn(kLog, "native drag formats could not be prepared",
                      {{"drag_id", shared->drag_id}, {"error", why}});
      native->not_started();
      (*done)(false);
    };
    // A drag with nothing a program here can take is never shown.
    if (targets.empty()) return refuse("no format of the drag has a form here");
    // Tested before the members below are written, so a refused second drag leaves the running
    // one's session, windows and data as they are.
    if (side_->running()) {
      base::log::info(kLog, "a drag is already running", {{"drag_id", shared->drag_id}});
      native->not_started();
      (*done)(false);
      return;
    }
    // Set before set_own_windows(), which picks the windows by this session.
    drag_session_ = shared->session;
    set_own_windows();
    std::shared_ptr<platform::xdnd::DragData> data =
        std::make_shared<SessionDragData>(shared->source, std::move(natives), shared->lease, runtime_);
    std::optional<std::string> save_name;
    if (shared->files) {
      // One top-level entry names the saved file; several save under the first.
      save_name = shared->files->top_names().front();
      // The wrapper takes the file lists and passes other formats on to the session data it now
      // owns.
      data = std::make_shared<RemoteFilesData>(std::move(data), shared->files);
    }
    auto grabbed = [native, shared, done](platform::xdnd::GrabOutcome outcome) {
      using platform::xdnd::GrabOutcome;
      if (outcome != GrabOutcome::not_taken) {
        // A button let go before the loop ran drops where it went up.
        base::log::info(kLog, "native drag loop started",
                        {{"drag_id", shared->drag_id},
                         {"window_id", shared->window_id},
                         {"released", outcome == GrabOutcome::released}});
        return (*done)(true);
      }
      base::log::info(kLog, "the drag could not take the pointer", {{"drag_id", shared->drag_id}});
      native->not_started();
      (*done)(false);
    };
    // Stored before the start, because the side gets the drag by reference and something must own
    // it while the loop runs.
    drag_ = native;
    drags_data_ = data;
    description_ = OwnDragOffer{shared->mime_types, shared->source};
    // A false return means the loop never began, so the three members are cleared before the drag
    // is refused.
    if (!side_->start(targets, save_name, shared->press_time, *native, data, std::move(grabbed), shared->released_at)) {
      drag_.reset();
      drags_data_.reset();
      description_.reset();
      return refuse("no format of the drag could be named on the X server");
    }
    if (shared->image_window != XCB_NONE) side_->set_image(shared->image_window, shared->image_offset);
    // The session's end of the drag, or of its data, ends it here too.
    base::spawn_detached(runtime_, [](data::DataLease lease, std::shared_ptr<data::RemoteSourceStatus> status,
                                      data::DataLease running, platform::x11data::DataThread& thread,
                                      std::weak_ptr<platform::xdnd::X11DragSide> side) -> base::Task<void> {
      // True means the end came from outside and the side must be aborted. If the drag closed by
      // itself there is nothing to stop, and an abort could hit a later drag on the same side.
      if (!co_await ended_elsewhere(std::move(lease), std::move(status), std::move(running))) co_return;
      thread.post([side] {
        if (auto s = side.lock()) s->abort();
      });
    }(shared->lease, shared->status, running, thread_, side));
  });
}

}  // namespace desktop::native
