#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/clipboard/clipboard.h"

namespace platform::clipboard {

// The X11 clipboard's change counter: a connection of its own on a thread
// of its own counts XFixes selection-owner notifications for CLIPBOARD.
// Starts at 1. Fails with "the clipboard cannot be watched: …".
base::Result<std::unique_ptr<ClipboardSequence>, std::string> watch_x11_clipboard();

}  // namespace platform::clipboard
