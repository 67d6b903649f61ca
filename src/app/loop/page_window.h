#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/event_loop.h"

// The event loop's view of the three pages (panel, island, terminal): a page
// window shows one page and is driven through these few operations; the web
// view behind it is the page window's own business.
namespace app::loop {

// Where the panel is placed: screen pixels, left and top inclusive.
struct Anchor {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

// An image a page shows by name: sent once as a data URL.
struct PageIcon {
  std::string name;
  std::string media_type;
  std::string bytes;
};

struct PageKind {
  enum class Kind { panel = 0, island = 1, terminal = 2 };
  Kind kind = Kind::panel;
  std::uint64_t terminal_id = 0;  // Kind::terminal

  static PageKind panel() { return {Kind::panel, 0}; }
  static PageKind island() { return {Kind::island, 0}; }
  static PageKind terminal(std::uint64_t id) { return {Kind::terminal, id}; }
  friend bool operator==(const PageKind&, const PageKind&) = default;
};

// "Panel", "Island", "Terminal(7)".
std::string page_kind_name(const PageKind& kind);

// One page in a window of its own. Main thread only.
class PageWindow {
 public:
  virtual ~PageWindow() = default;

  // The native window's id; page messages name their sender by it.
  virtual platform::window::WindowId window_id() const = 0;
  // The native handle that deactivation reports carry.
  virtual std::uint64_t native_handle() const = 0;

  // The page posted "ready": its queued calls run in order, then its last
  // remembered state is sent.
  virtual void on_ready() = 0;
  // The page state; skipped when equal to the last one sent, remembered
  // until the page is ready.
  virtual void show(const nlohmann::json& state) = 0;
  // The icons the page has not been sent yet; a reloaded page gets them all
  // again.
  virtual void push_icons(const std::vector<PageIcon>& icons) = 0;
  // `window.marquen.<function>(<argument>)`, queued until the page is ready.
  // `function` is one of the program's own names, never outside text.
  virtual void call(std::string_view function, const nlohmann::json& argument) = 0;
  // Places the window near the anchor (or at its own default place), shows
  // it and tells the page that it was revealed.
  virtual void reveal(std::optional<Anchor> anchor) = 0;
  // The page's content height in logical pixels; a change below 0.5 is
  // ignored, and the panel keeps its fixed height.
  virtual void set_content_height(double height) = 0;

  virtual bool is_visible() const = 0;
  // Makes the native window invisible.
  virtual void hide() = 0;
  virtual void set_title(std::string_view title) = 0;
  // Activates the window when it is visible, not minimized and not already
  // in front, then gives it the native foreground focus.
  virtual void focus() = 0;
  // The panel floats above the other windows without a task-bar button, as
  // the tray icon's popup; not floating, it is an ordinary window with one.
  // Page windows start floating.
  virtual void set_floating(bool floating) = 0;
};

// Makes page windows (the web view and its window).
class PageWindowOpener {
 public:
  virtual ~PageWindowOpener() = default;
  virtual base::Result<std::unique_ptr<PageWindow>, std::string> open(platform::ActiveEventLoop& loop,
                                                                     PageKind kind) = 0;
};

// Opens a page window, logging a failure ("a window could not be opened").
std::unique_ptr<PageWindow> open_window_or_log(PageWindowOpener& opener, platform::ActiveEventLoop& loop,
                                               PageKind kind);

}  // namespace app::loop
