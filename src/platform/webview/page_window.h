#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// A top-level window showing one of the program's pages. Page windows are
// made and driven on the main thread only; what a page posts comes back
// through the sink its maker was given, tagged with the window's id.
namespace platform::webview {

struct PageKind {
  enum class Page { Panel, Island, Terminal };
  Page page = Page::Panel;
  std::uint64_t terminal = 0;  // the terminal's id, for Terminal only

  static PageKind panel() { return {Page::Panel, 0}; }
  static PageKind island() { return {Page::Island, 0}; }
  static PageKind terminal_window(std::uint64_t id) { return {Page::Terminal, id}; }

  // "panel", "island" or "terminal".
  std::string_view name() const;
  friend bool operator==(const PageKind&, const PageKind&) = default;
};

// Names a page window for as long as its maker lives; never reused.
using PageWindowId = std::uint64_t;

// Left, top, right, bottom in physical screen pixels (the tray icon's
// rectangle).
struct AnchorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const AnchorRect&, const AnchorRect&) = default;
};

// Receives each text a page passed to `window.ipc.postMessage`, unchanged,
// on a thread of the web view's own: the caller posts it on to the main
// thread (an application event) and never touches a window here.
using PageMessageSink = std::function<void(PageWindowId window, std::string text)>;

// What happens to a page window from outside: the window manager or the
// person closed it (it is gone for good), the activation left it, or the
// browser behind it ended (crashed, killed) while the window was hidden
// (`lost`) or shown (`lost_shown`): the window is gone, and a window opened
// later starts a new browser.
enum class PageWindowEvent { closed, deactivated, lost, lost_shown };
// Called on a thread of the web view's own, as the message sink is.
using PageWindowEventSink = std::function<void(PageWindowId window, PageWindowEvent event)>;

// An image a page shows by name (icons reach pages as data URLs).
struct PageIcon {
  std::string name;
  std::string media_type;
  std::string bytes;
};

class PageWindow {
 public:
  // Closes the window.
  virtual ~PageWindow() = default;

  virtual PageWindowId id() const = 0;
  virtual const PageKind& kind() const = 0;

  // The page said "ready": the held calls run in order, then the newest
  // state once.
  virtual void on_ready() = 0;
  virtual bool ready() const = 0;
  // Runs "window.marquen.<function>(<argument>)" now when ready, else later.
  virtual void call(std::string_view function, const nlohmann::json& argument) = 0;
  // Shows a state; one equal to the last is dropped; before "ready" only the
  // newest is kept.
  virtual void show(const nlohmann::json& state) = 0;
  // Sends the page the icons it has not been sent yet (by name), as
  // "window.marquen.icons({name: data URL, ...})"; a reloaded page is sent
  // all of them again.
  virtual void push_icons(const std::vector<PageIcon>& icons) = 0;
  // Places (panel, island), shows and focuses the window, then tells the
  // page it was revealed. An absent anchor keeps the previous one.
  virtual void reveal(std::optional<AnchorRect> anchor) = 0;
  // The height the page asks for, logical pixels; the panel keeps its own.
  // Changes under half a pixel are ignored.
  virtual void set_content_height(double height) = 0;
  virtual double content_height() const = 0;
  virtual bool is_visible() const = 0;
  virtual void hide() = 0;
  virtual void set_title(std::string_view title) = 0;
  // The panel and the island float above the other windows without a
  // task-bar button; not floating, the window is an ordinary one with a
  // task-bar button, and a hidden one the person restores from it (or from
  // the window switcher) is visible again. A terminal is always ordinary.
  virtual void set_floating(bool floating) = 0;
};

// Makes page windows; all of them share one web view process.
class PageWindows {
 public:
  virtual ~PageWindows() = default;
  // The failure of the window layer or of the web view; no window remains.
  virtual base::Result<std::unique_ptr<PageWindow>, std::string> open(const PageKind& kind) = 0;
};

}  // namespace platform::webview
