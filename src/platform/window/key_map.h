#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window/window.h"

// How X11 keys become the window layer's keys: the physical key's W3C code
// from the server's keycode (evdev + 8 on every current X server) and the
// logical key and text from the keysym the keyboard mapping gives.
namespace platform::window {

// The W3C code name of an X11 keycode; empty when the key has none.
std::string_view code_for_x11_keycode(std::uint32_t keycode);

// The logical key of a keysym with modifiers applied: a named key, the
// characters it types, a dead key, or unidentified.
Key key_for_keysym(std::uint32_t keysym);

// The text a press of this keysym types: empty for non-printing keys.
std::string text_for_keysym(std::uint32_t keysym);

}  // namespace platform::window
