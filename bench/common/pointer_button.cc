#include "bench/common/pointer_button.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace bench {

// The press goes to a window of its own, which lets go of the press's
// implicit grab at once, as the session window's thread does: otherwise the
// window manager may hold the pointer when the drag takes it.
HeldButton::HeldButton() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = ButtonPressMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, w);
  XSync(d, False);
  XTestFakeMotionEvent(d, -1, 8, 8, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  XEvent e;
  XWindowEvent(d, w, ButtonPressMask, &e);
  XUngrabPointer(d, CurrentTime);
  XSync(d, False);
  display_ = d;
  window_ = w;
}

HeldButton::~HeldButton() {
  auto* d = static_cast<Display*>(display_);
  if (!d) return;
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XDestroyWindow(d, window_);
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace bench
