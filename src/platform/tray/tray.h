#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

// The tray icon and its menu.
namespace platform::tray {

// One icon size, ARGB32 in network byte order, as the tray takes it.
struct Pixmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> argb;
};

struct MenuItem {
  std::int32_t id = 0;  // reported back when clicked; unique, not 0
  std::string label;    // empty with `separator`
  bool separator = false;
  bool enabled = true;
  std::vector<MenuItem> children;  // a nested menu
  bool checkable = false;  // shown with a check mark, set when `checked`
  bool checked = false;
};

// Which click the desktop reported: the primary one (Activate), the middle
// one (SecondaryActivate) or a request for the context menu (ContextMenu).
enum class Button : std::uint8_t { primary, middle, context };

struct Activated {
  std::int32_t x;
  std::int32_t y;
  Button button = Button::primary;
};
struct MenuClicked {
  std::int32_t id;
};
// The desktop is about to show the item's exported menu (its root): most
// desktops open that menu themselves and never ask for ContextMenu.
struct MenuOpening {};
// The icon went into a tray (a StatusNotifierWatcher took its registration)
// or out of it (the watcher left the bus).
struct TrayPresence {
  bool shown = false;
};
using Event = std::variant<Activated, MenuClicked, MenuOpening, TrayPresence>;

// Receives events on the bus thread; the program hands them to the main
// thread through its event-loop proxy.
using EventSink = std::function<void(Event)>;

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual base::Result<void, std::string> set_icon(std::vector<Pixmap> sizes) = 0;
  virtual base::Result<void, std::string> set_tooltip(std::string text) = 0;
  virtual base::Result<void, std::string> set_menu(std::vector<MenuItem> items) = 0;
  // Whether a tray shows the icon now; its changes come as `TrayPresence`.
  virtual bool shown() const = 0;
};

// A StatusNotifierItem with a dbusmenu menu on the session bus. It follows
// the StatusNotifierWatcher's name: it registers with a watcher that comes
// later and notices one that goes. Where no watcher is on the bus at the
// start it says so once in the log and keeps running.
base::Result<std::unique_ptr<TrayIcon>, std::string> open_session_tray(std::string id, std::string title,
                                                                     EventSink sink);

}  // namespace platform::tray
