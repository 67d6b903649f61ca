#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::clipboard {

// The local clipboard's change counter: it grows by one whenever another
// owner takes the clipboard, so a reader can tell that the content changed
// without reading it. 0 means the counter is unavailable. Any thread.
class ClipboardSequence {
 public:
  virtual ~ClipboardSequence() = default;
  virtual std::uint64_t sequence() const = 0;
};

// The clipboard's text (UTF-8). Main thread only.
class TextClipboard {
 public:
  virtual ~TextClipboard() = default;
  // Empty when the clipboard holds no text.
  virtual std::string text() = 0;
  virtual base::Result<void, std::string> set_text(std::string_view text) = 0;
};

}  // namespace platform::clipboard
