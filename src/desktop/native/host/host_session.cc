// Session events applied to the host: readiness, windows, removals,
// activation, grabs, changed canvases, text input, cursors and the moves the
// session asks for.

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "desktop/native/host/seamless_host.h"
#include "desktop/native/host/text_units.h"
#include "desktop/native/platform/host_platform.h"
#include "desktop/session/draw/image_decoders.h"

namespace desktop::native::host {
namespace {

// Applies the session's events to the local windows and sends the resulting input and window
// messages back. apply_session_event picks a handler by event type; the handlers work on shared
// state: windows_ holds the session's records, local_windows_ the native windows made from them,
// and gestures_ the presses still held. A record may wait in windows_ without a native window
// until an event arrives with a presenter. Geometry reports wait for two events, Driving and
// WindowsComplete, which may come in either order. Messages to the session pass through gates that
// drop them while read_only_ is set.
constexpr std::string_view kLog = "desktop_seamless::host";
namespace sev = session::seamless_event;
namespace hp = desktop::native::platform;

// The clock is a function-local static, so the pointer the constructor stores in clock_ stays good
// after the call. It is used when the options bring no clock of their own.
const base::RealClock& real_clock() {
  static const base::RealClock clock;
  return clock;
}

}  // namespace

// resize_counters_ is shared because the drag callbacks made in create_local_window hold their own
// reference to it. fps_since_ reads clock_ while it is initialized, so clock_ has to be declared
// before it in the class.
SeamlessHost::SeamlessHost(base::Sender<HostEvent> events, session::SharedCanvasMap canvases,
                           std::string session_tag, pw::Desktop& desktop, Options options)
    : desktop_(desktop),
      clock_(options.clock ? options.clock : &real_clock()),
      session_tag_(std::move(session_tag)),
      events_(std::move(events)),
      canvases_(std::move(canvases)),
      resize_counters_(std::make_shared<ResizeCounters>()),
      preedit_(std::move(options.preedit)),
      drags_(std::move(options.drags)),
      fps_since_(clock_->now()) {}

// Clearing the taskbar id and telling drags_ both need a live native window, so the loop runs in
// full before the map is emptied.
SeamlessHost::~SeamlessHost() {
  // Windows before the preedit popup, as they were made.
  for (auto& [id, local] : local_windows_) {
    if (local.listed && local.window) hp::clear_window_taskbar_id(*local.window);
    if (drags_ && local.window) drags_->window_removed(*local.window);
  }
  local_windows_.clear();
  if (preedit_) preedit_->hide();
}

// Hands the event over without waiting on its outcome: the result is discarded, so callers do not
// learn whether it was delivered.
void SeamlessHost::send(HostEvent event) { (void)events_.send_now(std::move(event)); }

// The read-only gate for input. Callers take their sequence number before they get here, so a
// dropped message still uses up a number.
void SeamlessHost::send_input(iv1::ClientMessage message) {
  if (read_only_) return;
  send(session::host_event::Input{std::move(message)});
}

// The same gate for window messages. It stands before the log line, so a message that is dropped
// is not logged as sent.
void SeamlessHost::send_window_message(wv1::ClientMessage message) {
  if (read_only_) return;
  base::log::debug(kLog, "a window message goes to the session", {{"message", message.debug_text()}});
  send(session::host_event::Window{std::move(message)});
}

// The desktop is asked for caps and num lock; the third value is fixed to false.
iv1::LockState SeamlessHost::lock_state() const {
  auto locks = desktop_.lock_states();
  return iv1::LockState{locks.caps_lock, locks.num_lock, false};
}

// The result points into local_windows_ and is null for an unknown id. After a call that may
// change the map, look the id up again, as present_window and finish_move do.
LocalWindow* SeamlessHost::find_local(std::uint64_t window_id) {
  auto it = local_windows_.find(window_id);
  return it == local_windows_.end() ? nullptr : &it->second;
}

const LocalWindow* SeamlessHost::local_window(std::uint64_t window_id) const {
  auto it = local_windows_.find(window_id);
  return it == local_windows_.end() ? nullptr : &it->second;
}

// The presenter may be null; it matters to the Window and CanvasesChanged events, which can create
// native windows. The event is taken by value so that handlers can move its cursor, text state or
// drag answer out.
void SeamlessHost::apply_session_event(WindowPresenter* presenter, SeamlessEvent event) {
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        // A new session starts from nothing granted: driving_ must be given again, and with
        // windows_complete_ false the windows that follow go to their session geometry instead of
        // being placed as new ones.
        if constexpr (std::is_same_v<T, sev::SessionReady>) {
          cancel_drag_source();
          pending_motion_.reset();
          read_only_ = e.read_only;
          if (drags_) drags_->set_takes_files(e.takes_files);
          driving_ = false;
          windows_complete_ = false;
          // Nothing gathered while input was not allowed is sent later.
          wheel_x_ = wheel_y_ = 0;
          // A session that starts is one the machine answered.
          set_reachable(true);
        } else if constexpr (std::is_same_v<T, sev::Reachability>) {
          set_reachable(e.reachable);
        } else if constexpr (std::is_same_v<T, sev::Driving>) {
          // A read-only participant does not drive even if the session says so. An unchanged value
          // returns early, so geometry is reported on a change; when driving_ turns false,
          // report_all_geometry returns at once.
          bool value = e.driving && !read_only_;
          if (value == driving_) return;
          driving_ = value;
          base::log::debug("desktop_seamless::render", "native window geometry authority", {{"driving", driving_}});
          report_all_geometry();
        } else if constexpr (std::is_same_v<T, sev::Window>) {
          apply_window(presenter, e.window);
        } else if constexpr (std::is_same_v<T, sev::WindowsComplete>) {
          // report_all_geometry needs both this flag and driving_. Both events call it, so
          // whichever arrives second sends the reports.
          windows_complete_ = true;
          report_all_geometry();
        } else if constexpr (std::is_same_v<T, sev::WindowGone>) {
          on_window_gone(e.window_id);
        } else if constexpr (std::is_same_v<T, sev::Stacking>) {
          std::string order;
          // Ids 7 and 9 become "7,9" for the log. The order itself is not passed on; the event
          // just prompts restore_popup_stacking.
          for (auto id : e.window_ids) order += (order.empty() ? "" : ",") + std::to_string(id);
          base::log::debug(kLog, "the session's stacking", {{"order", order}});
          restore_popup_stacking();
        } else if constexpr (std::is_same_v<T, sev::Activate>) {
          on_activate(e.window_id);
        } else if constexpr (std::is_same_v<T, sev::Grab>) {
          grab_ = e.window_id;
        } else if constexpr (std::is_same_v<T, sev::Ungrab>) {
          // An ungrab that names another window is ignored, so a late one cannot clear a newer
          // grab.
          if (grab_ == e.window_id) grab_.reset();
        } else if constexpr (std::is_same_v<T, sev::CanvasesChanged>) {
          on_canvases_changed(presenter, e.window_ids);
        } else if constexpr (std::is_same_v<T, sev::Cursor>) {
          base::log::debug(kLog, "the session's cursor",
                           {{"name", e.cursor.name},
                            {"image", e.cursor.image ? e.cursor.image->mime_type : std::string()},
                            {"hotspot", std::to_string(e.cursor.hotspot_x) + "," + std::to_string(e.cursor.hotspot_y)}});
          cursor_ = std::move(e.cursor);
          apply_cursor();
        } else if constexpr (std::is_same_v<T, sev::TextInputState>) {
          on_text_input_state(std::move(e.state));
        } else if constexpr (std::is_same_v<T, sev::TextInputError>) {
          base::log::info(kLog, "the session dropped text input",
                          {{"input_seq", e.error.input_seq},
                           {"paused", e.error.paused},
                           {"composition_id", e.error.composition_id},
                           {"error", e.error.error ? e.error.error->message : std::string()}});
        } else if constexpr (std::is_same_v<T, sev::InitiateMoveResize>) {
          on_move_resize(e.request);
        } else if constexpr (std::is_same_v<T, sev::DragSource>) {
          on_drag_source(std::move(e.answer));
        }
        // Display, Restack and the variants routed elsewhere are dropped.
      },
      event);
}

