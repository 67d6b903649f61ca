#pragma once

// Holds the first pointer button down on the display, as a press in a
// session window does before a drag out of it starts, and lets it go again
// at the end of the scope.

namespace bench {

class HeldButton {
 public:
  HeldButton();
  ~HeldButton();
  HeldButton(const HeldButton&) = delete;
  HeldButton& operator=(const HeldButton&) = delete;
  explicit operator bool() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;  // Xlib's Display, kept out of the callers' headers
  unsigned long window_ = 0;
};

}  // namespace bench
