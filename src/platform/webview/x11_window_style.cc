/*
 * Talks to the X server over a private xcb connection to look up a browser's windows and to ask
 * the window manager for hints on them. connect opens the display, walks to the right screen's
 * root and interns the atoms once. find then matches windows by class and process, and apply takes
 * one of the ids it returned. Both share the single Connection, whose event queue they empty at
 * the end so that it does not grow. Requests that must be confirmed wait for the server, and the
 * state messages are only flushed.
 */
#include "platform/webview/x11_window_style.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace platform::webview {

namespace {

// Owns one xcb reply. The library hands replies out from malloc, so they go back through
// std::free, and copying is deleted because two owners would free the same block twice. A null
// pointer means the request failed, so test it before using ->.
template <typename T>
struct Reply {
  T* p;
  explicit Reply(T* v) : p(v) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { std::free(p); }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// _MOTIF_WM_HINTS: flags (decorations given), functions, decorations (none),
// input mode, status.
constexpr std::array<std::uint32_t, 5> kNoDecorations{2, 0, 0, 0, 0};
// WM_HINTS: flags (InputHint), input false, and nothing else given.
constexpr std::array<std::uint32_t, 9> kNoInput{1, 0, 0, 0, 0, 0, 0, 0, 0};
// The action word of a _NET_WM_STATE message: 1 adds the state, whatever it was before.
constexpr std::uint32_t kStateAdd = 1;
// The source indication of the same message: 1 says that a normal application is asking.
constexpr std::uint32_t kSourceApplication = 1;

}  // namespace

std::string app_window_instance(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // The query and fragment go before the search for a slash, otherwise a slash inside them would
  // count as part of the path.
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.find('/');
  std::string host(url.substr(0, slash));
  std::string path(slash == std::string_view::npos ? std::string_view("/") : url.substr(slash));
  std::replace(path.begin(), path.end(), '/', '_');
  return host + "_" + path;
}

struct X11WindowStyler::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t motif_hints = 0, pid = 0, state = 0, above = 0, skip_taskbar = 0, skip_pager = 0, client_list = 0;

  // Also runs when connect gives up early, so a connection that failed to open is released too, as
  // xcb requires.
  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  // Waits for one round trip. The 0 asks the server to create the name if nobody has used it yet,
  // so XCB_ATOM_NONE means the request failed, not that the atom is unknown.
  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookie, nullptr));
    return r ? r->atom : XCB_ATOM_NONE;
  }

  // The 32-bit values of a window's property (empty when absent).
  std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
    // The length limit counts 32-bit units, so at most 4096 values are read and a longer list is
    // cut there.
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 4096), nullptr));
    // An absent property comes back with format 0 and a vanished window with no reply at all; both
    // end as an empty list.
    if (!r || r->format != 32) return {};
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
    // The length is in bytes for this call, hence the division by 4: 12 bytes are 3 values.
    return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(r.p) / 4);
  }

  // Errors of requests sent without a check arrive as events: nobody waits
  // for them here.
  void drain() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
  }
};

base::Result<std::unique_ptr<X11WindowStyler>, std::string> X11WindowStyler::connect() {
  auto conn = std::make_unique<Connection>();
  int screen_number = 0;
  conn->c = xcb_connect(nullptr, &screen_number);
  // xcb_connect reports failure through an error state on the object it returns, not through a
  // null pointer.
  if (xcb_connection_has_error(conn->c)) return base::make_unexpected(std::string("the display cannot be opened"));
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  // The display name can pick a screen: ":0.1" gives screen number 1, so the iterator steps once.
  // The rem test stops it from running past the last screen.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return base::make_unexpected(std::string("the display has no such screen"));
  conn->root = it.data->root;
  conn->motif_hints = conn->atom("_MOTIF_WM_HINTS");
  conn->pid = conn->atom("_NET_WM_PID");
  conn->state = conn->atom("_NET_WM_STATE");
  conn->above = conn->atom("_NET_WM_STATE_ABOVE");
  conn->skip_taskbar = conn->atom("_NET_WM_STATE_SKIP_TASKBAR");
  conn->skip_pager = conn->atom("_NET_WM_STATE_SKIP_PAGER");
  conn->client_list = conn->atom("_NET_CLIENT_LIST");
  if (conn->motif_hints == XCB_ATOM_NONE || conn->state == XCB_ATOM_NONE)
    return base::make_unexpected(std::string("the display did not name its atoms"));
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<X11WindowStyler>(new X11WindowStyler(std::move(conn)));
}

