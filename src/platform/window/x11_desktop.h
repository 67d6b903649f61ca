#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/window/window.h"

namespace platform::window {

// Opens the X11 window system through SDL2, on the calling (main) thread.
// One per process; it must outlive every window it made. Fails with "the
// window system is unavailable: …" where no display can be opened.
base::Result<std::unique_ptr<Desktop>, std::string> open_x11_desktop();

}  // namespace platform::window
