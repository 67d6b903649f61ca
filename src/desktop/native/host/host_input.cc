// Local window events turned into host events: pointer, wheel, keys, the
// input method, focus, close, minimise, maximise and scale changes, and the
// once-per-turn pass that flushes coalesced input.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/log.h"
#include "desktop/native/host/seamless_host.h"
#include "desktop/native/host/text_units.h"
#include "desktop/native/platform/host_platform.h"

namespace desktop::native::host {
namespace {

constexpr std::string_view kLog = "desktop_seamless::host";
namespace hp = desktop::native::platform;
namespace ev = pw::event;
using namespace std::chrono_literals;

// NaN becomes 0, and the clamp keeps the cast to 64 bits defined for huge values before sat_i32
// narrows the result. Rounding goes towards zero, so 130.7 gives 130 and -0.6 gives 0. The wheel
// code in about_to_wait relies on that to leave the fraction in its accumulator.
std::int32_t truncate_i32(double v) {
  if (std::isnan(v)) return 0;
  return sat_i32(static_cast<std::int64_t>(std::clamp(std::trunc(v), -9.2e18, 9.2e18)));
}

}  // namespace

// Maps the native window to its session window id and then to the local record. An event whose
// window is missing from either table is dropped, so the handlers below may rely on a live
// LocalWindow.
void SeamlessHost::handle_window_event(WindowPresenter*, pw::WindowId native, const pw::WindowEvent& event) {
  auto routed = native_ids_.find(native);
  if (routed == native_ids_.end()) return;
  std::uint64_t id = routed->second;
  LocalWindow* local = find_local(id);
  if (!local) return;
  // While a local drag runs it owns the pointer and the keyboard.
  if (drags_ && drags_->drag_running() &&
      (std::holds_alternative<pw::KeyEvent>(event) || std::holds_alternative<ev::Ime>(event) ||
       std::holds_alternative<ev::PointerMoved>(event) || std::holds_alternative<ev::Wheel>(event) ||
       std::holds_alternative<ev::PointerButton>(event))) {
    return;
  }
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Resized>) {
          on_resized(*local, e.size);
        } else if constexpr (std::is_same_v<T, ev::Moved>) {
          // Moves inside a native move or size loop are not reported from here. on_resized still
          // reports during such a loop, but at a limited rate.
          if (!hp::is_in_size_move(native)) report_geometry(id);
        } else if constexpr (std::is_same_v<T, ev::CloseRequested>) {
          wv1::ClientMessage m;
          m.message = wv1::WindowClose{id};
          send_window_message(std::move(m));
        } else if constexpr (std::is_same_v<T, ev::Focused>) {
          on_focused(*local, e.focused);
        } else if constexpr (std::is_same_v<T, pw::KeyEvent>) {
          if (!e.synthetic) handle_key(id, e);
        } else if constexpr (std::is_same_v<T, ev::ModifiersChanged>) {
          modifiers_ = e.modifiers;
        } else if constexpr (std::is_same_v<T, ev::Ime>) {
          on_ime(id, e);
        } else if constexpr (std::is_same_v<T, ev::PointerMoved>) {
          on_pointer_moved(*local, e.position);
        } else if constexpr (std::is_same_v<T, ev::PointerEntered>) {
          apply_cursor();
        } else if constexpr (std::is_same_v<T, ev::Wheel>) {
          // Wheel movement is only added up here and goes out in about_to_wait, so several events
          // in one turn become one message. The vertical sign is turned round: e.y of 0.5 adds -60
          // to wheel_y_.
          wheel_x_ += e.x * 120.0;
          wheel_y_ -= e.y * 120.0;
        } else if constexpr (std::is_same_v<T, ev::PointerButton>) {
          if (e.pressed) {
            on_button(*local, e);
          } else {
            // A release is passed on by button alone. The window it belongs to comes from the
            // press recorded in gestures_, not from the window that got this event.
            release_button(e.button);
          }
        } else if constexpr (std::is_same_v<T, ev::ScaleFactorChanged>) {
          // Keeps the logical size across a scale change but lands on whole physical pixels. A
          // width of 101 at scale 1.25 is 126.25 pixels, rounded to 126, so 100.8 logical units
          // are requested.
          local->window->request_inner_size(
              {static_cast<double>(round_u32(local->width * e.scale)) / e.scale,
               static_cast<double>(round_u32(local->height * e.scale)) / e.scale});
        } else if constexpr (std::is_same_v<T, ev::Occluded>) {
          local->occluded = e.occluded;
          report_visibility(id);
        } else if constexpr (std::is_same_v<T, ev::RedrawRequested>) {
          present_window(id);
        } else if constexpr (std::is_same_v<T, ev::MoveSizeBegin>) {
          hp::note_size_move(native, true);
        } else if constexpr (std::is_same_v<T, ev::MoveSizeEnd>) {
          // The loop is noted as over before end_system_move runs, so code reached from there no
          // longer counts as inside it.
          hp::note_size_move(native, false);
          end_system_move(native);
        }
      },
      event);
}

