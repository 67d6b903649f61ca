#pragma once

// Local keys as the session's input channel takes them: the physical key's
// W3C code name beside an X11 keysym.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/window/window.h"

namespace desktop::native::host {

// The code name the session gets: the Super keys are "MetaLeft" and
// "MetaRight", an unidentified key the empty text.
std::string key_code_name(std::string_view code);

// The keysym for a key, 0 when it has none.
std::uint32_t keysym_for_key(std::string_view code, const platform::window::Key& key);

// Input-method mode keys that never reach the session.
bool key_kept_from_session(const platform::window::Key& key);
// Keys that reach the session only inside a composition ("Process", dead keys).
bool key_for_composition_only(const platform::window::Key& key);

// The name a held key is recorded under: its code, else "keysym:" and the
// keysym in decimal.
std::string held_key_name(std::string_view code, std::uint32_t keysym);

// Keys pressed and not yet released, so a release reaches the window that
// got the press with the keysym it had, whatever the layout or focus did.
class HeldKeys {
 public:
  struct Held {
    std::uint32_t keysym = 0;
    std::uint64_t window_id = 0;
  };

  // An auto-repeat press replaces the entry.
  void press(const std::string& name, Held held) { held_[name] = held; }
  // The press a release belongs to, removed; none when it was never seen.
  std::optional<Held> release(const std::string& name);
  // Every held key, emptied.
  std::unordered_map<std::string, Held> take_all() { return std::exchange(held_, {}); }
  bool empty() const { return held_.empty(); }

 private:
  std::unordered_map<std::string, Held> held_;
};

}  // namespace desktop::native::host