// Settles the answer to a drag request. An error, or an answer without a start, drops the request
// and cancels the lease. A start is matched against the press that asked for it; then either a
// native drag begins or the session gets a refusal with the drag's id. A release held back while
// waiting is either taken by the drag or sent on.
void SeamlessHost::on_drag_source(session::DragSourceAnswer answer) {
  const std::uint64_t request_id = answer.response.request_id;
  // The answer to a drag let go before it came settles it either way: a
  // release it does not take goes to the session now.
  const bool answers_held = held_release_ && drag_gesture_.pending_released();
  if (const auto* error = std::get_if<session::data::Status>(&answer.response.result)) {
    drag_gesture_.drop_pending(request_id);
    base::log::info(kLog, "the remote source was not available",
                    {{"request_id", request_id}, {"code", error->code}, {"reason", error->message}});
    answer.lease.cancel();
    // If a request is still pending after the drop, this answer was not the one the held release
    // waits for, so the release stays held.
    if (answers_held && !drag_gesture_.pending()) send_held_release();
    return;
  }
  const auto* start = answer.response.start();
  if (!start) {
    drag_gesture_.drop_pending(request_id);
    answer.lease.cancel();
    if (answers_held && !drag_gesture_.pending()) send_held_release();
    return;
  }
  // A repeated answer for the drag already running is ignored. Going on would end in the refusal
  // below and cancel the lease.
  if (drags_ && drags_->drag_running() && native_drag_id_ == start->drag_id) return;
  auto press = gestures_.find(1);
  const Press* pressed = press != gestures_.end() ? &press->second : nullptr;
  // Once the button is up the press has left gestures_, so the copy kept with the held release
  // stands in for it.
  if (!pressed && answers_held) pressed = &held_release_->press;
  PressState state;
  if (pressed) state = {true, pressed->window_id, pressed->input_seq};
  bool accepted = drag_gesture_.accept_source_response(request_id, state, desktop_.button_states().left,
                                                       answer.lease.is_active(), *start);
  // Read after accept_source_response, because that call may settle the pending request. The
  // earlier answers_held says a release was waiting, this one that it no longer has anything to
  // wait for.
  const bool settled_held = answers_held && !drag_gesture_.pending();
  base::log::info(kLog, "native drag source answered",
                  {{"request_id", request_id}, {"accepted", accepted}, {"window_id", start->source_window_id},
                   {"input_seq", start->input_seq}, {"released", settled_held}});
  if (accepted && !read_only_ && pressed && !system_move_ && drags_) {
    // Motion gathered before the drag has to go out now, since a successful start clears
    // pending_motion_ below.
    flush_pointer_motion();
    // Copied because pressed may point into gestures_, whose entry for button 1 is erased once the
    // drag starts.
    const std::uint64_t window_id = pressed->window_id;
    std::optional<Point> released_at;
    // The place of release is passed on when the button is already up, so start_drag learns that
    // this drag has ended its movement.
    if (settled_held) released_at = held_release_->screen;
    LocalWindow* local = find_local(window_id);
    // The session's drag icon: a shown icon window the pressed window owns.
    const pw::Window* icon = nullptr;
    std::optional<std::uint64_t> icon_id;
    // The first match in id order is taken. With no match the drag starts without an image, and
    // hand_over_drag_image can attach one that comes later.
    for (const auto& [id, l] : local_windows_) {
      auto record = windows_.find(id);
      if (l.owner == window_id && l.shown && l.window && record != windows_.end() && is_drag_icon(record->second)) {
        icon = l.window.get();
        icon_id = id;
        break;
      }
    }
    if (local && local->window && drags_->start_drag(*local->window, answer, icon, released_at)) {
      native_drag_window_ = window_id;
      drag_image_ = icon_id;
      // The drag now owns the button. With the press out of gestures_, on_window_gone finds
      // nothing to release for it.
      gestures_.erase(1);
      // The drag takes the held release, as a running drag takes the release.
      if (settled_held) held_release_.reset();
      last_released_.reset();
      pending_motion_.reset();
      native_drag_id_ = start->drag_id;
      return;
    }
  }
  // Reached when the answer was not accepted, a condition failed or start_drag returned false. The
  // held release goes out before the lease is cancelled and the refusal is sent.
  if (settled_held) send_held_release();
  answer.lease.cancel();
  session::DragRequest refuse;
  refuse.kind = session::drag_kind::refuse;
  refuse.detail = session::drag_detail::Named{start->drag_id};
  send(session::host_event::Drag{std::move(refuse)});
}