void SeamlessHost::on_resized(LocalWindow& local, pw::Size size) {
  std::uint64_t id = local.window_id;
  if (local.surface) local.surface->resize(size.width, size.height);
  local.window->request_redraw();
  // Compared with the stored flag so that each change is told once, however many resize events
  // come. Only entering the minimised state sends WindowMinimize; coming back is told through
  // report_visibility alone.
  bool minimized = local.window->is_minimized();
  if (minimized != local.minimized) {
    local.minimized = minimized;
    if (minimized) {
      wv1::ClientMessage m;
      m.message = wv1::WindowMinimize{id};
      send_window_message(std::move(m));
    }
    report_visibility(id);
  }
  // The maximised flag is left alone while minimised. A maximised window that is minimised and
  // restored therefore compares equal afterwards and sends no state change.
  if (!minimized) {
    bool maximized = local.window->is_maximized();
    if (maximized != local.maximized) {
      local.maximized = maximized;
      wv1::ClientMessage m;
      m.message = wv1::WindowStateChange{
          id, maximized ? wv1::WindowStateOperation::Add : wv1::WindowStateOperation::Remove,
          {wv1::WindowState::MaximizedHorz, wv1::WindowState::MaximizedVert}};
      send_window_message(std::move(m));
      send_configure(id);
    }
  }
  // Inside a move or size loop, reports are at least 33 ms apart. With events at 0, 10 and 40 ms,
  // the ones at 0 and 40 are reported. Outside the loop every resize goes straight to
  // report_geometry.
  if (hp::is_in_size_move(local.window->id())) {
    if (local.last_report && now() - *local.last_report < 33ms) return;
    local.last_report = now();
  }
  report_geometry(id);
}

void SeamlessHost::on_focused(LocalWindow& local, bool focused) {
  std::uint64_t id = local.window_id;
  if (!focused) {
    // A drag takes the keyboard: the focus it moves is not the user's.
    if (drag_gesture_.pending() || (drags_ && drags_->drag_running())) return;
    // A loss counts only for the window still held as focused, so a late loss event from window A
    // does nothing once B has taken over. It is merely noted here: about_to_wait acts on
    // focus_lost_ at the end of the turn, and does nothing if one of our windows has gained focus
    // by then. Keys are thus not released when focus just moves between our own windows.
    if (focused_ == id && !hp::foreground_is_ours(desktop_)) {
      focused_.reset();
      focus_lost_ = true;
    }
    return;
  }
  // A tool window does not keep the focus. It is handed back to the window recorded in focused_,
  // if that still exists, and the session is told nothing.
  if (local.tool) {
    if (focused_) {
      if (LocalWindow* f = find_local(*focused_)) hp::request_native_focus(desktop_, *f->window);
    }
    return;
  }
  activate_local_window(id);
  restore_popup_stacking();
}

void SeamlessHost::activate_local_window(std::uint64_t window_id) {
  // A shown modal child takes the focus in place of its parent. The method then returns without
  // any message, so neither focused_ nor the session's active window changes in this call.
  for (const auto& [id, record] : windows_) {
    if (record.transient_for != window_id || !has_state(record, wv1::WindowState::Modal)) continue;
    LocalWindow* child = find_local(id);
    if (child && child->shown) {
      hp::request_native_focus(desktop_, *child->window);
      return;
    }
  }
  LocalWindow* local = find_local(window_id);
  // Nothing is sent during a grab, for a window that must not be activated, or for the one already
  // focused. on_button sets focused_ itself, so a focus event that follows the click does not
  // activate the window a second time.
  if (grab_ || !local || local->no_activate || focused_ == window_id) return;
  focused_ = window_id;
  wv1::ClientMessage activate;
  activate.message = wv1::WindowActivate{window_id};
  send_window_message(std::move(activate));
  wv1::ClientMessage stacking;
  stacking.message = wv1::WindowStacking{{window_id}};
  send_window_message(std::move(stacking));
  update_ime_cursor_area();
}

// Finds the topmost managed window and lifts above it the popups that have slipped beneath. A
// lower z is nearer the top: with the managed window at 3 and popups at 1, 4 and 6, the popup at 1
// stays put and those at 4 and 6 are placed again, in that order.
void SeamlessHost::restore_popup_stacking() {
  struct Z {
    std::uint64_t id;
    std::size_t z;
  };
  std::vector<Z> popups;
  std::optional<Z> managed;
  for (const auto& [id, local] : local_windows_) {
    if (!local.shown || local.minimized) continue;
    auto record = windows_.find(id);
    if (record == windows_.end()) continue;
    auto z = hp::z_order_index(desktop_, *local.window);
    // A window without a stacking index cannot be compared, so it is left out, as hidden and
    // minimised ones are. The ids that are collected come from local_windows_ itself, which is why
    // the at() lookups further down do not throw.
    if (!z) continue;
    if (record->second.override_redirect) {
      popups.push_back({id, *z});
    } else if (!managed || *z < managed->z) {
      managed = Z{id, *z};
    }
  }
  if (!managed) return;
  std::stable_sort(popups.begin(), popups.end(), [](const Z& a, const Z& b) { return a.z < b.z; });
  const pw::Window& below = *local_windows_.at(managed->id).window;
  for (const auto& p : popups) {
    if (p.z <= managed->z) continue;
    bool restored = hp::place_above(desktop_, *local_windows_.at(p.id).window, below);
    base::log::debug(kLog, "popup stacking restored without activation",
                     {{"window_id", p.id}, {"managed_id", managed->id}, {"previous_z", p.z},
                      {"managed_z", managed->z}, {"restored", restored}});
  }
}

