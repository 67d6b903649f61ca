/*
 * Watches the X display on a thread of its own for the pages' top-level windows and sets the
 * properties their kind asks for. Windows found at the start or created later go through consider,
 * which tracks them, keeps them as candidates or forgets them; tracked ones are styled at once and
 * again when they are mapped or a relevant property changes. The tracked set belongs to that
 * thread. Other threads leave styles and placements under a mutex and read a published copy, and
 * an eventfd wakes the thread for new styles and for the end.
 */
#include "platform/webview/x11_page_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/log.h"
#include "platform/x11data/xcb_reply.h"

namespace platform::webview {

namespace {

using platform::x11data::XcbReply;

constexpr std::string_view kLogTarget = "marquen_norla_desktop::pages";

// Top-level windows of other programs looked at until their class is known;
// the oldest are forgotten past this.
constexpr std::size_t kMaxCandidates = 1024;
// Hops along WM_TRANSIENT_FOR from the active window to a page window.
constexpr int kMaxOwnerHops = 4;

// _MOTIF_WM_HINTS: flags (decorations given), functions, decorations (none),
// input mode, status.
constexpr std::array<std::uint32_t, 5> kNoDecorations{2, 0, 0, 0, 0};
// Flag in the first value of WM_HINTS; the input field counts only while it is set.
constexpr std::uint32_t kInputHint = 1;
// Flag in the first value of WM_NORMAL_HINTS that makes the minimum width and height count.
constexpr std::uint32_t kMinSizeHint = 16;
// Both lengths count 32-bit values, not bytes.
constexpr std::size_t kSizeHintsLength = 18;
constexpr std::size_t kWmHintsLength = 9;
constexpr std::uint32_t kStateRemove = 0;
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1;

}  // namespace

// Joins host and path with an underscore after turning the path's slashes into underscores: host h
// with path /a/b gives h__a_b, and h with no path gives h__ because the path is then taken as a
// single slash.
std::string app_window_instance(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The query and fragment go first, so a slash inside them is not taken for the start of the
  // path.
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.find('/');
  std::string host(url.substr(0, slash));
  std::string path(slash == std::string_view::npos ? std::string_view("/") : url.substr(slash));
  std::replace(path.begin(), path.end(), '/', '_');
  return host + "_" + path;
}

// Lays the icon out as _NET_WM_ICON wants it: width, height, then one value per pixel with alpha
// on top. The RGBA bytes 1, 2, 3, 255 become 0xFF010203. An empty icon, or one whose byte count
// does not fit its size, gives an empty list, which style_window takes as no icon.
std::vector<std::uint32_t> net_wm_icon(const WindowIcon& icon) {
  const std::size_t pixels = std::size_t{icon.width} * icon.height;
  if (pixels == 0 || icon.rgba.size() != pixels * 4) return {};
  std::vector<std::uint32_t> out;
  out.reserve(2 + pixels);
  out.push_back(icon.width);
  out.push_back(icon.height);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = &icon.rgba[i * 4];
    out.push_back(std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
  }
  return out;
}

namespace {

// The values must stand in the order of the mask bits: x, y, width, height. A negative position is
// sent as its 32-bit pattern, which the server reads as signed. The request is only queued here;
// the callers push it out.
void configure(xcb_connection_t* c, xcb_window_t w, const window::Rect& r) {
  const std::uint32_t values[] = {static_cast<std::uint32_t>(r.x), static_cast<std::uint32_t>(r.y), r.width,
                                  r.height};
  xcb_configure_window(
      c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
}

}  // namespace

// What the watcher's thread and the public methods share. The thread reaches it through a raw
// pointer, so it has to be joined before any of this is destroyed.
struct X11PageWatcher::State {
  Options options;
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  int wake = -1;
  std::thread thread;

  struct Atoms {
    xcb_atom_t motif_hints = 0, pid = 0, state = 0, above = 0, skip_taskbar = 0, skip_pager = 0, client_list = 0,
               active = 0, icon = 0, theme_variant = 0, utf8 = 0, net_name = 0, wm_state = 0;
  } atoms;
  std::vector<std::uint32_t> icon;