// Takes a window out in a fixed order: end a drag that depends on it, detach the windows it owns,
// forget it, release the buttons pressed in it, then work out visibility and modality again for
// the windows that are left.
void SeamlessHost::on_window_gone(std::uint64_t window_id) {
  // The window may matter to a drag as the place of the current press, of a held release or of the
  // running drag. Cancelling comes first, while its native window still exists.
  if (auto press = gestures_.find(1); (press != gestures_.end() && press->second.window_id == window_id) ||
                                      (held_release_ && held_release_->press.window_id == window_id) ||
                                      native_drag_window_ == window_id) {
    cancel_drag_source();
  }
  auto record = windows_.find(window_id);
  base::log::debug(kLog, "a window of the session is gone",
                   {{"window_id", window_id},
                    {"reason", "server_destroy"},
                    {"title", record == windows_.end() ? std::string() : record->second.title}});
  for (auto& [id, local] : local_windows_) {
    if (local.owner != window_id) continue;
    // The native owner link is cut before remove_window destroys the owner, so the owned window is
    // not left attached to a destroyed one.
    if (local.window) local.window->set_owner(nullptr);
    local.owner.reset();
    base::log::debug(kLog, "a window survives its local owner", {{"window_id", id}, {"owner_id", window_id}});
  }
  remove_window(window_id);
  if (grab_ == window_id) grab_.reset();
  if (focused_ == window_id) focused_.reset();

  // Buttons are collected first because the loop below erases from gestures_, which would disturb
  // an iteration over the same map.
  std::vector<std::uint32_t> buttons;
  for (const auto& [button, press] : gestures_) {
    if (press.window_id == window_id) buttons.push_back(button);
  }
  for (auto button : buttons) {
    Press press = gestures_[button];
    gestures_.erase(button);
    // Without a cursor position, or with no shown window under the cursor, the release goes to the
    // gone window's id at the position of the press. The button is thus released in the session
    // either way.
    std::uint64_t target = press.window_id;
    Point at = press.position;
    if (auto cursor = desktop_.cursor_position()) {
      std::optional<std::size_t> best_rank;
      bool found = false;
      for (const auto& [id, local] : local_windows_) {
        if (!local.shown || !local.window) continue;
        auto g = hp::window_geometry(*local.window);
        if (!g) continue;
        const auto& c = g->client;
        // The client area is half open: x 100 with width 50 covers 100 to 149. The sum is made in
        // 64 bits so a window near the edge of the range cannot overflow it.
        if (cursor->x < c.x || cursor->y < c.y || cursor->x >= c.x + std::int64_t{c.width} ||
            cursor->y >= c.y + std::int64_t{c.height}) {
          continue;
        }
        auto rank = hp::z_order_index(desktop_, *local.window);
        // The first window hit is taken even without a rank; after that a candidate needs a rank,
        // and a smaller one than the best so far. Ranks none, 4, 2 end at 2, and ranks 2, none
        // stay at 2.
        bool better = !found || (rank && (!best_rank || *rank < *best_rank));
        if (better) {
          found = true;
          best_rank = rank;
          target = id;
          // Window logical pixels, like every other pointer position.
          at = screen_to_window(local, *cursor, {c.x, c.y});
        }
      }
    }
    std::uint64_t seq = next_seq();
    base::log::debug(kLog, "a release goes to the session, the window under the pointer",
                     {{"window_id", target}, {"x", at.x}, {"y", at.y}, {"button", button}});
    iv1::ClientMessage m;
    m.set_button(iv1::PointerButton{seq, target, at.x, at.y, button, false, std::nullopt});
    send_input(std::move(m));
  }
  // The gone window may have been a modal one, so its owner has to be enabled again.
  follow_session_visibility();
  apply_modality();
}