// ---------------------------------------------------------------- pointer

void SeamlessHost::on_pointer_moved(LocalWindow& local, Point position) {
  // Physical positions are divided by the window's scale and floored, so a point just outside the
  // left edge stays outside: -1 at scale 2 gives -1, where truncation would give 0.
  std::uint64_t target = local.window_id;
  double s = local.window->scale_factor();
  PointerAt at{target, floor_i32(position.x / s), floor_i32(position.y / s)};
  // During a grab the position is restated relative to the grabbing window by way of screen
  // coordinates. With both scales 1, x 30 in a window whose client area starts at 500 becomes 130
  // for a grab window starting at 400. If either geometry is unavailable, the event's own window
  // and position are kept.
  if (grab_ && *grab_ != target) {
    LocalWindow* g = find_local(*grab_);
    auto eg = hp::window_geometry(*local.window);
    auto gg = g ? hp::window_geometry(*g->window) : std::nullopt;
    if (g && eg && gg) {
      double sg = g->window->scale_factor();
      at = {*grab_, floor_i32((std::int64_t{position.x} + eg->client.x - gg->client.x) / sg),
            floor_i32((std::int64_t{position.y} + eg->client.y - gg->client.y) / sg)};
    }
  }
  // While this window is being moved by the user, the motion steers the move and is not passed on
  // as pointer input.
  if (system_move_ && system_move_->window_id == at.window_id) {
    follow_system_move(at.window_id);
    return;
  }
  // Only the newest position is kept, so a burst of moves in one turn costs one message.
  // flush_pointer_motion sends it, either from about_to_wait or earlier when other input must
  // follow it.
  pending_motion_ = at;
  request_drag_source();
}

// Asks the session whether the current left press has become a drag. It needs a recorded press,
// the left button still physically down, and the cursor over a window other than the pressed one.
// With no window under the cursor no request is made.
void SeamlessHost::request_drag_source() {
  if (read_only_ || !drags_ || system_move_ || drag_gesture_.pending() || drags_->drag_running()) return;
  auto press = gestures_.find(1);
  if (press == gestures_.end()) return;
  LocalWindow* local = find_local(press->second.window_id);
  if (!local || !local->window || !desktop_.button_states().left) return;
  auto under = hp::window_under_cursor(desktop_);
  if (!under || under->window == local->window->id()) return;
  // The last motion goes out first and input_seq_ is read after it, so the request does not
  // overtake the movement that caused it.
  flush_pointer_motion();
  auto request = drag_gesture_.begin_source_request(press->second.window_id, press->second.input_seq, input_seq_);
  if (!request) return;
  base::log::info(kLog, "native drag source requested",
                  {{"request_id", request->request_id}, {"window_id", request->window_id},
                   {"press_seq", press->second.input_seq}, {"input_seq", request->input_seq}});
  session::DragRequest r;
  r.kind = session::drag_kind::source_request;
  r.request_id = request->request_id;
  r.window_id = request->window_id;
  r.input_seq = request->input_seq;
  send(session::host_event::Drag{std::move(r)});
}

// Returns true when the release of button 1 is kept back because a drag request is still
// unanswered; release_button then sends nothing. The release is stored with its window and screen
// positions and a deadline, after which about_to_wait gives it up.
bool SeamlessHost::hold_release_for_drag() {
  auto press = gestures_.find(1);
  if (!drag_gesture_.pending() || system_move_ || press == gestures_.end()) return false;
  auto screen = desktop_.cursor_position();
  if (!screen) return false;
  // Let go back over the pressed window, it dragged nothing out.
  const LocalWindow* local = find_local(press->second.window_id);
  auto under = hp::window_under_cursor(desktop_);
  // No window at all under the cursor counts as having left the pressed window, so the release is
  // held in that case too.
  if (!local || !local->window || (under && under->window == local->window->id())) return false;
  Point at = press->second.position;
  // A position not yet sent is newer than last_pointer_, so it is preferred. Either is used only
  // if it belongs to the pressed window, since coordinates are relative to a window; otherwise the
  // press position stands.
  auto known = pending_motion_ ? pending_motion_ : last_pointer_;
  if (known && known->window_id == press->second.window_id) at = {known->x, known->y};
  held_release_ = HeldRelease{press->second, at, *screen, now() + kHeldReleaseLimit};
  gestures_.erase(press);
  drag_gesture_.release_pending();
  base::log::info(kLog, "a drag was let go before its session answered",
                  {{"window_id", held_release_->press.window_id}, {"x", screen->x}, {"y", screen->y}});
  return true;
}