  struct Tracked {
    // Points into options.kinds, so that vector must not be resized while windows are tracked. A
    // restyle changes the element in place, and the tracked windows see the new style through this
    // pointer.
    const Kind* kind = nullptr;
  };
  // The watcher thread's own; `mu` guards the copy others read.
  std::map<xcb_window_t, Tracked> tracked;
  // Oldest first; remember drops from the front.
  std::deque<xcb_window_t> candidates;
  // The kind found at the last activation change, so that leaving it can be told from staying on
  // it.
  std::optional<PageKind::Page> active_kind;
  mutable std::mutex mu;
  std::map<xcb_window_t, PageKind::Page> published;
  // Styles asked for from other threads, taken by the watcher's (under `mu`).
  std::map<PageKind::Page, WindowStyle> restyled;
  // Where the windows of a kind go (under `mu`): a new one is moved there
  // as it is made, before the browser maps it where it would.
  std::map<PageKind::Page, window::Rect> placements;
  std::atomic<bool> stopping{false};

  // An eventfd adds up its writes, so several calls may end in one wake; the thread therefore
  // takes all waiting styles at once.
  void wake_up() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Also cleans up after a start that failed half way, when there may be no thread, descriptor or
  // connection. The flag is set before the wake so the thread sees it, and the join comes before
  // the closing because the thread uses both the descriptor and the connection. It must not run on
  // the watcher's thread, and so not from its callbacks: a thread cannot join itself.
  ~State() {
    if (thread.joinable()) {
      stopping = true;
      wake_up();
      thread.join();
    }
    if (wake >= 0) ::close(wake);
    if (c) xcb_disconnect(c);
  }

  // The 0 lets the server create a name it does not know yet. Each call waits for its reply.
  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    return r ? r->atom : XCB_ATOM_NONE;
  }

