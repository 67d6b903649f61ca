#pragma once

// Test-only: a test's own connection to the X server, reading back what the
// window system set on its windows. Include it after gtest: Xlib's macros
// (None, Bool) break gtest's headers.

#include <X11/Xlib.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/window/window.h"

namespace platform::window::testing {

class X11ServerView {
 public:
  X11ServerView();
  ~X11ServerView();
  X11ServerView(const X11ServerView&) = delete;
  X11ServerView& operator=(const X11ServerView&) = delete;

  Display* d() const { return d_; }
  Atom atom(const char* name) const;
  // A 32-bit property of `type`; empty when absent.
  std::vector<unsigned long> cardinals(::Window w, const char* prop, Atom type) const;
  std::vector<std::string> atom_names(::Window w, const char* prop) const;
  std::string utf8_property(::Window w, const char* prop) const;
  std::pair<std::string, std::string> wm_class(::Window w) const;
  ::Window transient_for(::Window w) const;
  Rect client_rect(::Window w) const;
  // The window manager's stacking list, topmost first.
  std::vector<unsigned long> stacking() const;
  bool viewable(::Window w) const;
  bool override_redirect(::Window w) const;
  // False when the window asks never to be given the input focus.
  bool takes_input(::Window w) const;
  // WM_HINTS names a group leader that is no window.
  bool names_a_missing_group_leader(::Window w) const;
  // Red, green, blue of one pixel of the window's contents.
  std::array<std::uint8_t, 3> pixel(::Window w, int x, int y) const;

 private:
  Display* d_;
};

}  // namespace platform::window::testing