void SeamlessHost::send_held_release() {
  // The held release must be cleared before the flush at the end, because flush_pointer_motion
  // does nothing while one is held.
  auto held = std::exchange(held_release_, std::nullopt);
  if (!held) return;
  last_released_ = ReleasedPointer{held->press.window_id, held->press.input_seq, held->press.position, held->at};
  // If the pressed window has gone, no release is sent, though last_released_ is still recorded
  // and waiting motion still goes out.
  if (find_local(held->press.window_id)) {
    iv1::ClientMessage msg;
    msg.set_button(
        iv1::PointerButton{next_seq(), held->press.window_id, held->at.x, held->at.y, 1, false, std::nullopt});
    send_input(std::move(msg));
  }
  // What the pointer did meanwhile follows the release.
  flush_pointer_motion();
}

// Ends a drag request that has had no answer. The cancel goes out before the held release, so the
// session sees the request dropped before the button comes up. With nothing pending and nothing
// held, this does nothing.
void SeamlessHost::withdraw_drag_source_request() {
  auto id = drag_gesture_.withdraw_pending();
  if (id) {
    session::DragRequest r;
    r.kind = session::drag_kind::source_cancel;
    r.request_id = *id;
    send(session::host_event::Drag{std::move(r)});
  }
  send_held_release();
}

void SeamlessHost::cancel_drag_source() {
  withdraw_drag_source_request();
  if (drags_ && drags_->drag_running()) drags_->end_drag();
  end_drag_image();
}

void SeamlessHost::flush_pointer_motion() {
  // Behind a held release: the session has the button down still.
  if (!pending_motion_ || held_release_) return;
  PointerAt m = *pending_motion_;
  pending_motion_.reset();
  last_pointer_ = m;
  std::uint64_t seq = next_seq();
  base::log::debug(kLog, "a motion goes to the session",
                   {{"window_id", m.window_id}, {"x", m.x}, {"y", m.y}, {"seq", seq}});
  iv1::ClientMessage msg;
  msg.set_motion(iv1::PointerMotion{seq, m.window_id, m.x, m.y, 0});
  send_input(std::move(msg));
}

void SeamlessHost::on_button(LocalWindow& local, const ev::PointerButton& e) {
  std::uint32_t button = e.button;
  // Other button numbers are ignored. release_button filters by the same set, and the two must
  // stay alike so that an accepted press can have its release.
  if (button != 1 && button != 2 && button != 3 && button != 8 && button != 9) return;
  std::uint64_t target = local.window_id;
  // A grab redirects the press only while its window still exists locally. That also keeps t below
  // from being null: the target is either the event's own window or one that was just found.
  if (grab_ && *grab_ != target && find_local(*grab_)) target = *grab_;
  LocalWindow* t = find_local(target);
  std::optional<Point> position;
  // The position is taken from the desktop's cursor, relative to the target's client area, because
  // the event window may not be the target.
  if (auto cursor = desktop_.cursor_position()) {
    if (auto g = hp::window_geometry(*t->window)) {
      double s = t->window->scale_factor();
      position = Point{floor_i32((std::int64_t{cursor->x} - g->client.x) / s),
                       floor_i32((std::int64_t{cursor->y} - g->client.y) / s)};
    }
  }
  if (!position) {
    auto known = pending_motion_ ? pending_motion_ : last_pointer_;
    if (!known) return;
    // The fallback position belongs to another window. It is usable only if that window holds the
    // grab, and the press then goes there. With no grab the comparison with the empty optional is
    // unequal, so the press is dropped.
    if (known->window_id != target) {
      if (known->window_id != grab_) return;
      target = known->window_id;
    }
    position = Point{known->x, known->y};
  }
  base::log::debug(kLog, "a press is taken",
                   {{"event_window", local.window_id}, {"target", target}, {"x", position->x}, {"y", position->y}});
  // A new press gives up a drag let go before its answer.
  if (button == 1 || held_release_) withdraw_drag_source_request();
  // The press carries its own position, so an older waiting motion is discarded. last_pointer_ is
  // set to the press point so that a release without any movement lands there.
  pending_motion_.reset();
  last_pointer_ = PointerAt{target, position->x, position->y};
  LocalWindow* tl = find_local(target);
  if (focused_ != target && tl && !tl->no_activate && !read_only_) {
    focused_ = target;
    wv1::ClientMessage activate;
    activate.message = wv1::WindowActivate{target};
    send_window_message(std::move(activate));
  }
  std::uint64_t seq = next_seq();
  // Kept until the release: it fixes the window the release goes to, and its sequence number
  // identifies the press in a drag request.
  gestures_[button] = Press{target, seq, *position};
  base::log::debug(kLog, "a press goes to the session",
                   {{"window_id", target}, {"x", position->x}, {"y", position->y}, {"button", button}});
  iv1::ClientMessage msg;
  msg.set_button(iv1::PointerButton{seq, target, position->x, position->y, button, true, std::nullopt});
  send_input(std::move(msg));
}