  // The length is in 32-bit units, so the default reads up to 16 KiB. This waits for the server,
  // and the reply is null when the request fails, for instance because the window is gone.
  XcbReply<xcb_get_property_reply_t> property(xcb_window_t w, xcb_atom_t property, xcb_atom_t type,
                                           std::uint32_t longs = 4096) {
    return XcbReply<xcb_get_property_reply_t>(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, longs), nullptr));
  }

  // The 32-bit values of a property (empty when absent).
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::uint32_t longs = 4096) {
    auto r = property(w, prop, type, longs);
    if (!r || r->format != 32) return {};
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
    // The reply's length is in bytes, hence the division by 4.
    return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(r.p) / 4);
  }

  // Tells an absent property (nullopt) from an empty one (an empty string); consider waits for the
  // first and rejects the second.
  std::optional<std::string> text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    auto r = property(w, prop, type, 1024);
    if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_get_property_value(r.p)),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
  }

  // Replaces the whole property, so a caller that wants to keep existing values has to pass them
  // along.
  void set32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::uint32_t* values, std::size_t n) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, 32, static_cast<std::uint32_t>(n), values);
  }
  void set8(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, std::string_view value) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, prop, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.data());
  }

  // Must follow each change to the set of tracked windows, or place and windows work from an old
  // one.
  void publish() {
    std::lock_guard lock(mu);
    published.clear();
    for (const auto& [w, t] : tracked) published[w] = t.kind->page;
  }

  // ---- which windows are ours ----

  const Kind* kind_of_class(std::string_view wm_class) const {
    // Instance and class, each ended by a NUL.
    auto end = wm_class.find('\0');
    if (end == std::string_view::npos) return nullptr;
    std::string_view instance = wm_class.substr(0, end);
    std::string_view rest = wm_class.substr(end + 1);
    // ends_with fails on an empty rest, so the size less one cannot wrap.
    if (!rest.ends_with('\0') || rest.substr(0, rest.size() - 1) != options.window_class) return nullptr;
    for (const auto& k : options.kinds) {
      if (k.instance == instance) return &k;
    }
    return nullptr;
  }

  // Listens to the window and decides what it is: ours (styled now), not
  // ours (forgotten), or not yet known (its class or process comes later).
  void consider(xcb_window_t w) {
    // At the start one window may be listed twice, in the client list and in the window tree.
    if (tracked.contains(w)) return;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Listened to before reading, so a change between the two is not missed.
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &mask);
    auto wm_class = text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    // No class yet: the window stays a candidate until a property event for its class brings it
    // back here.
    if (!wm_class) return remember(w);
    const Kind* kind = kind_of_class(*wm_class);
    if (!kind) return forget(w);
    // A pid of 0 in the options accepts a matching class from any process. Otherwise the window's
    // own pid must match, and a window that has not set it yet waits as a candidate.
    if (options.pid != 0) {
      auto owner = cardinals(w, atoms.pid, XCB_ATOM_CARDINAL, 1);
      if (owner.empty()) return remember(w);
      if (owner[0] != static_cast<std::uint32_t>(options.pid)) return forget(w);
    }
    std::erase(candidates, w);
    tracked[w] = Tracked{kind};
    // Published before the placements are read. place stores its rectangle and reads the published
    // windows under one lock, so either it sees this window or the lookup below finds its
    // rectangle; the other order would leave a gap between the two.
    publish();
    style_window(w, tracked[w]);
    std::optional<window::Rect> placed;
    {
      std::lock_guard lock(mu);
      // Copied out so the lock is not held while the display is written to.
      if (auto it = placements.find(kind->page); it != placements.end()) placed = it->second;
    }
    if (placed) configure(c, w, *placed);
    xcb_flush(c);
  }

  void remember(xcb_window_t w) {
    if (std::find(candidates.begin(), candidates.end(), w) != candidates.end()) return;
    candidates.push_back(w);
    if (candidates.size() > kMaxCandidates) {
      // The newest stands at the back, so it is never the one dropped. The id is passed by value,
      // which matters because forget erases the element it came from.
      forget(candidates.front());
    }
  }

  // Clears this client's event mask on the window only, so other clients still get their events.
  // Its later property changes are no longer reported here.
  void forget(xcb_window_t w) {
    std::erase(candidates, w);
    const std::uint32_t none = 0;
    xcb_change_window_attributes(c, w, XCB_CW_EVENT_MASK, &none);
  }

  // ---- what ours get ----

  void style_window(xcb_window_t w, const Tracked& t) {
    // Each part reads the property and writes only on a difference. A write to a tracked window
    // raises a property event that handle sends back here, so writing regardless would go round
    // without end.
    const WindowStyle& s = t.kind->style;
    if (s.frameless) {
      auto hints = cardinals(w, atoms.motif_hints, atoms.motif_hints, 5);
      // The decorations value counts only when its bit is set in the flags, so both are checked.
      bool undecorated = hints.size() >= 3 && (hints[0] & 2) && hints[2] == 0;
      if (!undecorated) set32(w, atoms.motif_hints, atoms.motif_hints, kNoDecorations.data(), kNoDecorations.size());
    }
    if (s.never_focus) {
      auto hints = cardinals(w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kWmHintsLength);
      // Pads a short or absent property so the fields can be indexed; the other values are written
      // back as they were read.
      hints.resize(kWmHintsLength, 0);
      if (!(hints[0] & kInputHint) || hints[1] != 0) {
        hints[0] |= kInputHint;
        // An input field of 0 asks the window manager not to give the window the keyboard focus.
        hints[1] = 0;
        set32(w, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, hints.data(), hints.size());
      }
    }
    // One nonzero minimum is enough to write both; the other is then written as 0.
    if (s.min_width || s.min_height) {
      auto hints = cardinals(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, kSizeHintsLength);
      hints.resize(kSizeHintsLength, 0);
      if (!(hints[0] & kMinSizeHint) || hints[5] != s.min_width || hints[6] != s.min_height) {
        hints[0] |= kMinSizeHint;
        hints[5] = s.min_width;
        hints[6] = s.min_height;
        set32(w, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, hints.data(), hints.size());
      }
    }
    // An absent property compares unequal as well, so it is written too.
    if (s.dark_title_bar && text(w, atoms.theme_variant, atoms.utf8) != "dark") {
      set8(w, atoms.theme_variant, atoms.utf8, "dark");
    }
    // Read whole (one value more than ours): a cut reading never equals it
    // and would rewrite the icon on every change it causes.
    if (!icon.empty() &&
        cardinals(w, atoms.icon, XCB_ATOM_CARDINAL, static_cast<std::uint32_t>(icon.size() + 1)) != icon) {
      set32(w, atoms.icon, XCB_ATOM_CARDINAL, icon.data(), icon.size());
    }
    if (!t.kind->title.empty() && !options.address_text.empty()) {
      auto name = text(w, atoms.net_name, atoms.utf8);
      // Replaces only a missing or empty name or one that shows the address, so a title the page
      // set itself stays. The kind's title must not contain the address text, or each write would
      // lead to the next.
      if (!name || name->empty() || name->find(options.address_text) != std::string::npos) {
        set8(w, atoms.net_name, atoms.utf8, t.kind->title);
        set8(w, XCB_ATOM_WM_NAME, atoms.utf8, t.kind->title);
      }
    }
    std::vector<xcb_atom_t> wanted;
    if (s.above) wanted.push_back(atoms.above);
    if (s.skip_taskbar) {
      wanted.push_back(atoms.skip_taskbar);
      wanted.push_back(atoms.skip_pager);
    }
    if (!wanted.empty()) {
      auto states = cardinals(w, atoms.state, XCB_ATOM_ATOM);
      std::vector<xcb_atom_t> missing;
      for (auto a : wanted) {
        // Only the missing states are asked for, so a window that has them all causes no traffic.
        if (std::find(states.begin(), states.end(), a) == states.end()) missing.push_back(a);
      }
      if (!missing.empty() && !managed(w)) {
        // The window manager reads the state when it takes the window on.
        states.insert(states.end(), missing.begin(), missing.end());
        set32(w, atoms.state, XCB_ATOM_ATOM, states.data(), states.size());
      } else {
        // A managed window's state is the window manager's to change: asked
        // for by a message to the root, two states a message.
        for (std::size_t i = 0; i < missing.size(); i += 2) {
          // With three missing states this sends two messages, the second carrying one state and
          // none.
          send_state(w, kStateAdd, missing[i], i + 1 < missing.size() ? missing[i + 1] : XCB_ATOM_NONE);
        }
      }
    }
    xcb_flush(c);
  }

  // Takes the given states off the window: from the property before a
  // window manager has it, else by asking the window manager.
  void remove_states(xcb_window_t w, const std::vector<xcb_atom_t>& removed) {
    auto states = cardinals(w, atoms.state, XCB_ATOM_ATOM);
    std::vector<xcb_atom_t> present;
    for (auto a : removed) {
      if (std::find(states.begin(), states.end(), a) != states.end()) present.push_back(a);
    }
    // Nothing to take off, so the round trip in managed is saved.
    if (present.empty()) return;
    if (!managed(w)) {
      // The states that were not named stay in the property.
      std::erase_if(states, [&](std::uint32_t a) { return std::find(present.begin(), present.end(), a) != present.end(); });
      set32(w, atoms.state, XCB_ATOM_ATOM, states.data(), states.size());
      return;
    }
    for (std::size_t i = 0; i < present.size(); i += 2) {
      send_state(w, kStateRemove, present[i], i + 1 < present.size() ? present[i + 1] : XCB_ATOM_NONE);
    }
  }

  // Sent to the root with the substructure masks because that is where a window manager listens
  // for such requests. The window is named inside the event, whose 32 bytes are the size
  // xcb_send_event reads.
  void send_state(xcb_window_t w, std::uint32_t action, xcb_atom_t first, xcb_atom_t second) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    e.window = w;
    e.type = atoms.state;
    e.data.data32[0] = action;
    e.data.data32[1] = first;
    e.data.data32[2] = second;
    e.data.data32[3] = kSourceApplication;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
  }

  // The styles asked for since the last look, applied to the kinds and to
  // their windows.
  void apply_restyles() {
    std::map<PageKind::Page, WindowStyle> taken;
    {
      std::lock_guard lock(mu);
      // Swapped out so the lock is not held during the round trips below. Of two styles for one
      // page set between two looks, only the later is here.
      taken.swap(restyled);
    }
    for (auto& entry : taken) {
      const PageKind::Page page = entry.first;
      const WindowStyle& style = entry.second;
      auto kind = std::find_if(options.kinds.begin(), options.kinds.end(), [page](const Kind& k) { return k.page == page; });
      // A page this watcher has no kind for is passed over.
      if (kind == options.kinds.end()) continue;
      std::vector<xcb_atom_t> removed;
      // Compared before the old style is overwritten below. style_window only adds states, so
      // those the new style drops have to be taken off here.
      if (kind->style.above && !style.above) removed.push_back(atoms.above);
      if (kind->style.skip_taskbar && !style.skip_taskbar) {
        removed.push_back(atoms.skip_taskbar);
        removed.push_back(atoms.skip_pager);
      }
      kind->style = style;
      for (auto& [w, t] : tracked) {
        if (t.kind != &*kind) continue;
        remove_states(w, removed);
        style_window(w, t);
      }
    }
    xcb_flush(c);
  }

  // A window manager has taken the window on (it sets WM_STATE then).
  bool managed(xcb_window_t w) {
    auto r = property(w, atoms.wm_state, atoms.wm_state, 1);
    return r && r->type != XCB_ATOM_NONE;
  }

  // The properties style_window checks. A change to one of them, by the browser for example, sends
  // the window through it again.
  bool restyles(xcb_atom_t a) const {
    return a == atoms.motif_hints || a == XCB_ATOM_WM_HINTS || a == XCB_ATOM_WM_NORMAL_HINTS ||
           a == atoms.theme_variant || a == atoms.icon || a == atoms.net_name || a == atoms.state;
  }

  // ---- activation ----

  // The kind of page window the active window is, or is owned by.
  std::optional<PageKind::Page> kind_of_active(xcb_window_t w) {
    // Looks at the window itself and then at up to four owners, so a dialog opened from a page
    // counts as that page. The limit also ends a chain of owners that runs in a circle.
    for (int hop = 0; w != XCB_WINDOW_NONE && hop <= kMaxOwnerHops; ++hop) {
      if (auto it = tracked.find(w); it != tracked.end()) return it->second.kind->page;
      auto owner = cardinals(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 1);
      w = owner.empty() ? XCB_WINDOW_NONE : owner[0];
    }
    return std::nullopt;
  }

  void activation_changed() {
    auto active = cardinals(root, atoms.active, XCB_ATOM_WINDOW, 1);
    auto now = kind_of_active(active.empty() ? XCB_WINDOW_NONE : active[0]);
    // The new kind is stored before the callback runs. Going from one window to another of the
    // same kind reports nothing, nor does going from a foreign window to a page. The callback runs
    // on the watcher's thread.
    auto before = std::exchange(active_kind, now);
    if (before && before != now && options.on_deactivated) options.on_deactivated(*before);
  }

  // ---- the thread ----

  void handle(xcb_generic_event_t* e) {
    // The top bit marks an event sent by another client; without the mask such an event would
    // match no case.
    switch (e->response_type & 0x7f) {
      case XCB_CREATE_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_create_notify_event_t*>(e);
        // Windows with override_redirect, such as menus and tooltips, bypass the window manager
        // and are not considered.
        if (ev->parent == root && !ev->override_redirect) consider(ev->window);
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_property_notify_event_t*>(e);
        if (ev->window == root) {
          if (ev->atom == atoms.active) activation_changed();
          break;
        }
        if (auto it = tracked.find(ev->window); it != tracked.end()) {
          // A deletion counts too, so a property someone removes is put back.
          if (ev->state == XCB_PROPERTY_NEW_VALUE || ev->state == XCB_PROPERTY_DELETE) {
            if (restyles(ev->atom)) style_window(ev->window, it->second);
          }
        } else if (ev->atom == XCB_ATOM_WM_CLASS || ev->atom == atoms.pid) {
          // Events already queued for a window since forgotten may still arrive, so only
          // candidates are looked at again.
          if (std::find(candidates.begin(), candidates.end(), ev->window) != candidates.end()) consider(ev->window);
        }
        break;
      }
      case XCB_MAP_NOTIFY: {
        // The browser rewrites its hints as it maps a window.
        auto* ev = reinterpret_cast<xcb_map_notify_event_t*>(e);
        if (auto it = tracked.find(ev->window); it != tracked.end()) {
          style_window(ev->window, it->second);
          // A window shown again after being hidden maps again, so this may run many times for one
          // window.
          if (options.on_mapped) options.on_mapped(it->second.kind->page);
        }
        break;
      }
      case XCB_DESTROY_NOTIFY: {
        auto* ev = reinterpret_cast<xcb_destroy_notify_event_t*>(e);
        // The window may be in either collection; other threads need a new copy only when it was
        // tracked.
        std::erase(candidates, ev->window);
        if (tracked.erase(ev->window)) publish();
        break;
      }
      default: break;  // errors of requests nobody waits for, among others
    }
  }

  void run() {
    // Windows made before we listened.
    std::vector<xcb_window_t> existing = cardinals(root, atoms.client_list, XCB_ATOM_WINDOW);
    {
      // Both lists are needed: a window manager often puts windows inside frames, so they are no
      // longer children of the root, while windows it has not taken on are missing from its client
      // list. Windows made meanwhile arrive as events, since start listens to the root before this
      // thread exists.
      XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
      if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.p);
        existing.insert(existing.end(), children, children + xcb_query_tree_children_length(tree.p));
      }
    }
    for (xcb_window_t w : existing) consider(w);
    // Sets the starting kind; with none known before, it reports nothing.
    activation_changed();
    xcb_flush(c);
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      // The queue is emptied before each sleep because waiting for a reply can read events into
      // xcb's own memory, where poll on the descriptor would not see them.
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        handle(e);
        std::free(e);
      }
      xcb_flush(c);
      // The loop above ends the same way for an empty queue and a broken connection, so the two
      // are told apart here.
      if (xcb_connection_has_error(c)) {
        base::log::warn(kLogTarget, "the page windows' display connection ended");
        return;
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) {
        // Reading sets the counter back to zero; otherwise poll would return at once each time.
        std::uint64_t count = 0;
        (void)!::read(wake, &count, sizeof count);
        // Checked first, so styles still waiting at the end are dropped.
        if (stopping) return;
        apply_restyles();
      }
    }
  }
};

