#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "app/app.h"

namespace app::testing {

// Drives `app` on a real event loop in passes and checks `step` on the main
// thread after each, until it says done or the deadline passes.
struct LoopDriver {
  App& app;
  std::function<bool()> step;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool done = false;

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause) {
    app.new_events(loop, cause);
    loop.set_control_flow(platform::ControlFlow::poll);
  }
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId w, platform::window::WindowEvent e) {
    app.window_event(loop, w, std::move(e));
  }
  void user_event(platform::ActiveEventLoop& loop, AppEvent e) { app.user_event(loop, std::move(e)); }
  void about_to_wait(platform::ActiveEventLoop& loop) {
    app.about_to_wait(loop);
    done = step();
    if (done || std::chrono::steady_clock::now() > deadline) loop.exit();
  }
};

}  // namespace app::testing
