/*
 * Puts an icon with a menu into the desktop's tray: it exports an item object and a menu object
 * under a bus name of its own and tells that name to the watcher. Setters store new state under a
 * mutex and then emit a signal; the desktop calls back for the content, which the handlers read
 * under the same mutex on the bus thread. Clicks, menu openings and changes in the tray's presence
 * go to the sink from that thread. Both objects are complete before the event loop starts, and the
 * destructor stops the loop before it releases them.
 */
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <sdbus-c++/sdbus-c++.h>

#include "base/log.h"
#include "platform/tray/tray.h"

namespace platform::tray {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that comes to the bus, goes, or is replaced.
constexpr const char* kWatcherOwnerChanges =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";

using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using DbusPixmap = sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>;

// Mostly sends what departs from the protocol's defaults: an enabled item that has no check mark
// and no children carries only its label. A separator returns early, so its other fields are not
// looked at.
Properties item_properties(const MenuItem& item) {
  Properties p;
  if (item.separator) {
    p["type"] = sdbus::Variant(std::string("separator"));
    return p;
  }
  p["label"] = sdbus::Variant(item.label);
  if (!item.enabled) p["enabled"] = sdbus::Variant(false);
  if (item.checkable) {
    p["toggle-type"] = sdbus::Variant(std::string("checkmark"));
    p["toggle-state"] = sdbus::Variant(std::int32_t{item.checked ? 1 : 0});
  }
  if (!item.children.empty()) p["children-display"] = sdbus::Variant(std::string("submenu"));
  return p;
}

// depth -1 is the whole tree.
Layout layout_of(std::int32_t id, Properties props, const std::vector<MenuItem>& children, std::int32_t depth) {
  std::vector<sdbus::Variant> kids;
  // Depth 0 sends the node without its children; depth 1 adds the direct children, each built with
  // depth 0. A negative depth is passed on as -1 and so never runs out.
  if (depth != 0) {
    for (const auto& c : children) {
      // Each child is wrapped in a variant because a D-Bus struct type cannot contain itself.
      kids.emplace_back(layout_of(c.id, item_properties(c), c.children, depth < 0 ? -1 : depth - 1));
    }
  }
  return Layout(id, std::move(props), std::move(kids));
}

// Searches depth first, so with duplicate ids the first in menu order wins. The pointer leads into
// the given vector: callers hold mu_ for as long as they use it, since set_menu replaces the
// items.
const MenuItem* find(const std::vector<MenuItem>& items, std::int32_t id) {
  for (const auto& i : items) {
    if (i.id == id) return &i;
    if (const MenuItem* f = find(i.children, id)) return f;
  }
  return nullptr;
}

// Tells the icons of one process apart. In process 4242 the first is named
// org.kde.StatusNotifierItem-4242-1 and the second ends in -2; a number is not given out again.
std::atomic<int> next_instance{1};

class DbusTray final : public TrayIcon {
 public:
  // Bus errors leave this constructor as sdbus::Error, which open_session_tray turns into an error
  // value. A missing watcher is not among them.
  DbusTray(std::string id, std::string title, EventSink sink)
      : id_(std::move(id)), title_(std::move(title)), sink_(std::move(sink)) {
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(next_instance++);
    // Requests the name together with the connection, so it is already owned when the watcher is
    // told about it.
    connection_ = sdbus::createSessionBusConnection(bus_name_);
    item_ = sdbus::createObject(*connection_, kItemPath);
    menu_ = sdbus::createObject(*connection_, kMenuPath);
    // The watcher may read the item as soon as it hears of it, so both objects are registered in
    // full before the announcement below.
    register_item();
    register_menu();
    watcher_ = sdbus::createProxy(*connection_, kWatcherName, kWatcherPath);
    // Followed before the first registration, so that a watcher coming
    // between the two is not missed.
    watcher_changes_ = connection_->addMatch(kWatcherOwnerChanges, [this](sdbus::Message& m) { watcher_changed(m); });
    // From here on handlers run on the library's own thread, even while the constructor is still
    // finishing.
    connection_->enterEventLoopAsync();
    // What the owner reads first; later changes come as events.
    shown_ = register_with_watcher();
  }

