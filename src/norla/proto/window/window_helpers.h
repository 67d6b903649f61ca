#pragma once

// Hand-written rules of the window channel: the client's constant hello,
// what a remote window's description means for its local window, the
// configure counter, and the shapes of the client's operations.

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "marquen/norla/virtualdesktop/window/v1/window.pb.h"

namespace norla::proto::window {

namespace v1 = ::marquen::norla::virtualdesktop::window::v1;
using Rectangle = ::marquen::norla::virtualdesktop::v1::Rectangle;

// The only hello this client sends (native windows).
v1::ClientMessage window_client_hello();

// Allowed action 2, unless the size hints pin a nonzero minimum equal to
// the maximum.
bool window_resizable(const v1::Window& w);
bool has_minimize_button(const v1::Window& w);
bool has_close_button(const v1::Window& w);
// Both maximize actions and a resizable window.
bool has_maximize_button(const v1::Window& w);
// Override-redirect or a pop-up type (6, 9, 12, 13), unless the first type is 14.
bool is_popup(const v1::Window& w);
// First type 14 or the state Above.
bool is_always_on_top(const v1::Window& w);

// Whether the client acts on a move/resize request with this direction.
bool move_resize_direction_valid(v1::MoveResizeDirection d);

// The configure counters of the windows the client shows.
class ConfigureTracker {
 public:
  // The configure to send for a window's new local geometry, or nullopt when
  // nothing is to be sent. `agent_counter` and `agent_geometry` come from the
  // window's latest Window message; the agent's geometry is the baseline for
  // the size comparison until the client has sent one of its own.
  std::optional<v1::ClientMessage> next(std::uint64_t window_id, const Rectangle& geometry,
                                        std::uint64_t agent_counter,
                                        const std::optional<Rectangle>& agent_geometry);
  // The window is gone.
  void forget(std::uint64_t window_id) { sent_.erase(window_id); }

 private:
  struct Sent {
    Rectangle geometry;
    std::uint64_t counter = 0;
  };
  std::unordered_map<std::uint64_t, Sent> sent_;
};

// The window that holds the pointer grab, if any.
class GrabTracker {
 public:
  void grab(std::uint64_t window_id) { grabbed_ = window_id; }
  // Only the grabbing window's ungrab ends the grab.
  void ungrab(std::uint64_t window_id) {
    if (grabbed_ == window_id) grabbed_.reset();
  }
  bool held() const { return grabbed_.has_value(); }
  std::optional<std::uint64_t> window() const { return grabbed_; }

 private:
  std::optional<std::uint64_t> grabbed_;
};

v1::ClientMessage activate(std::uint64_t window_id);
// Raises one window: a stacking list of exactly that id.
v1::ClientMessage raise(std::uint64_t window_id);
// No window of the session is active any more.
v1::ClientMessage deactivate();
v1::ClientMessage close_window(std::uint64_t window_id);
v1::ClientMessage minimize_window(std::uint64_t window_id);
// Add or Remove of MaximizedHorz and MaximizedVert, in that order.
v1::ClientMessage maximize_change(std::uint64_t window_id, bool maximized);
// FullyObscured when minimized, else Unobscured; never PartiallyObscured.
v1::ClientMessage visibility_for(std::uint64_t window_id, bool minimized);

// The name a client message reads by in log records ("Configure", ...).
std::string_view log_name(const v1::ClientMessage& msg);

}  // namespace norla::proto::window
