/*
 * Reads window state straight from the X server over a connection of its own, so a test sees what
 * the server holds and not what the window code remembers. The property readers go through
 * XGetWindowProperty: cardinals() fetches 32-bit lists and serves atom_names() and stacking(),
 * while utf8_property() fetches text. The other readers ask for hints, attributes or pixels. The
 * constructor opens the connection and the destructor closes it; the queries in between need it
 * open.
 */
#include "platform/window/testing/x11_server_view.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace platform::window::testing {

X11ServerView::X11ServerView() : d_(XOpenDisplay(nullptr)) {}

X11ServerView::~X11ServerView() {
  if (d_) XCloseDisplay(d_);
}

Atom X11ServerView::atom(const char* name) const { return XInternAtom(d_, name, False); }

std::vector<unsigned long> X11ServerView::cardinals(::Window w, const char* prop, Atom type) const {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d_, w, atom(prop), 0, 10000, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as an array of unsigned long, eight bytes each on 64-bit Linux,
    // so the cast must not be to a 32-bit type.
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  return out;
}

std::vector<std::string> X11ServerView::atom_names(::Window w, const char* prop) const {
  std::vector<std::string> out;
  for (auto a : cardinals(w, prop, XA_ATOM)) {
    char* n = XGetAtomName(d_, a);
    out.push_back(n ? n : "");
    if (n) XFree(n);
  }
  return out;
}

std::string X11ServerView::utf8_property(::Window w, const char* prop) const {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d_, w, atom(prop), 0, 1024, False, atom("UTF8_STRING"), &actual, &format, &n, &after,
                         &data) == Success &&
      data) {
    out.assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return out;
}

std::pair<std::string, std::string> X11ServerView::wm_class(::Window w) const {
  XClassHint hint{};
  if (!XGetClassHint(d_, w, &hint)) return {};
  std::pair<std::string, std::string> out{hint.res_name, hint.res_class};
  XFree(hint.res_name);
  XFree(hint.res_class);
  return out;
}

::Window X11ServerView::transient_for(::Window w) const {
  ::Window owner = None;
  XGetTransientForHint(d_, w, &owner);
  return owner;
}

Rect X11ServerView::client_rect(::Window w) const {
  XWindowAttributes a{};
  XGetWindowAttributes(d_, w, &a);
  int x = 0, y = 0;
  ::Window child = 0;
  // The attributes' own x and y are relative to the parent, which may be the window manager's
  // frame; translating the client's (0, 0) gives its place on the root.
  XTranslateCoordinates(d_, w, a.root, 0, 0, &x, &y, &child);
  return {x, y, static_cast<std::uint32_t>(a.width), static_cast<std::uint32_t>(a.height)};
}

std::vector<unsigned long> X11ServerView::stacking() const {
  auto list = cardinals(DefaultRootWindow(d_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  // The property runs bottom to top: [A, B, C] with C on top becomes [C, B, A].
  std::reverse(list.begin(), list.end());
  return list;
}

bool X11ServerView::viewable(::Window w) const {
  XWindowAttributes a{};
  return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
}

bool X11ServerView::override_redirect(::Window w) const {
  XWindowAttributes a{};
  return XGetWindowAttributes(d_, w, &a) && a.override_redirect;
}

bool X11ServerView::takes_input(::Window w) const {
  XWMHints* h = XGetWMHints(d_, w);
  // Missing hints, or hints without InputHint, count as taking input; false needs an explicit
  // input of False.
  bool takes = !h || !(h->flags & InputHint) || h->input;
  if (h) XFree(h);
  return takes;
}

bool X11ServerView::names_a_missing_group_leader(::Window w) const {
  XWMHints* h = XGetWMHints(d_, w);
  ::Window leader = h && (h->flags & WindowGroupHint) ? h->window_group : None;
  if (h) XFree(h);
  if (leader == None) return false;
  // An id that is no window makes the request fail: caught, not fatal.
  XSync(d_, False);
  auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  XWindowAttributes attributes{};
  Status found = XGetWindowAttributes(d_, leader, &attributes);
  // The handler is the process's, so errors still on their way must arrive before the previous one
  // is put back.
  XSync(d_, False);
  XSetErrorHandler(previous);
  return found == 0;
}

std::array<std::uint8_t, 3> X11ServerView::pixel(::Window w, int x, int y) const {
  XImage* image = XGetImage(d_, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return {0, 0, 0};
  unsigned long p = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // The pixel is read as 0xRRGGBB and the casts keep the low byte: 0x112233 gives 0x11, 0x22,
  // 0x33.
  return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
}

}  // namespace platform::window::testing