  ~DbusTray() override {
    // Stopped first, so that no handler runs while the objects and members it uses are going away.
    connection_->leaveEventLoop();
    watcher_changes_.reset();
    watcher_.reset();
    item_.reset();
    menu_.reset();
  }

  bool shown() const override { return shown_.load(); }

  base::Result<void, std::string> set_icon(std::vector<Pixmap> sizes) override {
    {
      // The lock covers only the change of state. It is released before the signal goes out, so a
      // desktop that reads back at once finds the new icon and does not wait for the emit.
      std::lock_guard lock(mu_);
      icon_ = std::move(sizes);
    }
    // The signal carries no picture; the desktop fetches it by reading IconPixmap again.
    return emit(*item_, kItemInterface, "NewIcon");
  }

  base::Result<void, std::string> set_tooltip(std::string text) override {
    {
      std::lock_guard lock(mu_);
      tooltip_ = std::move(text);
    }
    return emit(*item_, kItemInterface, "NewToolTip");
  }

  base::Result<void, std::string> set_menu(std::vector<MenuItem> items) override {
    std::uint32_t revision;
    {
      std::lock_guard lock(mu_);
      menu_items_ = std::move(items);
      // Raised under the same lock that swaps the items, so GetLayout cannot pair a menu with
      // another menu's number. It starts at 1, so the first menu set is announced as 2.
      revision = ++revision_;
    }
    try {
      // Parent 0 is the root, which tells the desktop to fetch the whole tree again. If the emit
      // fails, the new items stay stored and the next GetLayout serves them.
      menu_->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(revision, std::int32_t{0});
      return {};
    } catch (const sdbus::Error& e) {
      return base::make_unexpected(std::string("tray menu not updated: " + e.getMessage()));
    }
  }

 private:
  // Serves the signals without arguments. A failed emit becomes an error value, while the state
  // stored by the caller remains.
  static base::Result<void, std::string> emit(sdbus::IObject& o, const char* iface, const char* name) {
    try {
      o.emitSignal(name).onInterface(iface);
      return {};
    } catch (const sdbus::Error& e) {
      return base::make_unexpected(std::string("tray icon not updated: " + e.getMessage()));
    }
  }