// Forgets the id in the maps that hold it. The native window is destroyed by the last line,
// because its native id, drag registration and taskbar id can be given up only while it exists.
void SeamlessHost::remove_window(std::uint64_t window_id) {
  windows_.erase(window_id);
  spent_drag_images_.erase(window_id);
  if (drag_image_ == window_id) drag_image_.reset();
  {
    // The drag callbacks read these counters under the same mutex; for an id erased here they
    // return 0.
    std::lock_guard lock(resize_counters_->mutex);
    resize_counters_->counters.erase(window_id);
  }
  auto it = local_windows_.find(window_id);
  if (it == local_windows_.end()) return;
  LocalWindow& local = it->second;
  if (local.window) native_ids_.erase(local.window->id());
  if (drags_ && local.window) drags_->window_removed(*local.window);
  // The revision covers windows that can appear in the window list, so tools and windows not shown
  // leave it alone.
  if (!local.tool && local.shown) ++windows_revision_;
  if (local.listed && local.window) hp::clear_window_taskbar_id(*local.window);
  local_windows_.erase(it);
}

void SeamlessHost::on_activate(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  if (!local || !local->window) return;
  // Tools were created not to accept focus, so a request to activate one is dropped rather than
  // passed to the desktop.
  if (local->tool) {
    base::log::debug(kLog, "a tool surface does not take local keyboard focus", {{"window_id", window_id}});
    return;
  }
  // Focus moves between the session's windows when one of them already has it. Otherwise the
  // window just asks for attention, so the session does not pull focus away from another program.
  if (focused_) {
    hp::request_native_focus(desktop_, *local->window);
  } else {
    local->window->request_user_attention(pw::UserAttention::informational);
  }
}