void SeamlessHost::release_button(std::uint32_t button) {
  if (button != 1 && button != 2 && button != 3 && button != 8 && button != 9) return;
  // The order matters for button 1. The release is first offered to a pending drag; only if that
  // declines is the request withdrawn, before the ordinary release goes out.
  if (button == 1 && hold_release_for_drag()) return;
  if (button == 1) withdraw_drag_source_request();
  if (system_move_) {
    SystemMove move = *system_move_;
    system_move_.reset();
    // A move ends by putting the session's pointer back at the press point and releasing there, so
    // its press and release match in position. finish_move comes after both messages.
    if (move.button == button) {
      iv1::ClientMessage motion;
      motion.set_motion(iv1::PointerMotion{next_seq(), move.window_id, move.press.x, move.press.y, 0});
      send_input(std::move(motion));
      std::uint64_t seq = next_seq();
      base::log::debug(kLog, "the move ended",
                       {{"window_id", move.window_id}, {"x", move.press.x}, {"y", move.press.y}, {"button", button}});
      iv1::ClientMessage release;
      release.set_button(iv1::PointerButton{seq, move.window_id, move.press.x, move.press.y, button, false, std::nullopt});
      send_input(std::move(release));
      gestures_.erase(button);
      finish_move(move.window_id);
      return;
    }
  }
  auto gesture = gestures_.find(button);
  // A release without a recorded press is not sent. This covers presses that on_button dropped and
  // releases already taken by hold_release_for_drag.
  if (gesture == gestures_.end()) return;
  Press press = gesture->second;
  gestures_.erase(gesture);
  Point at = press.position;
  auto known = pending_motion_ ? pending_motion_ : last_pointer_;
  // With a press at 10,10 and an unsent motion to 40,12 in the same window, the release goes out
  // at 40,12. It carries that position itself, so the waiting motion is cleared rather than sent.
  if (known && known->window_id == press.window_id) at = {known->x, known->y};
  pending_motion_.reset();
  last_released_ = ReleasedPointer{press.window_id, press.input_seq, press.position, at};
  std::uint64_t seq = next_seq();
  base::log::debug(kLog, "a release goes to the session",
                   {{"window_id", press.window_id}, {"x", at.x}, {"y", at.y}, {"button", button}});
  iv1::ClientMessage msg;
  msg.set_button(iv1::PointerButton{seq, press.window_id, at.x, at.y, button, false, std::nullopt});
  send_input(std::move(msg));
}

// ------------------------------------------------------------------- keys

void SeamlessHost::handle_key(std::uint64_t window_id, const pw::KeyEvent& key) {
  if (read_only_) return;
  // Escape abandons a drag and then carries on through the rest of the method as an ordinary key.
  if (key.pressed && key.key.kind == pw::Key::Kind::named && key.key.value == "Escape") cancel_drag_source();
  std::string code = key_code_name(key.code);
  if (!key.pressed) {
    // A key whose press went to a composition must have its release go to that same composition,
    // even if it has ended since. This comes before the filters below, which could otherwise
    // swallow the release.
    if (auto it = composition_keys_.find(code); it != composition_keys_.end()) {
      auto identity = it->second;
      composition_keys_.erase(it);
      if (identity) {
        send_composition_key(*identity, code, false);
        return;
      }
    }
  }
  if (key_kept_from_session(key.key)) return;
  if (key_for_composition_only(key.key)) {
    // Only the first press of such a key during an open composition is sent, and it is remembered
    // for its release. Repeats, keys without a code and anything outside a composition are
    // dropped.
    if (composition_ && key.pressed && !key.repeat && !code.empty() && text_input_ &&
        text_input_->composition_supported && !composition_keys_.contains(code)) {
      composition_keys_[code] = *composition_;
      send_composition_key(*composition_, code, true);
    }
    return;
  }
  std::uint64_t target = focused_.value_or(window_id);
  std::uint32_t keysym = 0;
  std::string name;
  if (key.pressed) {
    keysym = keysym_for_key(code, key.key);
    if (keysym == 0 && code.empty()) return;
    name = held_key_name(code, keysym);
    // The press stores its keysym and window for the release to reuse. If Shift+A is pressed and
    // Shift let go first, the release still carries the keysym of the press, and it goes to the
    // same window even if focus has moved.
    held_keys_.press(name, {keysym, target});
  } else {
    // The release's keysym is unknown without its press when the code is empty.
    name = held_key_name(code, keysym_for_key(code, key.key));
    auto held = held_keys_.release(name);
    // No recorded press, no release. This also absorbs a late native release after about_to_wait
    // has already released the held keys on focus loss.
    if (!held) return;
    keysym = held->keysym;
    target = held->window_id;
  }
  // Waiting motion is sent first, so the session has the pointer in its latest place when the key
  // arrives.
  flush_pointer_motion();
  std::uint64_t seq = next_seq();
  iv1::ClientMessage msg;
  msg.set_key(iv1::KeyInput{seq, key.pressed, keysym, code, lock_state(), target, std::nullopt});
  send_input(std::move(msg));
}

// ---------------------------------------------------------------- the pass