  void register_item() {
    auto& o = *item_;
    o.registerProperty("Category").onInterface(kItemInterface).withGetter([] { return std::string("ApplicationStatus"); });
    // Read without the lock, like the title: both strings are set in the constructor and do not
    // change afterwards.
    o.registerProperty("Id").onInterface(kItemInterface).withGetter([this] { return id_; });
    o.registerProperty("Title").onInterface(kItemInterface).withGetter([this] { return title_; });
    o.registerProperty("Status").onInterface(kItemInterface).withGetter([] { return std::string("Active"); });
    o.registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
    o.registerProperty("Menu").onInterface(kItemInterface).withGetter([] { return sdbus::ObjectPath(kMenuPath); });
    o.registerProperty("IconName").onInterface(kItemInterface).withGetter([] { return std::string(); });
    // Answers with a copy built under the lock, so set_icon can replace the picture while the
    // reply is being sent.
    o.registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
      std::lock_guard lock(mu_);
      std::vector<DbusPixmap> out;
      for (const auto& p : icon_) out.emplace_back(p.width, p.height, p.argb);
      return out;
    });
    o.registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
      std::lock_guard lock(mu_);
      // The text goes into the third field, the tooltip's title; the icon fields and the longer
      // description are left empty.
      return sdbus::Struct<std::string, std::vector<DbusPixmap>, std::string, std::string>(
          std::string(), std::vector<DbusPixmap>{}, tooltip_, std::string());
    });
    o.registerMethod("Activate").onInterface(kItemInterface).implementedAs([this](std::int32_t x, std::int32_t y) {
      // Names no button, which leaves it at its default, the primary one.
      sink_(Activated{x, y});
    });
    o.registerMethod("SecondaryActivate").onInterface(kItemInterface).implementedAs([this](std::int32_t x, std::int32_t y) {
      sink_(Activated{x, y, Button::middle});
    });
    o.registerMethod("ContextMenu").onInterface(kItemInterface).implementedAs([this](std::int32_t x, std::int32_t y) {
      sink_(Activated{x, y, Button::context});
    });
    // Accepted and dropped, so that scrolling over the icon gets a normal reply instead of an
    // unknown-method error.
    o.registerMethod("Scroll").onInterface(kItemInterface).implementedAs([](std::int32_t, std::string) {});
    o.registerSignal("NewIcon").onInterface(kItemInterface);
    o.registerSignal("NewToolTip").onInterface(kItemInterface);
    // Puts the object on the bus; everything it offers has to be registered before this call.
    o.finishRegistration();
  }

  void register_menu() {
    auto& o = *menu_;
    o.registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return std::uint32_t{3}; });
    o.registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
    o.registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] { return std::string("ltr"); });
    o.registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] { return std::vector<std::string>{}; });
    o.registerMethod("GetLayout")
        .onInterface(kMenuInterface)
        .implementedAs([this](std::int32_t parent, std::int32_t depth, std::vector<std::string>)
                           -> std::tuple<std::uint32_t, Layout> {
          std::lock_guard lock(mu_);
          // The root is not an entry of menu_items_, so it is answered before the search and has
          // no properties of its own.
          if (parent == 0) return {revision_, layout_of(0, {}, menu_items_, depth)};
          const MenuItem* item = find(menu_items_, parent);
          // An error thrown in a handler goes back to the caller as a D-Bus error reply.
          if (!item) throw sdbus::Error("com.canonical.dbusmenu.Error", "no such menu item");
          return {revision_, layout_of(item->id, item_properties(*item), item->children, depth)};
        });
    o.registerMethod("GetGroupProperties")
        .onInterface(kMenuInterface)
        .implementedAs([this](std::vector<std::int32_t> ids, std::vector<std::string>) {
          std::lock_guard lock(mu_);
          std::vector<sdbus::Struct<std::int32_t, Properties>> out;
          for (auto id : ids) {
            // Unknown ids are left out, so the answer can be shorter than the request: with only
            // item 1 in the menu, asking for 1 and 99 gives one entry.
            if (const MenuItem* item = find(menu_items_, id)) out.emplace_back(id, item_properties(*item));
          }
          return out;
        });
    o.registerMethod("Event")
        .onInterface(kMenuInterface)
        .implementedAs([this](std::int32_t id, std::string type, sdbus::Variant, std::uint32_t) {
          bool known;
          {
            std::lock_guard lock(mu_);
            const MenuItem* item = find(menu_items_, id);
            // Only an enabled entry without children can be clicked; the desktop may still send
            // events for others, or for ids of a menu already replaced.
            known = item && !item->separator && item->enabled && item->children.empty();
          }
          // Called after the lock is released: a sink that sets a new menu from here would
          // otherwise lock mu_ a second time on the same thread. Event types other than a click
          // are dropped.
          if (type == "clicked" && known) sink_(MenuClicked{id});
        });
    // The answer "no update needed" stands: a menu filled in later is
    // announced with LayoutUpdated, which desktops follow.
    o.registerMethod("AboutToShow").onInterface(kMenuInterface).implementedAs([this](std::int32_t id) {
      // Id 0 means the menu as a whole; a submenu about to open comes with its own id and raises
      // no event.
      if (id == 0) sink_(MenuOpening{});
      return false;
    });
    o.registerSignal("LayoutUpdated").onInterface(kMenuInterface).withParameters<std::uint32_t, std::int32_t>();
    o.registerSignal("ItemsPropertiesUpdated")
        .onInterface(kMenuInterface)
        .withParameters<std::vector<sdbus::Struct<std::int32_t, Properties>>,
                        std::vector<sdbus::Struct<std::int32_t, std::vector<std::string>>>>();
    o.finishRegistration();
  }

  // Waits for the watcher's answer. On failure the icon stays on the bus, and watcher_changed
  // registers it once a watcher appears.
  bool register_with_watcher() {
    try {
      watcher_->callMethod("RegisterStatusNotifierItem").onInterface(kWatcherName).withArguments(bus_name_);
      return true;
    } catch (const sdbus::Error& e) {
      // Every icon of the process meets the same desktop: one line is enough.
      static std::atomic<bool> warned{false};
      // The exchange tests and sets in one step, so only the first failing icon logs, even if
      // several fail on different threads.
      if (!warned.exchange(true)) {
        base::log::warn("tray", "no tray on the desktop (no StatusNotifierWatcher); running without a tray icon",
                        {{"error", e.getMessage()}});
      }
      return false;
    }
  }

  // On the bus thread: a watcher that came (or replaced another) gets the
  // item, asked without waiting for its answer here; one that went takes
  // the icon out of the tray.
  void watcher_changed(sdbus::Message& m) {
    std::string name, old_owner, new_owner;
    try {
      m >> name >> old_owner >> new_owner;
    } catch (const sdbus::Error&) {
      return;
    }
    if (name != kWatcherName) return;
    // An empty new owner means the name has left the bus. When one watcher replaces another, both
    // owners are set and the item is registered with the new one.
    if (new_owner.empty()) {
      base::log::info("tray", "the desktop's tray went away", {{"id", id_}});
      set_shown(false);
      return;
    }
    try {
      // A blocking call would hold up the very thread that has to answer the watcher's reads of
      // the item.
      watcher_->callMethodAsync("RegisterStatusNotifierItem")
          .onInterface(kWatcherName)
          .withArguments(bus_name_)
          .uponReplyInvoke([this](const sdbus::Error* e) {
            // A null error pointer means the watcher accepted the item.
            if (e) {
              base::log::warn("tray", "the desktop's tray did not take the icon", {{"error", e->getMessage()}});
              return;
            }
            base::log::info("tray", "the icon is in the desktop's tray", {{"id", id_}});
            set_shown(true);
          });
    } catch (const sdbus::Error& e) {
      base::log::warn("tray", "the desktop's tray did not take the icon", {{"error", e.getMessage()}});
    }
  }

  void set_shown(bool shown) {
    // Raises an event only on a real change: going from false to true sends one, while a replaced
    // watcher that finds the flag already true sends none. The flag is set before the sink runs,
    // so shown() agrees with the event.
    if (shown_.exchange(shown) != shown) sink_(TrayPresence{shown});
  }

  std::string id_;
  std::string title_;
  EventSink sink_;
  std::string bus_name_;
  // Guards icon_, tooltip_, menu_items_ and revision_, which the owner writes and the bus thread
  // reads.
  std::mutex mu_;
  std::vector<Pixmap> icon_;
  std::string tooltip_;
  std::vector<MenuItem> menu_items_;
  std::uint32_t revision_ = 1;
  std::atomic<bool> shown_{false};
  // Declared before the objects, proxy and slot made on it, so it outlives them even when the
  // constructor throws and the destructor's body does not run.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> item_;
  std::unique_ptr<sdbus::IObject> menu_;
  std::unique_ptr<sdbus::IProxy> watcher_;
  sdbus::Slot watcher_changes_;
};

}  // namespace

// A desktop without a tray still gets a working object whose shown() is false; an error is
// returned only when the constructor throws, as it does without a session bus.
base::Result<std::unique_ptr<TrayIcon>, std::string> open_session_tray(std::string id, std::string title,
                                                                     EventSink sink) {
  try {
    return std::unique_ptr<TrayIcon>(std::make_unique<DbusTray>(std::move(id), std::move(title), std::move(sink)));
  } catch (const sdbus::Error& e) {
    return base::make_unexpected(std::string("no session bus: " + e.getMessage()));
  }
}

}  // namespace platform::tray