// Everything that can fail with a message comes before the thread is made, and an early return
// leaves the cleaning up to the destructor of State.
base::Result<std::unique_ptr<X11PageWatcher>, std::string> X11PageWatcher::start(Options options) {
  auto s = std::make_unique<State>();
  s->options = std::move(options);
  int screen_number = 0;
  s->c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(s->c)) return base::make_unexpected(std::string("the display cannot be opened"));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(s->c));
  // Screens can only be reached by stepping through them; rem reaches 0 when the number is past
  // the last one.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return base::make_unexpected(std::string("the display has no such screen"));
  s->root = it.data->root;
  auto& a = s->atoms;
  a.motif_hints = s->atom("_MOTIF_WM_HINTS");
  a.pid = s->atom("_NET_WM_PID");
  a.state = s->atom("_NET_WM_STATE");
  a.above = s->atom("_NET_WM_STATE_ABOVE");
  a.skip_taskbar = s->atom("_NET_WM_STATE_SKIP_TASKBAR");
  a.skip_pager = s->atom("_NET_WM_STATE_SKIP_PAGER");
  a.client_list = s->atom("_NET_CLIENT_LIST");
  a.active = s->atom("_NET_ACTIVE_WINDOW");
  a.icon = s->atom("_NET_WM_ICON");
  a.theme_variant = s->atom("_GTK_THEME_VARIANT");
  a.utf8 = s->atom("UTF8_STRING");
  a.net_name = s->atom("_NET_WM_NAME");
  a.wm_state = s->atom("WM_STATE");
  if (a.motif_hints == XCB_ATOM_NONE || a.state == XCB_ATOM_NONE)
    return base::make_unexpected(std::string("the display did not name its atoms"));
  if (s->options.icon) s->icon = net_wm_icon(*s->options.icon);
  // Reports children of the root being made, mapped and destroyed, and changes of the active
  // window. Only the notify mask is chosen, as the redirect mask can belong to just one client,
  // the window manager.
  const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(s->c, s->root, XCB_CW_EVENT_MASK, &mask);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake < 0) return base::make_unexpected(std::string("the display's watcher cannot be woken"));
  // Moving the unique_ptr leaves the object where it is, so this pointer stays good until the
  // watcher is destroyed.
  State* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11PageWatcher>(new X11PageWatcher(std::move(s)));
}

