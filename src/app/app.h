#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app_event.h"
#include "app/config.h"
#include "app/loop/event_handlers.h"
#include "app/options.h"

namespace app {

// The application state that the event loop owns and only the main thread
// touches; its handler methods are the loop's callbacks.
class App {
 public:
  App(Config config, std::filesystem::path user_dir, AppProxy proxy,
      std::optional<StartupHandshake> startup_report, bool reveal_panel_when_ready);

  void new_events(platform::ActiveEventLoop& loop, platform::StartCause cause);
  void window_event(platform::ActiveEventLoop& loop, platform::window::WindowId window,
                    platform::window::WindowEvent event);
  void user_event(platform::ActiveEventLoop& loop, AppEvent event);
  void about_to_wait(platform::ActiveEventLoop& loop);

  // The handlers of pages, terminals, the panel, the tray and notifications,
  // bound to the shell by start-up; their events are dropped until then.
  void set_handlers(std::unique_ptr<loop::EventHandlers> handlers) { handlers_ = std::move(handlers); }

  // The panel is to be revealed as soon as its page is ready.
  bool reveal_panel_when_ready() const { return reveal_panel_when_ready_; }
  const AppProxy& proxy() const { return proxy_; }

 private:
  Config config_;
  std::filesystem::path user_dir_;
  AppProxy proxy_;
  std::optional<StartupHandshake> startup_report_;  // until the panel first reports ready
  bool reveal_panel_when_ready_ = false;
  std::unique_ptr<loop::EventHandlers> handlers_;
};

}  // namespace app