void SeamlessHost::about_to_wait() {
  auto t = now();
  if (held_release_ && t >= held_release_->due) {
    base::log::info(kLog, "a drag let go before its session answered is given up",
                    {{"window_id", held_release_->press.window_id}});
    withdraw_drag_source_request();
  }
  auto elapsed = t - fps_since_;
  if (elapsed >= 5s) {
    double seconds = std::chrono::duration<double>(elapsed).count();
    for (const auto& [id, frames] : frame_counts_) {
      // Divides by the time really elapsed, which may exceed five seconds: 300 frames in 6 s is
      // 50. The upper bound keeps the cast to 32 bits defined.
      double fps = std::clamp(frames / seconds, 0.0, 4294967295.0);
      base::log::info(kLog, "frames",
                      {{"window_id", id}, {"frames", frames}, {"fps", static_cast<std::uint32_t>(fps)}});
    }
    frame_counts_.clear();
    fps_since_ = t;
  }
  if (!last_no_frame_check_ || t - *last_no_frame_check_ >= 1000ms) {
    bool any = false;
    for (const auto& [id, local] : local_windows_) {
      if (!local.shown || t - local.frame_time < 1000ms) continue;
      any = true;
      base::log::debug(kLog, "no frame for a while",
                       {{"window_id", id},
                        {"seconds", std::chrono::duration_cast<std::chrono::seconds>(t - local.frame_time).count()}});
    }
    // The time is stored only when something was logged. While all windows get frames the scan
    // runs on each pass, so a stall is noticed at once and then logged no more than once a second.
    if (any) last_no_frame_check_ = t;
  }
  // Ends a move when the left button is already up but no release event has arrived, for instance
  // because the native side swallowed it.
  if (system_move_ && !desktop_.button_states().left) release_button(system_move_->button);
  if (native_drag_window_ && drags_ && !drags_->drag_running()) end_drag_image();
  // An empty preedit only asks for a cancel. If a commit or new preedit arrives in the same turn,
  // on_ime withdraws that wish; only if none came is the composition cancelled here.
  if (composition_cancel_pending_) {
    composition_cancel_pending_ = false;
    cancel_composition();
  }
  if (pending_motion_) {
    if (read_only_) {
      pending_motion_.reset();
    } else {
      flush_pointer_motion();
    }
  }
  if (read_only_) {
    // Wheel movement made while input was not allowed is not sent later.
    wheel_x_ = wheel_y_ = 0;
  } else {
    // Whole units are sent and the fraction stays for later: 150.5 sends 150 and keeps 0.5. This
    // runs after the motion flush so that the wheel applies at the new position. pending_motion_
    // serves as target only when a held release blocked the flush before any position was known.
    // Without a target the amount is kept.
    std::int32_t i = truncate_i32(wheel_x_);
    std::int32_t j = truncate_i32(wheel_y_);
    auto target = last_pointer_ ? last_pointer_ : pending_motion_;
    if ((i != 0 || j != 0) && target) {
      wheel_x_ -= i;
      wheel_y_ -= j;
      iv1::ClientMessage msg;
      msg.set_wheel(iv1::PointerWheel{next_seq(), target->window_id, target->x, target->y, i, j});
      send_input(std::move(msg));
    }
  }
  bool lost = std::exchange(focus_lost_, false);
  // The rest runs only if focus has left all our windows and none regained it this turn.
  if (!lost || focused_) return;
  cancel_composition();
  hide_preedit();
  // Keys given to a composition are released with the identity stored at their press, as
  // composition_ was cleared just above. The map is emptied first, so a late native release finds
  // no entry.
  for (auto& [code, identity] : std::exchange(composition_keys_, {})) {
    if (identity) send_composition_key(*identity, code, false);
  }
  // The native releases of these keys may go to another application, which would leave them down
  // in the session. Each goes to the window its press went to, with the same keysym.
  for (auto& [name, held] : held_keys_.take_all()) {
    iv1::ClientMessage msg;
    msg.set_key(iv1::KeyInput{next_seq(), false, held.keysym, name, std::nullopt, held.window_id, std::nullopt});
    send_input(std::move(msg));
  }
  // A grab counts as an open popup, and so does a shown tool window that is override-redirect or
  // has one of the listed types. Drag icons do not count.
  bool popup_open = grab_.has_value();
  for (const auto& [id, local] : local_windows_) {
    auto record = windows_.find(id);
    if (!local.shown || !local.tool || record == windows_.end() || is_drag_icon(record->second)) continue;
    const auto& r = record->second;
    if (r.override_redirect || has_type(r, 6) || has_type(r, 9) || has_type(r, 10) || has_type(r, 13)) {
      popup_open = true;
    }
  }
  if (popup_open) {
    // A full press and release of Escape closes the popup. It must precede the WindowActivate with
    // id 0 below, which takes the activation away.
    for (bool pressed : {true, false}) {
      iv1::ClientMessage msg;
      msg.set_key(iv1::KeyInput{next_seq(), pressed, 0xFF1B, "Escape", std::nullopt, 0, std::nullopt});
      send_input(std::move(msg));
    }
  }
  wv1::ClientMessage none;
  none.message = wv1::WindowActivate{0};
  send_window_message(std::move(none));
}

// ------------------------------------------------------------ input method