X11PageWatcher::X11PageWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the pointer needs the full definition of State.
X11PageWatcher::~X11PageWatcher() = default;

// Returns before the style is applied; the watcher's thread does that after the wake, for the
// windows there are and, through the kind, for later ones.
void X11PageWatcher::set_style(PageKind::Page page, WindowStyle style) {
  {
    std::lock_guard lock(state_->mu);
    state_->restyled[page] = style;
  }
  state_->wake_up();
}

// Works on the caller's thread, without waking the watcher: an xcb connection may be used from
// several threads. The windows are copied under the lock and moved after it is released.
void X11PageWatcher::place(PageKind::Page page, const window::Rect& bounds) {
  std::vector<std::uint32_t> windows;
  {
    std::lock_guard lock(state_->mu);
    state_->placements[page] = bounds;
    for (const auto& [w, p] : state_->published) {
      if (p == page) windows.push_back(w);
    }
  }
  // With no window yet, the stored rectangle waits for consider.
  if (windows.empty()) return;
  xcb_connection_t* c = state_->c;
  for (auto w : windows) configure(c, w, bounds);
  // A round trip: the request is the server's before the caller asks the
  // browser for anything.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// A snapshot in order of window id; a window in it may be gone by the time the caller uses it.
std::vector<std::uint32_t> X11PageWatcher::windows(PageKind::Page page) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::uint32_t> out;
  for (const auto& [w, p] : state_->published) {
    if (p == page) out.push_back(w);
  }
  return out;
}

}  // namespace platform::webview
