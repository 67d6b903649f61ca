#pragma once

// The taskbar identity of a session window. On X11 it is the window's class
// hint, so a taskbar groups the windows of one remote application of one
// session together.

#include <initializer_list>
#include <string>
#include <string_view>

namespace desktop::native::platform {

// Empty parts dropped, every character other than an ASCII letter, digit or
// '-' turned into '.', joined with '.', at most 128 characters.
std::string make_taskbar_id(std::initializer_list<std::string_view> parts);

}  // namespace desktop::native::platform