// A changed canvas means one of three things: a redraw for a window already presented, the first
// frame for a window still waiting, or the chance to create a window for a record that has none.
void SeamlessHost::on_canvases_changed(WindowPresenter* presenter, const std::vector<std::uint64_t>& ids) {
  for (auto id : ids) {
    LocalWindow* local = find_local(id);
    if (local) local->frame_time = now();
    // Counted for ids without a local window too, so the first frame of a window yet to be made is
    // included.
    ++frame_counts_[id];
    if (local) {
      if (local->presented) {
        local->window->request_redraw();
      } else {
        present_window(id);
      }
    } else if (auto it = windows_.find(id); it != windows_.end()) {
      // Applying the stored record again gives creation another try. It can succeed now if the
      // earlier attempt had no presenter; if it still fails, the record goes on waiting for the
      // next canvas.
      wv1::Window copy = clone_seamless_window_record(it->second);
      apply_window(presenter, copy);
      // The frame that made the window is its first content.
      if (find_local(id)) present_window(id);
    }
  }
}

void SeamlessHost::on_text_input_state(iv1::TextInputState state) {
  auto rect_text = [](const std::optional<::marquen::norla::virtualdesktop::v1::Rectangle>& r) {
    if (!r) return std::string();
    return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
           std::to_string(r->height);
  };
  base::log::debug(kLog, "the session's text input",
                   {{"enabled", state.enabled},
                    {"window_id", state.window_id},
                    {"focus_serial", state.focus_serial},
                    {"composition", state.composition_supported},
                    {"input_context", state.input_context_id},
                    {"caret", rect_text(state.cursor_rectangle)},
                    {"caret_source", state.cursor_source},
                    {"control", rect_text(state.control_rectangle)}});
  // A composition belongs to the focus serial it began under, so a new serial ends it. The
  // comparison has to come before state is moved from.
  if (composition_ && composition_->focus_serial != state.focus_serial) composition_.reset();
  text_input_ = std::move(state);
  update_ime_cursor_area();
}

// ------------------------------------------------------------------ cursor

