#pragma once

// The pointer's hand-off from the window system's connection to the X data
// thread at the start of a drag out of a session window.

#include "platform/native_window.h"

namespace app::session {

// The press that starts the drag was taken by SDL, whose connection holds
// the pointer (the press's implicit grab, and SDL's own capture while a
// button is down). Releases it so that the data thread's active grab can be
// taken, and tells SDL the button went up: otherwise SDL would still count
// it as held and drop the next press as a repeat. Main thread.
void hand_off_pointer(const platform::NativeWindow& from);

}  // namespace app::session
