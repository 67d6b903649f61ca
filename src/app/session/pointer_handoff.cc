#include "app/session/pointer_handoff.h"

#include <X11/Xlib.h>

namespace app::session {

void hand_off_pointer(const platform::NativeWindow& from) {
  auto* display = static_cast<Display*>(from.x11_display);
  auto window = static_cast<::Window>(from.x11_window);
  XUngrabPointer(display, CurrentTime);
  // The release SDL reads is ours: the real one goes to the data thread's
  // grab. The host ignores it, as the drag owns the pointer by then.
  XEvent release{};
  release.xbutton.type = ButtonRelease;
  release.xbutton.display = display;
  release.xbutton.window = window;
  release.xbutton.root = DefaultRootWindow(display);
  release.xbutton.time = CurrentTime;
  release.xbutton.state = Button1Mask;
  release.xbutton.button = Button1;
  release.xbutton.same_screen = True;
  XSendEvent(display, window, False, ButtonReleaseMask, &release);
  XFlush(display);
}

}  // namespace app::session