void SeamlessHost::send_composition(const Composition& c, iv1::CompositionPhase phase, std::string text,
                                    std::uint32_t begin, std::uint32_t end) {
  if (read_only_) return;
  // Begin reuses the composition id as its sequence number, since on_ime has just drawn that id
  // from next_seq. Later phases draw their own. The end is raised to at least begin, so 5 and 3
  // are sent as 5 and 5.
  std::uint64_t seq = phase == iv1::CompositionPhase::Begin ? c.composition_id : next_seq();
  iv1::ClientMessage msg;
  msg.set_composition(iv1::CompositionUpdate{seq, c.window_id, c.input_context_id, c.focus_serial, c.resize_counter,
                                             c.composition_id, phase, std::move(text), begin, std::max(end, begin),
                                             std::nullopt});
  send_input(std::move(msg));
}

// The identity is passed in rather than read from composition_, because a key's release may come
// after its composition has ended.
void SeamlessHost::send_composition_key(const Composition& c, const std::string& code, bool pressed) {
  iv1::ClientMessage msg;
  msg.set_composition(iv1::CompositionUpdate{next_seq(), c.window_id, c.input_context_id, c.focus_serial,
                                             c.resize_counter, c.composition_id, iv1::CompositionPhase::Key, {}, 0, 0,
                                             iv1::CompositionKey{pressed, code, lock_state()}});
  send_input(std::move(msg));
}

void SeamlessHost::cancel_composition() {
  if (!composition_) return;
  Composition c = *composition_;
  composition_.reset();
  send_composition(c, iv1::CompositionPhase::Cancel, {}, 0, 0);
}

void SeamlessHost::on_ime(std::uint64_t window_id, const ev::Ime& ime) {
  static constexpr std::string_view kPhases[] = {"enabled", "preedit", "commit", "disabled"};
  base::log::debug(kLog, "native IME event routing",
                   {{"window_id", window_id},
                    {"text_window_id", text_input_ ? text_input_->window_id : 0},
                    {"phase", kPhases[static_cast<int>(ime.kind)]}});
  if (read_only_) return;
  bool enabled = text_input_ && text_input_->enabled;
  bool supported = text_input_ && text_input_->composition_supported;
  switch (ime.kind) {
    case ev::Ime::Kind::enabled:
      return;
    case ev::Ime::Kind::preedit: {
      base::log::debug(kLog, "the input method's preedit",
                       {{"bytes", ime.text.size()}, {"chars", utf8_chars(ime.text)}, {"enabled", enabled},
                        {"composition", supported}});
      // Some input methods clear the preedit just before they commit, so the composition is not
      // cancelled yet; about_to_wait does that if nothing follows.
      if (ime.text.empty()) {
        hide_preedit();
        if (composition_) composition_cancel_pending_ = true;
        return;
      }
      composition_cancel_pending_ = false;
      if (!enabled) return;
      // Where the session cannot show a composition, the text is drawn locally beside the caret
      // and nothing is sent until the commit.
      if (!supported) {
        update_caret_area(ime.text, ime.cursor);
        return;
      }
      hide_preedit();
      // A composition opens with the first non-empty preedit. It copies the context, serial and
      // window of that moment, so later messages keep one identity even if text_input_ changes.
      if (!composition_) {
        std::uint64_t id = next_seq();
        auto record = windows_.find(text_input_->window_id);
        composition_ = Composition{text_input_->input_context_id, id, text_input_->window_id, text_input_->focus_serial,
                                   record == windows_.end() ? 0 : record->second.resize_counter};
        send_composition(*composition_, iv1::CompositionPhase::Begin, {}, 0, 0);
      }
      // The session gets the cursor in UTF-16 units, while the input method's text is UTF-8. With
      // no cursor given, the caret goes to the end: a single three-byte kana has length 1, so the
      // range is 1 to 1.
      auto n = utf16_length(ime.text);
      auto cursor = ime.cursor ? utf16_cursor_range(ime.text, ime.cursor->first, ime.cursor->second)
                               : std::pair<std::uint32_t, std::uint32_t>{n, n};
      send_composition(*composition_, iv1::CompositionPhase::Update, ime.text, cursor.first, cursor.second);
      return;
    }
    case ev::Ime::Kind::commit: {
      base::log::debug(kLog, "the input method's commit",
                       {{"bytes", ime.text.size()}, {"chars", utf8_chars(ime.text)}, {"enabled", enabled},
                        {"composition", supported}});
      composition_cancel_pending_ = false;
      hide_preedit();
      // Without an open composition a commit is plain text for the current text field, sent only
      // if it is non-empty and input is enabled. With one open, the commit closes it and is sent
      // even when empty.
      if (!composition_) {
        if (!ime.text.empty() && enabled) {
          iv1::ClientMessage msg;
          msg.set_text(iv1::TextCommit{next_seq(), ime.text, text_input_->window_id, text_input_->input_context_id,
                                       text_input_->focus_serial, 1});
          send_input(std::move(msg));
        }
        return;
      }
      Composition c = *composition_;
      composition_.reset();
      auto n = utf16_length(ime.text);
      send_composition(c, iv1::CompositionPhase::Commit, ime.text, n, n);
      return;
    }
    case ev::Ime::Kind::disabled:
      hide_preedit();
      return;
  }
}

void SeamlessHost::hide_preedit() {
  if (preedit_ && preedit_->shown()) preedit_->hide();
  if (local_caret_) {
    // Cleared before the update, so the cursor area shrinks back to the session's own caret.
    local_caret_.reset();
    update_ime_cursor_area();
  }
}