void SeamlessHost::apply_cursor() {
  // Picks one cursor form and gives it to the native windows. The order of choice is the name
  // "none", then a known standard name, then the image; a cursor with neither a known name nor an
  // image becomes the default arrow.
  if (!cursor_) return;
  enum class Kind { hidden, standard, custom } kind = Kind::hidden;
  pw::CursorIcon icon = pw::CursorIcon::default_arrow;
  CursorCache::Entry custom;
  if (cursor_->name == "none") {
    kind = Kind::hidden;
  } else if (auto standard = css_cursor_icon(cursor_->name)) {
    kind = Kind::standard;
    icon = *standard;
  } else if (!cursor_->image) {
    kind = Kind::standard;
  } else {
    const auto& image = *cursor_->image;
    // The cache is keyed by the image's content hash, so a cursor that returns is not decoded or
    // created a second time.
    std::vector<std::uint8_t> key(image.content_hash.span().begin(), image.content_hash.span().end());
    auto cached = cursors_.find(key);
    if (!cached && !image.data.empty()) {
      // Refused from its header when the desktop would not take it.
      auto decoded = session::decode_png(image.data.span(), session::at_most_side(pw::kMaxCursorSide));
      if (decoded) {
        auto w = static_cast<std::uint16_t>(std::min<std::uint32_t>(decoded->width, 0xFFFF));
        auto h = static_cast<std::uint16_t>(std::min<std::uint32_t>(decoded->height, 0xFFFF));
        // The hotspot must lie inside the image: on one 32 pixels wide, 40 becomes 31. A zero
        // width is handled apart because w - 1u would wrap around.
        std::int32_t hx = w == 0 ? 0 : std::min<std::uint32_t>(cursor_->hotspot_x, w - 1u);
        std::int32_t hy = h == 0 ? 0 : std::min<std::uint32_t>(cursor_->hotspot_y, h - 1u);
        pw::RgbaImage rgba{decoded->width, decoded->height,
                           std::vector<std::uint8_t>(decoded->rgba.span().begin(), decoded->rgba.span().end())};
        auto made = desktop_.create_cursor(rgba, {hx, hy});
        if (!made) base::log::warn(kLog, "a session cursor could not be made", {{"error", made.error()}});
        // A failed creation is stored as null, so the same image is not tried again. That is why a
        // custom cursor is tested for null below.
        cursors_.insert(key, made ? *made : nullptr);
        cached = cursors_.find(key);
      }
    }
    if (cached) {
      kind = Kind::custom;
      custom = *cached;
    }
  }
  for (auto& [id, local] : local_windows_) {
    if (!local.window) continue;
    if (kind == Kind::hidden) {
      local.window->set_cursor_visible(false);
      continue;
    }
    local.window->set_cursor_visible(true);
    if (kind == Kind::standard) {
      local.window->set_cursor(icon);
    } else if (custom) {
      local.window->set_cursor(custom);
    } else {
      base::log::warn(kLog, "the session's cursor has no native form", {{"window_id", id}});
    }
  }
}

// ------------------------------------------------------- move and resize

Point SeamlessHost::screen_to_window(const LocalWindow& local, Point screen, Point origin) const {
  // Screen pixels relative to the origin become the window's logical pixels: at scale 2, screen x
  // 300 with origin 100 gives 100. Without a native window the scale counts as 1.
  double s = local.window ? local.window->scale_factor() : 1.0;
  return {round_i32((std::int64_t{screen.x} - origin.x) / s), round_i32((std::int64_t{screen.y} - origin.y) / s)};
}

// Ties the request to the press that caused it. A press still held starts a move that follows the
// pointer. If the button is already up, the whole movement is applied at once as a flick, from the
// live cursor or from the release remembered in last_released_.
void SeamlessHost::on_move_resize(const wv1::WindowInitiateMoveResize& request) {
  LocalWindow* local = find_local(request.window_id);
  if (!local || read_only_ || local->tool) return;
  // The press is found by its input sequence number, not by button, so a request for an older
  // press cannot take hold of the current one.
  auto gesture = std::find_if(gestures_.begin(), gestures_.end(),
                              [&](const auto& g) { return g.second.input_seq == request.press_input_seq; });
  if (gesture == gestures_.end()) {
    // A flick is applied once per press: a repeated request changes nothing.
    if (last_released_ && last_released_->window_id == request.window_id &&
        last_released_->input_seq == request.press_input_seq && last_flicked_press_ != request.press_input_seq) {
      last_flicked_press_ = request.press_input_seq;
      flick_window(request.window_id, static_cast<std::int32_t>(request.direction), last_released_->press,
                   last_released_->release);
    } else {
      base::log::debug(kLog, "a move or resize came after its press ended",
                       {{"window_id", request.window_id}, {"press_input_seq", request.press_input_seq}});
    }
    return;
  }
  std::uint32_t button = gesture->first;
  auto direction = static_cast<std::int32_t>(request.direction);
  base::log::debug(kLog, "the application asks for a move or resize",
                   {{"window_id", request.window_id},
                    {"x", request.x},
                    {"y", request.y},
                    {"direction", direction},
                    {"button", button}});
  if (direction < 1 || direction > 9) return;
  Press press = gesture->second;
  // gestures_ may still hold a press whose button is up by now, so the desktop's live state
  // decides between following the pointer and a flick.
  if (desktop_.button_states().left) {
    if (system_move_) {
      base::log::debug(kLog, "a move or resize came while the system moves a window", {{"window_id", request.window_id}});
      return;
    }
    auto g = hp::window_geometry(*local->window);
    if (!g) return;
    Point cursor = desktop_.cursor_position().value_or(Point{0, 0});
    base::log::debug(kLog, "the move begins", {{"window_id", request.window_id}, {"direction", direction}});
    // The client rectangle, frame offset and cursor are kept as they were at the start. Later
    // steps measure from these, not from the previous step, so rounding errors do not add up.
    system_move_ = SystemMove{press.window_id,
                              press.input_seq,
                              press.position,
                              g->client,
                              {g->client.x - g->outer.x, g->client.y - g->outer.y},
                              cursor,
                              press.position,
                              button,
                              direction};
    follow_system_move(request.window_id);
    return;
  }
  // Starting from the press position makes the flick a distance of zero if neither cursor nor
  // geometry can be read, and the window then stays where it is.
  Point release = press.position;
  if (auto cursor = desktop_.cursor_position()) {
    if (auto g = hp::window_geometry(*local->window)) release = screen_to_window(*local, *cursor, {g->client.x, g->client.y});
  }
  gestures_.erase(button);
  // The press leaves gestures_ and is remembered as released, so a repeated request takes the path
  // at the top, where last_flicked_press_ stops it.
  last_released_ = ReleasedPointer{press.window_id, press.input_seq, press.position, release};
  if (last_flicked_press_ == press.input_seq) return;
  last_flicked_press_ = press.input_seq;
  flick_window(request.window_id, direction, press.position, release);
}

