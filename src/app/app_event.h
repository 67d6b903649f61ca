#pragma once

#include <variant>

#include "platform/event_loop.h"

namespace app {

// The application's events, delivered on the main thread by the window
// event loop. Components on other threads send them through their own
// `AppProxy`; a send fails only once the loop has ended.
namespace app_event {
// Another start of the program asks for the panel (the instance pipe).
struct ShowPanel {};
// The program is asked to end: the installer, the update hand-over, or the
// system's termination request.
struct QuitRequested {};
}  // namespace app_event

using AppEvent = std::variant<app_event::ShowPanel, app_event::QuitRequested>;
using AppEventLoop = platform::EventLoop<AppEvent>;
using AppProxy = platform::EventLoopProxy<AppEvent>;

}  // namespace app
