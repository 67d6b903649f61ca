// Local windows from the session's records: creation, configuration,
// placement, visibility, modality, presentation and geometry reports, and
// the window list.

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "desktop/native/host/seamless_host.h"
#include "desktop/native/platform/host_platform.h"
#include "desktop/native/platform/taskbar_id.h"
#include "desktop/session/draw/image_decoders.h"

namespace desktop::native::host {
namespace {

// Turns the session's window records into native windows and keeps the two in step. apply_window
// reconciles a record with local changes, then creates a native window or configures the existing
// one. A new window stays hidden until present_window has uploaded its first canvas;
// follow_session_visibility then shows it. Geometry flows both ways, and resize counters decide
// which side is newer: records older than applied_counter do not resize the window, and
// send_configure raises the counter when the user resizes. Visibility and modality are worked out
// afresh from shared state after changes.
constexpr std::string_view kLog = "desktop_seamless::host";
namespace hp = desktop::native::platform;
using Rectangle = ::marquen::norla::virtualdesktop::v1::Rectangle;

std::string rect_text(const std::optional<Rectangle>& r) {
  if (!r) return "none";
  return std::to_string(r->x) + "," + std::to_string(r->y) + " " + std::to_string(r->width) + "x" +
         std::to_string(r->height);
}

bool same_rect(const Rectangle& a, const Rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}


// The order of the tests decides: an override-redirect window with type 10 becomes a tooltip, and
// one with none of the listed types a popup menu. The transient test comes late, so a tool with an
// owner is a utility window, not a dialog.
pw::WindowType local_type(const wv1::Window& w, bool tool) {
  if (is_drag_icon(w)) return pw::WindowType::drag_icon;
  if (has_type(w, 10)) return pw::WindowType::tooltip;
  if (has_type(w, 9) || has_type(w, 6)) return pw::WindowType::popup_menu;
  if (has_type(w, 12) || has_type(w, 13)) return pw::WindowType::notification;
  if (w.override_redirect) return pw::WindowType::popup_menu;
  if (tool) return pw::WindowType::utility;
  if (w.transient_for) return pw::WindowType::dialog;
  return pw::WindowType::normal;
}

// Small icon: the smallest width of at least 32, else the largest.
const ::marquen::norla::virtualdesktop::v1::Image* small_icon(const ::marquen::norla::virtualdesktop::v1::Icon& icon) {
  const ::marquen::norla::virtualdesktop::v1::Image* best = nullptr;
  // Widths 16, 48 and 64 give 48. Widths 16 and 24 have nothing in the first pass, so the second
  // gives 24; there an image without a size counts as 0 and the later of two equal widths wins.
  for (const auto& image : icon.images) {
    if (!image.size || image.size->width < 32) continue;
    if (!best || image.size->width < best->size->width) best = &image;
  }
  if (best) return best;
  for (const auto& image : icon.images) {
    std::uint32_t w = image.size ? image.size->width : 0;
    if (!best || w >= (best->size ? best->size->width : 0)) best = &image;
  }
  return best;
}

}  // namespace

// Null both for a window without an owner and for one whose owner is known by id but has no native
// window yet.
const pw::Window* SeamlessHost::owner_window(const LocalWindow& local) const {
  if (!local.owner) return nullptr;
  auto it = local_windows_.find(*local.owner);
  return it == local_windows_.end() ? nullptr : it->second.window.get();
}

// ---------------------------------------------------------------- records

void SeamlessHost::apply_window(WindowPresenter* presenter, const wv1::Window& received) {
  // A clone is needed because the record's geometry may be overwritten below before it is stored.
  wv1::Window record = clone_seamless_window_record(received);
  // Compares the record with a change sent by send_configure. Suppose a move to x 300 is pending
  // at counter 7. A record with counter 7 and x 250 is older news, so its geometry is replaced by
  // the pending one; counter 8, or a record already at x 300, ends the wait.
  if (LocalWindow* local = find_local(record.window_id); local && local->pending_geometry.kind != PendingGeometry::Kind::none) {
    auto& p = local->pending_geometry;
    const auto& g = record.geometry;
    bool equal = g && same_rect(*g, p.rect);
    if (record.resize_counter > p.counter) {
      p.kind = PendingGeometry::Kind::none;
    } else if (record.resize_counter == p.counter) {
      // A pending resize needs no replacement: send_configure has set applied_counter above this
      // record's counter, so apply_session_size skips the record by itself.
      if (p.kind == PendingGeometry::Kind::resize || equal) {
        p.kind = PendingGeometry::Kind::none;
      } else {
        // The user's move stands until the session catches up.
        record.geometry = Rectangle{p.rect.x, p.rect.y, p.rect.width, p.rect.height};
      }
    } else if (equal) {
      p.kind = PendingGeometry::Kind::none;
    }
  }
  base::log::debug(kLog, "a window of the session",
                   {{"window_id", record.window_id},
                    {"title", record.title},
                    {"geometry", rect_text(record.geometry)},
                    {"resize_counter", record.resize_counter},
                    {"override_redirect", record.override_redirect},
                    {"position_requested", record.position_requested},
                    {"gravity", record.gravity},
                    {"focus_model", record.focus_model}});
  base::log::debug("desktop_seamless::render", "canonical window geometry",
                   {{"window_id", record.window_id},
                    {"width", record.geometry ? record.geometry->width : 0u},
                    {"height", record.geometry ? record.geometry->height : 0u},
                    {"resize_counter", record.resize_counter},
                    {"maximized", states_maximized(record.states)},
                    {"driving", driving_}});
  // Only ids not yet known are refused; a window already recorded is still updated when the limit
  // is reached.
  if (!windows_.contains(record.window_id) && windows_.size() >= kMaxWindows) {
    // The session names the ids: past the bound a window is refused, never
    // another X window and swapchain.
    if (refused_windows_++ == 0) {
      base::log::warn(kLog, "a window could not be shown",
                      {{"error", "the session has too many windows"}, {"window_id", record.window_id},
                       {"limit", kMaxWindows}});
    }
    return;
  }
  {
    // The drag callbacks read the counters under this lock, so they see the latest one without
    // touching the host's windows.
    std::lock_guard lock(resize_counters_->mutex);
    resize_counters_->counters[record.window_id] = record.resize_counter;
  }
  // The old record is moved out before it is overwritten, because the steps below act on what
  // changed between the two.
  std::optional<wv1::Window> previous;
  if (auto it = windows_.find(record.window_id); it != windows_.end()) previous = std::move(it->second);
  windows_[record.window_id] = record;

  LocalWindow* local = find_local(record.window_id);
  if (!local) {
    // Without a renderer the record waits in `windows` for the next event
    // that comes with one (a record or changed canvases).
    if (presenter && may_make_window(record)) create_local_window(*presenter, record);
    return;
  }
  if (!local->tool && local->shown &&
      (!previous || listed_parts_changed(*previous, record))) {
    ++windows_revision_;
  }
  bool moving = system_move_ && system_move_->window_id == record.window_id;
  bool in_loop = hp::is_in_size_move(local->window->id());
  // Has to be worked out before configure_local_window, which takes over the record's position and
  // counter; afterwards the two would look equal and the window would not move.
  bool position_due = record.resize_counter >= local->applied_counter && !in_loop && record.geometry &&
                      (record.geometry->x != local->x || record.geometry->y != local->y);
  // For a read-only participant, tools and owned windows follow the session while other windows
  // stay where the user put them.
  bool authority = local->tool || local->owner || !read_only_;
  configure_local_window(*local, record, previous ? &*previous : nullptr, moving);
  if (position_due && authority && !moving && !local->maximized && !hp::is_maximized(*local->window) &&
      !local->window->is_fullscreen()) {
    move_to_session_geometry(record.window_id);
  }
  follow_session_visibility();
  apply_modality();
}

// Creates the native window hidden, then its surface, then the bookkeeping, and finally places it.
// A failure on the way returns with nothing in local_windows_; the record stays in windows_, so
// the next record or changed canvas tries again.
void SeamlessHost::create_local_window(WindowPresenter& presenter, const wv1::Window& record) {
  // A drag icon belongs to the press that drags, or once the drag runs to
  // the window it came out of.
  std::optional<std::uint64_t> drag_owner;
  if (auto it = gestures_.find(1); it != gestures_.end()) {
    drag_owner = it->second.window_id;
  } else if (drags_ && drags_->drag_running()) {
    drag_owner = native_drag_window_;
  }
  // The owner may be known by id while it has no native window. The id is then still kept in
  // local.owner, but no native owner is set and the position is worked out without one.
  auto owner = find_owner(record, windows_, drag_owner);
  const LocalWindow* owner_local = owner ? local_window(*owner) : nullptr;
  bool tool = is_tool(record);
  // The record must have a geometry, because it is read here without a test. apply_window asks
  // may_make_window before it calls.
  const auto& g = *record.geometry;

  pw::WindowAttributes a;
  a.title = window_title(record.title, title_label_, reachable_);
  a.inner_size = {static_cast<double>(g.width), static_cast<double>(g.height)};
  // One minimum is enough, and the one left at 0 becomes 1: 200x0 gives 200x1. A maximum needs
  // both sides, since a side of 0 would otherwise limit the window to nothing.
  if (record.size_hints && (record.size_hints->min_width || record.size_hints->min_height)) {
    a.min_inner_size = pw::LogicalSize{static_cast<double>(std::max(record.size_hints->min_width, 1u)),
                                       static_cast<double>(std::max(record.size_hints->min_height, 1u))};
  }
  if (record.size_hints && record.size_hints->max_width && record.size_hints->max_height) {
    a.max_inner_size = pw::LogicalSize{static_cast<double>(record.size_hints->max_width),
                                       static_cast<double>(record.size_hints->max_height)};
  }
  bool popup_type = has_type(record, 6) || has_type(record, 9) || has_type(record, 10) || has_type(record, 11) ||
                    has_type(record, 12) || has_type(record, 13);
  // Without any of these reasons the position is left unset and the window manager chooses.
  // Windows that arrive before windows_complete_ existed in the session already, so they keep
  // their place.
  if (owner_local || record.override_redirect || popup_type || record.position_requested || !windows_complete_) {
    a.position = local_position(Point{g.x, g.y}, owner_local);
  }
  a.type = local_type(record, tool);
  // Hidden until the first frame has been uploaded, so the user does not see an empty window.
  a.visible = false;
  a.resizable = !tool && window_resizable(record);
  auto buttons = tool ? TitleButtons{} : window_buttons(record);
  a.buttons = {buttons.close, buttons.minimize, buttons.maximize};
  a.decorations = is_decorated(record);
  a.transparent = record.has_alpha;
  // A new window takes focus at creation only if one of the session's windows already has it and
  // the record does not decline it.
  a.active = !tool && focused_ && record.focus_on_map.value_or(true);
  a.accepts_focus = !tool;
  a.skip_taskbar = skips_taskbar(record);
  a.level = is_drag_icon(record) ? pw::WindowLevel::always_on_top : pw::WindowLevel::normal;
  // A drag icon gets no native owner, though local.owner still records one; on_drag_source and
  // hand_over_drag_image find the icon through it.
  if (owner_local && !is_drag_icon(record)) a.owner = owner_local->window.get();
  bool listed = !tool && !owner;
  // Every window of the session carries its application's class, owned
  // dialogs and pop-ups too (the owner's application), so the desktop
  // groups them with their application and never with this program.
  const wv1::Window* application = &record;
  if (owner) {
    if (auto it = windows_.find(*owner); it != windows_.end()) application = &it->second;
  }
  a.taskbar_id = hp::make_taskbar_id({"Marquen.Norla", session_tag_, taskbar_application_id(*application)});

  auto made = desktop_.create_window(a);
  if (!made) {
    base::log::warn(kLog, "a window could not be shown", {{"error", made.error()}, {"window_id", record.window_id}});
    return;
  }
  std::unique_ptr<pw::Window> window = std::move(*made);
  // The icon travels under the pointer, so it must let pointer events through or it would cover
  // the window being dropped on.
  if (is_drag_icon(record)) window->set_hit_test(false);
  auto geometry = hp::window_geometry(*window);
  base::log::debug(kLog, "a window is made",
                   {{"window_id", record.window_id},
                    {"tool", tool},
                    {"outer", geometry ? std::to_string(geometry->outer.x) + "," + std::to_string(geometry->outer.y) : std::string()},
                    {"transparent", record.has_alpha}});
  auto surface = presenter.create_surface(*window, record.has_alpha, tool);
  if (!surface) {
    base::log::warn(kLog, "a window could not be shown", {{"error", surface.error()}, {"window_id", record.window_id}});
    return;
  }
  // decorated and always_on_top start from the attributes the window was made with, so
  // configure_local_window finds no difference and does not set them again.
  LocalWindow local;
  local.window = std::move(window);
  local.surface = std::move(*surface);
  local.window_id = record.window_id;
  local.owner = owner;
  local.frame_time = now();
  local.x = g.x;
  local.y = g.y;
  local.width = g.width;
  local.height = g.height;
  // Set equal to the record's counter, which apply_session_size still accepts, so the configure
  // call below corrects a window that did not come up at the requested size.
  local.applied_counter = record.resize_counter;
  local.tool = tool;
  // This window's place is chosen on this side, so the session has to be told.
  // follow_session_visibility reports it once the window is first shown.
  local.placed_locally = !tool && windows_complete_;
  local.listed = listed;
  local.decorated = a.decorations;
  local.always_on_top = a.level == pw::WindowLevel::always_on_top;
  configure_local_window(local, record, nullptr, false);
  pw::WindowId native = local.window->id();
  // insert_or_assign below destroys a window already held under this id, so its native id and drag
  // registration are removed while it still exists.
  if (auto old = local_windows_.find(record.window_id); old != local_windows_.end() && old->second.window) {
    native_ids_.erase(old->second.window->id());
    if (drags_) drags_->window_removed(*old->second.window);
  }
  native_ids_[native] = record.window_id;
  // Tool windows take no drops and start no drags, nor does any window of a
  // participant that may not act on the session.
  if (drags_ && !tool && !read_only_) {
    // The callback captures the shared counters and the id, not the host, so it stays valid
    // without the host and takes the lock on each call. It returns 0 once the window has been
    // removed.
    drags_->window_added(record.window_id, *local.window,
                         [counters = resize_counters_, id = record.window_id]() -> std::uint64_t {
                           std::lock_guard lock(counters->mutex);
                           auto it = counters->counters.find(id);
                           return it == counters->counters.end() ? 0 : it->second;
                         });
  }
  local_windows_.insert_or_assign(record.window_id, std::move(local));
  // Tools, and windows from before windows_complete_, go exactly to the session's geometry. Later
  // windows follow the rules for new ones: gravity, centring on the owner, or the window manager's
  // choice.
  if (tool || !windows_complete_) {
    move_to_session_geometry(record.window_id);
  } else {
    place_new_window(record.window_id);
  }
  // The new window needs these at once: a modal window may already block it, and the cursor set
  // earlier was given only to the windows that existed then.
  follow_session_visibility();
  apply_modality();
  apply_cursor();
}

// Serves both a new window, with previous null, and an update. Several settings are applied only
// where the record differs from what the window has, so repeated records do not disturb it.
void SeamlessHost::configure_local_window(LocalWindow& local, const wv1::Window& record, const wv1::Window* previous,
                                          bool moving) {
  pw::Window& window = *local.window;
  window.set_title(window_title(record.title, title_label_, reachable_));
  apply_icons(local, record);
  bool decorations = !local.tool && record.decorations.value_or(true);
  if (decorations != local.decorated) {
    local.decorated = decorations;
    window.set_decorations(decorations);
  }
  if (!local.tool) local.no_activate = record.focus_model == 1;
  bool on_top = is_drag_icon(record) || has_state(record, wv1::WindowState::Above);
  if (on_top != local.always_on_top) {
    local.always_on_top = on_top;
    window.set_level(on_top ? pw::WindowLevel::always_on_top : pw::WindowLevel::normal);
  }
  // The position is taken from strictly newer records. This has to precede apply_session_size,
  // which raises applied_counter to the record's and would make the test fail.
  if (!moving && record.resize_counter > local.applied_counter && !hp::is_in_size_move(window.id())) {
    local.x = record.geometry ? record.geometry->x : 0;
    local.y = record.geometry ? record.geometry->y : 0;
  }
  apply_session_size(local, record, moving);
  bool m = states_maximized(record.states);
  // The session's maximized state is followed when it changes between records, not whenever it
  // differs from the window. If the user maximizes locally while records still say otherwise, a
  // repeated record does not undo it.
  if (!read_only_ && !local.tool && (!previous || m != states_maximized(previous->states)) && m != local.maximized) {
    local.maximized = m;
    window.set_maximized(m);
  }
  bool f = has_state(record, wv1::WindowState::Fullscreen);
  if (f != window.is_fullscreen()) window.set_fullscreen(f);
  local.hidden = has_state(record, wv1::WindowState::Hidden);
  // Hiding minimizes an ordinary window once; the flag keeps later records from minimizing it
  // again. Tools are not minimized but taken off the screen by follow_session_visibility.
  if (local.hidden && !local.tool && !local.minimized_for_hidden && local.shown) {
    local.minimized_for_hidden = true;
    window.set_minimized(true);
  }
  if (has_state(record, wv1::WindowState::DemandsAttention)) {
    window.request_user_attention(pw::UserAttention::informational);
  }
  // A tool keeps the buttons and the fixed size it was created with.
  if (local.tool) return;
  window.set_resizable(window_resizable(record));
  auto b = window_buttons(record);
  window.set_buttons({b.close, b.minimize, b.maximize});
}

void SeamlessHost::apply_icons(LocalWindow& local, const wv1::Window& record) {
  // A record without images leaves the present icon in place rather than clearing it.
  if (!record.icon || record.icon->images.empty()) return;
  const auto* image = small_icon(*record.icon);
  if (!image) return;
  std::vector<std::uint8_t> hash(image->content_hash.span().begin(), image->content_hash.span().end());
  if (hash == local.icon_hash) return;
  // Refused from its header when the desktop would not take it.
  auto decoded = session::decode_png(image->data.span(), session::at_most_side(pw::kMaxWindowIconSide));
  if (!decoded) return;
  // The hash is stored after a successful decode, so an image that failed is tried again with the
  // next record, while one already set is skipped by the comparison above.
  local.icon_hash = std::move(hash);
  pw::RgbaImage icon{decoded->width, decoded->height,
                     std::vector<std::uint8_t>(decoded->rgba.span().begin(), decoded->rgba.span().end())};
  // X11 keeps one icon list per window; the small icon stands for both.
  local.window->set_icon(&icon);
}

// Brings the window to the size in the record, unless the user is resizing it or the record is
// older than what was last applied. A record with an equal counter is accepted.
void SeamlessHost::apply_session_size(LocalWindow& local, const wv1::Window& record, bool moving) {
  if (moving || record.resize_counter < local.applied_counter || local.local_resize_since ||
      hp::is_in_size_move(local.window->id())) {
    return;
  }
  std::uint32_t width = record.geometry ? record.geometry->width : 0;
  std::uint32_t height = record.geometry ? record.geometry->height : 0;
  // The counter advances even when the size is then left alone for a maximized window or an empty
  // geometry, so still older records stay ruled out.
  local.applied_counter = record.resize_counter;
  if (local.maximized || local.window->is_maximized() || width == 0 || height == 0) return;
  // The local bookkeeping follows the record even when nothing is resized.
  local.width = width;
  local.height = height;
  auto size = local.window->inner_size();
  double s = local.window->scale_factor();
  // Compared in screen pixels after rounding, so fractional scales do not cause endless requests:
  // width 801 at scale 1.25 is 1001.25, which matches a window 1001 pixels wide.
  if (round_u32(width * s) == size.width && round_u32(height * s) == size.height) return;
  base::log::debug(kLog, "the session's new size is applied",
                   {{"window_id", local.window_id}, {"width", width}, {"height", height},
                    {"resize_counter", record.resize_counter}});
  local.window->request_inner_size({static_cast<double>(width), static_cast<double>(height)});
}

// --------------------------------------------------------------- geometry

std::optional<Rect> SeamlessHost::session_position(std::uint64_t window_id, int depth) const {
  // Works out where the window stands in session coordinates. An owned window is measured from its
  // owner: with the owner at session x 100 and screen x 400, and the window at screen x 500, scale
  // 2 gives 100 + 100 / 2 = 150. Other windows are mapped through the monitors.
  const LocalWindow* local = local_window(window_id);
  if (!local || !local->window) return std::nullopt;
  auto g = hp::window_geometry(*local->window);
  if (!g) return std::nullopt;
  double s = local->window->scale_factor();
  Point origin;
  const pw::Window* owner = owner_window(*local);
  // The depth limit ends the recursion should owners form a loop; at the limit the position is
  // taken from the monitors instead.
  if (owner && depth < 8) {
    auto owner_pos = session_position(*local->owner, depth + 1);
    auto og = hp::window_geometry(*owner);
    if (!owner_pos || !og) return std::nullopt;
    double so = owner->scale_factor();
    origin = {sat_i32(std::int64_t{owner_pos->x} + round_i32((std::int64_t{g->client.x} - og->client.x) / so)),
              sat_i32(std::int64_t{owner_pos->y} + round_i32((std::int64_t{g->client.y} - og->client.y) / so))};
  } else {
    origin = session_from_local({g->client.x, g->client.y}, query_monitors(desktop_.monitors()));
  }
  // The size uses the window's own scale while the offset above used the owner's, as the two may
  // be on monitors with different scales.
  return Rect{origin.x, origin.y, round_u32(g->client.width / s), round_u32(g->client.height / s)};
}

// The reverse of session_position. With the owner at session x 100 and screen x 400 at scale 2,
// session x 150 gives 400 + 50 * 2 = 500. If the owner's geometry cannot be read, the monitors
// give the answer.
std::optional<Point> SeamlessHost::local_position(std::optional<Point> session, const LocalWindow* owner) const {
  if (!session) return std::nullopt;
  if (owner && owner->window) {
    auto op = session_position(owner->window_id);
    auto og = hp::window_geometry(*owner->window);
    if (op && og) {
      double s = owner->window->scale_factor();
      return Point{sat_i32(og->client.x + std::int64_t{round_i32((std::int64_t{session->x} - op->x) * s)}),
                   sat_i32(og->client.y + std::int64_t{round_i32((std::int64_t{session->y} - op->y) * s)})};
    }
  }
  return local_from_session(*session, query_monitors(desktop_.monitors()));
}

// Returns true when the window is the image of the running drag, whether it is attached now or was
// before. The caller then leaves its position alone, because the drag moves it.
bool SeamlessHost::hand_over_drag_image(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  auto record = windows_.find(window_id);
  if (!drags_ || !local || !local->window || record == windows_.end() || !is_drag_icon(record->second) ||
      !native_drag_window_ || local->owner != native_drag_window_ || !drags_->drag_running()) {
    return false;
  }
  if (drag_image_ != window_id) {
    base::log::debug(kLog, "the drag's image comes late", {{"window_id", window_id}});
    drags_->attach_drag_image(*local->window);
    drag_image_ = window_id;
  }
  return true;
}

// Ends the link between the drag and its windows. The source window is forgotten even if the drag
// had no image.
void SeamlessHost::end_drag_image() {
  auto id = std::exchange(drag_image_, std::nullopt);
  native_drag_window_.reset();
  if (!id) return;
  // A spent id keeps follow_session_visibility from showing the icon again while the session still
  // has it. remove_window takes the id out, so a later window with the same id is not affected.
  spent_drag_images_.insert(*id);
  if (LocalWindow* local = find_local(*id); local && local->window && local->shown) {
    local->shown = false;
    local->window->set_visible(false);
  }
}

void SeamlessHost::move_to_session_geometry(std::uint64_t window_id) {
  if (hand_over_drag_image(window_id)) return;
  LocalWindow* local = find_local(window_id);
  auto record = windows_.find(window_id);
  if (!local || record == windows_.end() || !record->second.geometry) return;
  const LocalWindow* owner = local->owner ? local_window(*local->owner) : nullptr;
  auto p = local_position(Point{record->second.geometry->x, record->second.geometry->y}, owner);
  if (!p) return;
  auto m = hp::window_geometry(*local->window);
  if (!m) return;
  // Positions are set by the outer corner, so the distance the client area has to travel is added
  // to it: outer x 90, client x 100 and a wanted client x of 300 give 290.
  Point target{sat_i32(std::int64_t{m->outer.x} + p->x - m->client.x), sat_i32(std::int64_t{m->outer.y} + p->y - m->client.y)};
  base::log::debug(kLog, "a window goes to its geometry",
                   {{"window_id", window_id},
                    {"to", std::to_string(target.x) + "," + std::to_string(target.y)},
                    {"geometry", rect_text(record->second.geometry)}});
  local->window->set_outer_position(target);
}

// Places a window that appeared after the first listing. A requested position is adjusted by its
// gravity, an owned window is centred on its owner, and with neither the window manager's
// placement stands.
void SeamlessHost::place_new_window(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  auto record = windows_.find(window_id);
  if (!local || record == windows_.end()) return;
  const LocalWindow* owner = local->owner ? local_window(*local->owner) : nullptr;
  auto m = hp::window_geometry(*local->window);
  if (!m) return;
  Point target;
  const auto& r = record->second;
  if (r.position_requested && r.geometry) {
    auto p = local_position(Point{r.geometry->x, r.geometry->y}, owner);
    if (!p) return;
    target = gravity_target(*p, r.gravity, m->client, m->outer);
  } else {
    if (!owner || !owner->window) return;
    auto o = hp::window_geometry(*owner->window);
    if (!o) return;
    target = centred_on_owner(m->outer, o->outer);
  }
  base::log::debug(kLog, "a new window is placed",
                   {{"window_id", window_id},
                    {"to", std::to_string(target.x) + "," + std::to_string(target.y)},
                    {"gravity", r.gravity},
                    {"position_requested", r.position_requested}});
  local->window->set_outer_position(target);
}

// The geometry of a maximized or fullscreen window comes from the local screen, so it is reported
// only while this side drives the session's geometry.
void SeamlessHost::report_geometry(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  if (!local) return;
  bool maximized = local->maximized || hp::is_maximized(*local->window) || local->window->is_fullscreen();
  if (!maximized || driving_) send_configure(window_id);
}

// Sends what report_geometry held back while this side was not driving, which is why only
// maximized and fullscreen windows are gathered.
void SeamlessHost::report_all_geometry() {
  if (!driving_ || !windows_complete_) return;
  std::vector<std::uint64_t> ids;
  for (const auto& [id, local] : local_windows_) {
    if (!local.tool && (local.maximized || hp::is_maximized(*local.window) || local.window->is_fullscreen())) {
      ids.push_back(id);
    }
  }
  for (auto id : ids) send_configure(id);
}

// Reports the window's geometry if it differs from the last one known to both sides, and records
// it as pending so that apply_window can tell older records from the session's reply.
void SeamlessHost::send_configure(std::uint64_t window_id) {
  if (read_only_) return;
  auto g = session_position(window_id);
  if (!g) return;
  LocalWindow* local = find_local(window_id);
  if (!local || local->tool || !local->shown || local->minimized) return;
  if (g->width == 0 || g->height == 0) return;
  // local holds the geometry last applied or sent, so a change that came from the session itself
  // is not sent back to it.
  if (g->x == local->x && g->y == local->y && g->width == local->width && g->height == local->height) return;
  auto record = windows_.find(window_id);
  std::uint64_t r = record == windows_.end() ? 0 : record->second.resize_counter;
  std::uint64_t counter = std::max(r, local->applied_counter);
  auto kind = PendingGeometry::Kind::move;
  // Only a change of size takes a new counter. With the record and applied_counter both at 7, a
  // move is sent with 7 and a resize with 8.
  if (g->width != local->width || g->height != local->height) {
    counter += 1;
    kind = PendingGeometry::Kind::resize;
  }
  local->applied_counter = counter;
  local->x = g->x;
  local->y = g->y;
  local->width = g->width;
  local->height = g->height;
  // The pending entry keeps the record's counter, not the one being sent: records that still carry
  // it were made before the session took this change.
  local->pending_geometry = {*g, r, kind};
  base::log::debug(kLog, "the window's geometry goes to the session",
                   {{"window_id", window_id}, {"resize_counter", counter}});
  wv1::ClientMessage m;
  m.message = wv1::WindowConfigure{window_id, Rectangle{g->x, g->y, g->width, g->height}, counter};
  send_window_message(std::move(m));
}

// Settles a window after a move or resize by the user. The report goes first: a new size raises
// applied_counter, so the stored record counts as old; with nothing new to report, a session size
// held back meanwhile is applied now.
void SeamlessHost::finish_move(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  // apply_session_size returns early while this is set, so it has to be cleared before the call
  // below.
  if (local) local->local_resize_since.reset();
  report_geometry(window_id);
  local = find_local(window_id);
  auto record = windows_.find(window_id);
  if (local && record != windows_.end()) {
    apply_session_size(*local, record->second, system_move_ && system_move_->window_id == window_id);
  }
}

// Applies a finished gesture in one step. The positions are logical pixels and the window's
// rectangle screen pixels, so a distance of 30 at scale 1.5 moves it by 45. The geometry is
// reported even if nothing moved.
void SeamlessHost::flick_window(std::uint64_t window_id, std::int32_t direction, Point from, Point to) {
  std::int32_t dx = sat_i32(std::int64_t{to.x} - from.x);
  std::int32_t dy = sat_i32(std::int64_t{to.y} - from.y);
  base::log::debug(kLog, "a flick moves the window",
                   {{"window_id", window_id}, {"direction", direction}, {"dx", dx}, {"dy", dy}});
  LocalWindow* local = find_local(window_id);
  if ((dx != 0 || dy != 0) && local) {
    if (auto g = hp::window_geometry(*local->window)) {
      double s = local->window->scale_factor();
      auto r = flick_rect(g->client, direction, round_i32(dx * s), round_i32(dy * s));
      if (r) {
        local->window->set_outer_position({sat_i32(std::int64_t{r->x} - (g->client.x - g->outer.x)),
                                           sat_i32(std::int64_t{r->y} - (g->client.y - g->outer.y))});
        // Direction 9 moves the window without resizing it; the others change its size as well,
        // which is requested in logical pixels.
        if (direction != 9) local->window->request_inner_size({r->width / s, r->height / s});
      }
    }
  }
  report_geometry(window_id);
}

// ------------------------------------------------ visibility and modality

void SeamlessHost::follow_session_visibility() {
  // The ids and flags are copied first, so the loop below does not iterate over the map while it
  // calls into the windows.
  std::vector<std::pair<std::uint64_t, bool>> entries;
  for (const auto& [id, local] : local_windows_) entries.emplace_back(id, local.hidden);
  std::vector<std::uint64_t> placed;
  for (auto [id, hidden] : entries) {
    LocalWindow* local = find_local(id);
    if (!local) continue;
    // A window is on screen once it has been presented and the session does not hide it. An
    // ordinary window that is minimized stays shown although hidden, so it remains as a minimized
    // window instead of vanishing; tools have no such state.
    bool visible = (!hidden || (!local->tool && local->minimized)) && local->presented &&
                   !spent_drag_images_.contains(id);
    if (visible == local->shown) continue;
    base::log::debug(kLog, "a window follows the session", {{"window_id", id}, {"visible", visible}, {"hidden", hidden}});
    local->shown = visible;
    local->window->set_visible(visible);
    if (visible) {
      if (!local->tool) ++windows_revision_;
      local->window->request_redraw();
      if (local->placed_locally) {
        local->placed_locally = false;
        placed.push_back(id);
      }
    }
  }
  // Reported after the loop because send_configure ignores windows that are not shown. Clearing
  // placed_locally above makes this happen once for a window.
  for (auto id : placed) report_geometry(id);
  restore_popup_stacking();
}

// Works out the blocked owners from the records on each call, so an owner is enabled again as soon
// as its modal window is hidden or gone. A modal window that has not had its first frame does not
// block yet.
void SeamlessHost::apply_modality() {
  std::set<std::uint64_t> owners;
  for (const auto& [id, record] : windows_) {
    const LocalWindow* local = local_window(id);
    if (has_state(record, wv1::WindowState::Modal) && !has_state(record, wv1::WindowState::Hidden) && local &&
        local->shown && record.transient_for) {
      owners.insert(*record.transient_for);
    }
  }
  for (auto& [id, local] : local_windows_) {
    bool blocked = owners.contains(id);
    if (blocked == local.disabled_by_modal) continue;
    local.disabled_by_modal = blocked;
    local.window->set_enabled(!blocked);
  }
}

void SeamlessHost::report_visibility(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  if (!local) return;
  // Minimized is tested first because a minimized window can still have shown set.
  auto v = local->minimized ? wv1::WindowVisibilityState::FullyObscured
           : local->shown   ? wv1::WindowVisibilityState::Unobscured
                            : wv1::WindowVisibilityState::FullyObscured;
  wv1::ClientMessage m;
  m.message = wv1::WindowVisibility{window_id, v};
  send_window_message(std::move(m));
}

// Uploads the window's canvas and draws it. The first upload that yields a texture also makes the
// window visible, which may in turn report its geometry and block its owner.
void SeamlessHost::present_window(std::uint64_t window_id) {
  auto canvas = canvases_ ? canvases_->canvas_for_window(window_id) : nullptr;
  LocalWindow* local = find_local(window_id);
  if (!canvas || !local || !local->surface) return;
  {
    // The lock is held over the upload and the logging, so the pixels and size cannot change while
    // they are read.
    auto locked = canvas->lock();
    local->surface->upload(*locked);
    base::log::debug("desktop_seamless::render", "presented canvas geometry",
                     {{"window_id", window_id},
                      {"width", locked->width},
                      {"height", locked->height},
                      {"resize_counter", locked->resize_counter}});
    // Counting visits the alpha byte of each pixel, the fourth of four, so it is done only when
    // debug logging is on. A partly transparent pixel counts too.
    if (local->tool && base::log::enabled(base::log::Level::debug, kLog)) {
      std::uint64_t opaque = 0;
      for (std::size_t i = 3; i < locked->pixels.size(); i += 4) opaque += locked->pixels[i] != 0;
      base::log::debug(kLog, "a tool surface's canvas",
                       {{"window_id", window_id},
                        {"size", std::to_string(locked->width) + "x" + std::to_string(locked->height)},
                        {"opaque_pixels", opaque}});
    }
  }
  // A window already presented needs nothing but the drawing. If the upload left no texture,
  // presented stays false and the next canvas tries again.
  if (local->presented || !local->surface->has_canvas_texture()) {
    local->surface->draw();
    return;
  }
  // The first frame shows the window, and is drawn once it is shown: the
  // window system keeps no pixels of a window that is not on screen.
  local->presented = true;
  follow_session_visibility();
  // A modal window shown by its first frame blocks its owner now.
  apply_modality();
  // Looked up again because the calls above work on local_windows_ and the window's state.
  if (LocalWindow* again = find_local(window_id)) {
    again->surface->draw();
    again->window->request_redraw();
  }
}

// ----------------------------------------------------- list, focus, label

std::vector<WindowListItem> SeamlessHost::sorted_windows() const {
  std::vector<WindowListItem> items;
  for (const auto& [id, local] : local_windows_) {
    auto record = windows_.find(id);
    // The same kind of window that moves windows_revision_ is listed: shown and not a tool.
    // Windows that ask to be left out of the taskbar are skipped as well.
    if (local.tool || !local.shown || record == windows_.end() ||
        has_state(record->second, wv1::WindowState::SkipTaskbar)) {
      continue;
    }
    items.push_back({record->second.title, record->second.icon, id});
  }
  // local_windows_ is ordered by id already.
  return items;
}

void SeamlessHost::focus_window(std::uint64_t window_id) {
  LocalWindow* local = find_local(window_id);
  if (!local) return;
  // Restored first, since a minimized window is not on screen to take the focus.
  if (local->window->is_minimized()) local->window->set_minimized(false);
  hp::request_native_focus(desktop_, *local->window);
}

void SeamlessHost::set_title_label(std::optional<std::string> label) {
  if (label == title_label_) return;
  title_label_ = std::move(label);
  retitle_windows();
}

// Reachability shows in the titles, so they are rewritten on a change and left alone when the same
// value comes again.
void SeamlessHost::set_reachable(bool reachable) {
  if (reachable == reachable_) return;
  reachable_ = reachable;
  retitle_windows();
}

// Titles are built anew from the session's record, not from the native title, so the label and the
// reachability mark do not pile up over repeated calls.
void SeamlessHost::retitle_windows() {
  for (auto& [id, local] : local_windows_) {
    auto record = windows_.find(id);
    if (record == windows_.end()) continue;
    local.window->set_title(window_title(record->second.title, title_label_, reachable_));
  }
}

}  // namespace desktop::native::host