void SeamlessHost::update_ime_cursor_area() {
  bool enabled = text_input_ && text_input_->enabled;
  if (!enabled) {
    if (preedit_ && preedit_->shown()) preedit_->hide();
    local_caret_.reset();
  }
  for (auto& [id, local] : local_windows_) {
    if (enabled && id == text_input_->window_id) {
      if (local.ime_allowed != !read_only_) {
        local.ime_allowed = !read_only_;
        local.window->set_ime_allowed(local.ime_allowed);
      }
      if (read_only_) continue;
      auto record = windows_.find(id);
      std::uint64_t current = record == windows_.end() ? 0 : record->second.resize_counter;
      // The rectangles were reported for an earlier size of the window, so they may no longer fit.
      // The area set before is left in place until newer ones arrive.
      if (text_input_->resize_counter < current) {
        base::log::debug(kLog, "the input method's cursor area is unavailable",
                         {{"window_id", id}, {"state_counter", text_input_->resize_counter}, {"current_counter", current}});
        continue;
      }
      Rect area{0, 0, 1, 20};
      if (const auto& c = text_input_->cursor_rectangle) {
        area = {c->x, c->y, c->width, c->height};
      } else if (const auto& c = text_input_->control_rectangle) {
        // A control rectangle only tells roughly where the caret is, so a thin bar at its corner
        // stands in for it: a 300 by 200 control gives 1 by 40, and a height of 0 gives 20.
        area = {c->x, c->y, 1, c->height == 0 ? 20u : std::min(c->height, 40u)};
      }
      // Joins the caret with the locally drawn preedit so that the area covers both. A caret at x
      // 10, width 1, and a preedit at x 12, width 50, give x 10 and width 52. The sums use 64 bits
      // so that edges near the 32-bit limit do not overflow.
      if (local_caret_ && local_caret_->window_id == id) {
        const Rect& l = local_caret_->rect;
        std::int64_t x0 = std::min(area.x, l.x), y0 = std::min(area.y, l.y);
        std::int64_t x1 = std::max<std::int64_t>(std::int64_t{area.x} + area.width, std::int64_t{l.x} + l.width);
        std::int64_t y1 = std::max<std::int64_t>(std::int64_t{area.y} + area.height, std::int64_t{l.y} + l.height);
        area = {sat_i32(x0), sat_i32(y0), static_cast<std::uint32_t>(x1 - x0), static_cast<std::uint32_t>(y1 - y0)};
      }
      base::log::debug(kLog, "the input method's cursor area is requested",
                       {{"window_id", id}, {"state_counter", text_input_->resize_counter},
                        {"current_counter", current}, {"scale", local.window->scale_factor()}});
      local.window->set_ime_cursor_area({area.x, area.y},
                                        {static_cast<double>(area.width), static_cast<double>(area.height)});
    } else if (local.ime_allowed) {
      local.ime_allowed = false;
      local.window->set_ime_allowed(false);
    }
  }
}

void SeamlessHost::update_caret_area(std::string_view text,
                                     std::optional<std::pair<std::size_t, std::size_t>> cursor) {
  if (!text_input_ || !preedit_) return;
  std::uint64_t id = text_input_->window_id;
  LocalWindow* local = find_local(id);
  if (!local) return;
  auto g = hp::window_geometry(*local->window);
  if (!g) return;
  Rect anchor{0, 0, 1, 20};
  auto record = windows_.find(id);
  // With outdated rectangles the preedit is still shown, but at the default anchor in the window's
  // corner.
  bool stale = record != windows_.end() && record->second.resize_counter > text_input_->resize_counter;
  if (!stale) {
    if (const auto& c = text_input_->cursor_rectangle) {
      anchor = {c->x, c->y, c->width, c->height};
    } else if (const auto& c = text_input_->control_rectangle) {
      anchor = {c->x, c->y, 1, c->height == 0 ? 20u : std::min(c->height, 40u)};
    }
  }
  double s = local->window->scale_factor();
  // The anchor goes from logical window units to physical screen pixels. An empty caret is widened
  // to one unit first, so the preedit gets an anchor with some extent.
  Rect screen{sat_i32(std::int64_t{g->client.x} + round_i32(anchor.x * s)),
              sat_i32(std::int64_t{g->client.y} + round_i32(anchor.y * s)),
              round_u32(std::max(anchor.width, 1u) * s), round_u32(std::max(anchor.height, 1u) * s)};
  auto popup = preedit_->show(text, cursor, screen, s);
  if (!popup) return;
  // The popup's place comes back in logical window units, origin rounded down and size up. At
  // scale 1.5, a popup 16 pixels right of the client edge and 50 wide gives x 10 and width 34.
  CaretArea area{id,
                 {floor_i32((std::int64_t{popup->x} - g->client.x) / s), floor_i32((std::int64_t{popup->y} - g->client.y) / s),
                  ceil_u32(popup->width / s), ceil_u32(popup->height / s)}};
  // An unchanged area needs no new request to the input method.
  if (local_caret_ == area) return;
  local_caret_ = area;
  update_ime_cursor_area();
}

}  // namespace desktop::native::host
