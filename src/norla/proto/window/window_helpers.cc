/*
 * Answers questions about a remote window from its types, states, actions and size hints, and
 * builds the messages the client sends about windows. The predicates and builders are stateless.
 * Only ConfigureTracker remembers anything: the last geometry and counter per window, which decide
 * whether a configure is sent and which resize counter it carries.
 */
#include "norla/proto/window/window_helpers.h"

#include <algorithm>

namespace norla::proto::window {

namespace {

// Compares by number, so callers can test for values without using an enum name.
template <typename E>
bool holds(const std::vector<E>& list, std::int32_t value) {
  return std::any_of(list.begin(), list.end(),
                     [value](E e) { return static_cast<std::int32_t>(e) == value; });
}

// Only the first type counts; 14 further down the list has no effect.
bool first_type_is_on_top(const v1::Window& w) {
  return !w.window_types.empty() && static_cast<std::int32_t>(w.window_types.front()) == 14;
}

}  // namespace

v1::ClientMessage window_client_hello() {
  v1::ClientMessage msg;
  msg.set_client_hello(v1::ClientHello{.native_windows = true});
  return msg;
}

bool window_resizable(const v1::Window& w) {
  if (w.size_hints) {
    const auto& h = *w.size_hints;
    // Equal nonzero minimum and maximum on both axes mean a fixed size, for example 400x300 for
    // both, and this overrides the allowed actions. A zero minimum never counts as fixed, so hints
    // left at 0 do not block resizing.
    if (h.min_width != 0 && h.min_height != 0 && h.min_width == h.max_width &&
        h.min_height == h.max_height) {
      return false;
    }
  }
  return holds(w.allowed_actions, 2);
}

bool has_minimize_button(const v1::Window& w) { return holds(w.allowed_actions, 3); }

bool has_close_button(const v1::Window& w) { return holds(w.allowed_actions, 10); }

bool has_maximize_button(const v1::Window& w) {
  // Both actions are needed, and a window of fixed size gets no maximize button even if it lists
  // them.
  return holds(w.allowed_actions, 6) && holds(w.allowed_actions, 7) && window_resizable(w);
}

bool is_popup(const v1::Window& w) {
  // This check comes first so that such a window is not a popup even with override_redirect set;
  // is_always_on_top covers it instead.
  if (first_type_is_on_top(w)) return false;
  return w.override_redirect || holds(w.window_types, 6) || holds(w.window_types, 9) ||
         holds(w.window_types, 12) || holds(w.window_types, 13);
}

bool is_always_on_top(const v1::Window& w) {
  return first_type_is_on_top(w) ||
         holds(w.states, static_cast<std::int32_t>(v1::WindowState::Above));
}

bool move_resize_direction_valid(v1::MoveResizeDirection d) {
  auto n = static_cast<std::int32_t>(d);
  return n >= 1 && n <= 9;
}

// Yields the configure to send, or nothing when there is no need. The resize counter grows only
// when width or height changes. With the agent at 800x600 and counter 5, a first move keeps 5, and
// a following resize to 900x600 sends 6. If the agent has reached 9 by then, the resize sends 10.
std::optional<v1::ClientMessage> ConfigureTracker::next(
    std::uint64_t window_id, const Rectangle& geometry, std::uint64_t agent_counter,
    const std::optional<Rectangle>& agent_geometry) {
  // An empty geometry is neither sent nor recorded, so the last real one stays the basis for
  // comparison.
  if (geometry.width == 0 || geometry.height == 0) return std::nullopt;
  auto it = sent_.find(window_id);
  std::optional<Rectangle> last;
  std::uint64_t counter = agent_counter;
  if (it != sent_.end()) {
    // Compares with what was last sent, not with the agent's geometry, so a repeat is dropped even
    // if the agent has since reported another one.
    if (it->second.geometry == geometry) return std::nullopt;
    last = it->second.geometry;
    // Taking the larger value keeps the counter from falling behind either side.
    counter = std::max(counter, it->second.counter);
  } else {
    last = agent_geometry;
  }
  // With no earlier geometry known, the request counts as a resize.
  if (!last || last->width != geometry.width || last->height != geometry.height) ++counter;
  // Recorded before the caller sends the message, so a returned message that is then dropped would
  // suppress an identical retry.
  sent_[window_id] = Sent{geometry, counter};
  v1::ClientMessage msg;
  msg.set_configure(
      v1::WindowConfigure{.window_id = window_id, .geometry = geometry, .resize_counter = counter});
  return msg;
}

v1::ClientMessage activate(std::uint64_t window_id) {
  v1::ClientMessage msg;
  msg.set_activate(v1::WindowActivate{.window_id = window_id});
  return msg;
}

v1::ClientMessage raise(std::uint64_t window_id) {
  v1::ClientMessage msg;
  msg.set_stacking(v1::WindowStacking{.window_ids = {window_id}});
  return msg;
}

// Window id 0 stands for no window here, and log_name shows this message as Activate too.
v1::ClientMessage deactivate() { return activate(0); }

v1::ClientMessage close_window(std::uint64_t window_id) {
  v1::ClientMessage msg;
  msg.set_close(v1::WindowClose{.window_id = window_id});
  return msg;
}

v1::ClientMessage minimize_window(std::uint64_t window_id) {
  v1::ClientMessage msg;
  msg.set_minimize(v1::WindowMinimize{.window_id = window_id});
  return msg;
}

// Both directions change together in one message, so the window is not left maximized along one
// axis.
v1::ClientMessage maximize_change(std::uint64_t window_id, bool maximized) {
  v1::ClientMessage msg;
  msg.set_state_change(v1::WindowStateChange{
      .window_id = window_id,
      .operation = maximized ? v1::WindowStateOperation::Add : v1::WindowStateOperation::Remove,
      .states = {v1::WindowState::MaximizedHorz, v1::WindowState::MaximizedVert}});
  return msg;
}

v1::ClientMessage visibility_for(std::uint64_t window_id, bool minimized) {
  v1::ClientMessage msg;
  msg.set_visibility(v1::WindowVisibility{
      .window_id = window_id,
      .visibility = minimized ? v1::WindowVisibilityState::FullyObscured
                              : v1::WindowVisibilityState::Unobscured});
  return msg;
}

std::string_view log_name(const v1::ClientMessage& msg) {
  using Case = v1::ClientMessage::MessageCase;
  // Without a default label, compilers that check enum switches can point out a newly added
  // message kind.
  switch (msg.message_case()) {
    case Case::kClientHello: return "ClientHello";
    case Case::kStacking: return "Stacking";
    case Case::kActivate: return "Activate";
    case Case::kConfigure: return "Configure";
    case Case::kClose: return "Close";
    case Case::kMinimize: return "Minimize";
    case Case::kStateChange: return "StateChange";
    case Case::kVisibility: return "Visibility";
    case Case::kNotSet: break;
  }
  return "";
}

}  // namespace norla::proto::window