// Moves or resizes the window to match the pointer's distance from the start of the move. It does
// nothing for a window other than the one being moved, or when the cursor cannot be read.
void SeamlessHost::follow_system_move(std::uint64_t window_id) {
  if (!system_move_ || system_move_->window_id != window_id) return;
  LocalWindow* local = find_local(window_id);
  auto cursor = desktop_.cursor_position();
  if (!cursor || !local) return;
  // The window follows the pointer one to one: edges and cursor are both
  // screen pixels.
  std::int32_t mx = sat_i32(std::int64_t{cursor->x} - system_move_->start_cursor.x);
  std::int32_t my = sat_i32(std::int64_t{cursor->y} - system_move_->start_cursor.y);
  auto r = follow_rect(system_move_->client, system_move_->direction, mx, my);
  if (!r) return;
  double s = local->window->scale_factor();
  // The size is requested only when it differs from the one at the start, so a plain move asks for
  // none. The rectangle is in screen pixels and the request in logical ones: 900 at scale 1.5 asks
  // for 600.
  if (r->width != system_move_->client.width || r->height != system_move_->client.height) {
    local->window->request_inner_size({r->width / s, r->height / s});
  }
  // The rectangle is the client area while the window is positioned by its outer corner, so the
  // frame offset is subtracted below: client x 110 with a 10 pixel border goes to 100.
  system_move_->pointer = screen_to_window(*local, *cursor, {r->x, r->y});
  local->window->set_outer_position(
      {sat_i32(std::int64_t{r->x} - system_move_->frame_offset.x), sat_i32(std::int64_t{r->y} - system_move_->frame_offset.y)});
}

// Ends a move by releasing its press in the session, then settles the window's geometry.
// finish_move also runs when no move was recorded, provided the native id is known.
void SeamlessHost::end_system_move(pw::WindowId native) {
  std::optional<std::uint64_t> w;
  if (auto it = native_ids_.find(native); it != native_ids_.end()) w = it->second;
  if (system_move_) {
    // Copied and cleared first, because finish_move holds back the session's size while
    // system_move_ still names the window.
    SystemMove move = *system_move_;
    system_move_.reset();
    gestures_.erase(move.button);
    iv1::ClientMessage motion;
    // The position of the press is sent, not a later one: a window that moved with the pointer
    // still has it at the same place inside. The motion goes ahead of the release so the session's
    // pointer is there when the button comes up.
    motion.set_motion(iv1::PointerMotion{next_seq(), move.window_id, move.press.x, move.press.y, 0});
    send_input(std::move(motion));
    std::uint64_t seq = next_seq();
    base::log::debug(kLog, "the system's move ended: its press is released",
                     {{"window_id", move.window_id}, {"x", move.press.x}, {"y", move.press.y}, {"button", move.button}});
    iv1::ClientMessage release;
    release.set_button(iv1::PointerButton{seq, move.window_id, move.press.x, move.press.y, move.button, false, std::nullopt});
    send_input(std::move(release));
  }
  if (w) finish_move(*w);
}

}  // namespace desktop::native::host