X11WindowStyler::X11WindowStyler(std::unique_ptr<Connection> c) : c_(std::move(c)) {}
// Defined here because unique_ptr needs the complete Connection to delete it, and callers see only
// its declaration.
X11WindowStyler::~X11WindowStyler() = default;

std::vector<std::uint32_t> X11WindowStyler::find(std::string_view instance, std::string_view window_class,
                                                 pid_t pid) {
  auto& k = *c_;
  // Managed windows sit in the window manager's frames and are listed on
  // the root; without a manager they are the root's own children.
  std::vector<xcb_window_t> candidates = k.cardinals(k.root, k.client_list, XCB_ATOM_WINDOW);
  {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(k.c, xcb_query_tree(k.c, k.root), nullptr));
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.p);
      candidates.insert(candidates.end(), children, children + xcb_query_tree_children_length(tree.p));
    }
  }
  // WM_CLASS holds two strings, each ended by a NUL. Both NULs are part of the comparison, so an
  // instance that merely starts with the wanted text does not match.
  std::string wanted = std::string(instance) + '\0' + std::string(window_class) + '\0';
  // All requests go out before the first reply is read, so the whole list costs about one round
  // trip instead of one per window. Cookie i belongs to candidate i, and the two vectors must stay
  // in step.
  std::vector<xcb_get_property_cookie_t> classes;
  classes.reserve(candidates.size());
  for (xcb_window_t w : candidates)
    classes.push_back(xcb_get_property(k.c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256));
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(k.c, classes[i], nullptr));
    // A window destroyed since the listing gives no reply, and one without WM_CLASS has format 0.
    if (!r || r->format != 8) continue;
    std::string_view value(static_cast<const char*>(xcb_get_property_value(r.p)),
                           static_cast<std::size_t>(xcb_get_property_value_length(r.p)));
    if (value != wanted) continue;
    if (pid != 0) {
      // Asked only once the class matches, as it costs another round trip. A window that does not
      // state its process is skipped when a pid is wanted.
      auto owner = k.cardinals(candidates[i], k.pid, XCB_ATOM_CARDINAL);
      if (owner.size() != 1 || owner[0] != static_cast<std::uint32_t>(pid)) continue;
    }
    // Without frames a window can be both in the client list and among the root's children, so it
    // may come up twice.
    if (std::find(found.begin(), found.end(), candidates[i]) == found.end()) found.push_back(candidates[i]);
  }
  k.drain();
  return found;
}

bool X11WindowStyler::apply(std::uint32_t window, const WindowStyle& style) {
  auto& k = *c_;
  // Replaces the property as a whole and waits for the server's verdict, so an error such as a
  // destroyed window is known at once. The length passed is the number of 32-bit values, not
  // bytes.
  auto set = [&](xcb_atom_t property, xcb_atom_t type, const auto& values) {
    auto cookie = xcb_change_property_checked(k.c, XCB_PROP_MODE_REPLACE, window, property, type, 32,
                                              static_cast<std::uint32_t>(values.size()), values.data());
    xcb_generic_error_t* error = xcb_request_check(k.c, cookie);
    std::free(error);
    return error == nullptr;
  };
  bool alive = true;
  // Once a write fails, the later steps are skipped, since they would go to the same window.
  if (style.frameless) alive = set(k.motif_hints, k.motif_hints, kNoDecorations) && alive;
  if (alive && style.never_focus) alive = set(XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, kNoInput);
  // A managed window's state is the window manager's to change: asked for
  // by a message to the root (at most two states a message).
  auto add_states = [&](xcb_atom_t first, xcb_atom_t second) {
    xcb_client_message_event_t e{};
    e.response_type = XCB_CLIENT_MESSAGE;
    e.format = 32;
    // The message names the client window here but is sent to the root, where the window manager
    // listens through the two substructure masks below.
    e.window = window;
    e.type = k.state;
    e.data.data32[0] = kStateAdd;
    e.data.data32[1] = first;
    e.data.data32[2] = second;
    e.data.data32[3] = kSourceApplication;
    xcb_send_event(k.c, 0, k.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&e));
  };
  if (alive && style.above) add_states(k.above, XCB_ATOM_NONE);
  if (alive && style.skip_taskbar) add_states(k.skip_taskbar, k.skip_pager);
  // The messages may still sit in xcb's output buffer, and without a flush they could stay there
  // until some later request.
  xcb_flush(k.c);
  k.drain();
  return alive;
}

}  // namespace platform::webview
