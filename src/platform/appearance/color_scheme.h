#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// The desktop's colour scheme, as the settings portal tells it
// ("org.freedesktop.appearance" "color-scheme"): asked once on a thread of
// its own, then followed through the portal's change signal, so that no
// caller ever waits on the bus for it.
namespace platform::appearance {

enum class ColorScheme : std::uint8_t { no_preference, dark, light };

// The portal's value: 1 "prefer dark", 2 "prefer light"; 0 and anything else
// is no preference.
ColorScheme color_scheme_of(std::uint32_t value);

class ColorSchemeWatcher {
 public:
  // Called on the watcher's thread whenever the answer changes.
  using OnChange = std::function<void(ColorScheme scheme)>;

  // Never fails: without a session bus or a portal there is no preference,
  // as there is none until the portal's first answer.
  static std::unique_ptr<ColorSchemeWatcher> start(OnChange on_change = {});
  ~ColorSchemeWatcher();
  ColorSchemeWatcher(const ColorSchemeWatcher&) = delete;
  ColorSchemeWatcher& operator=(const ColorSchemeWatcher&) = delete;

  // Any thread.
  ColorScheme scheme() const { return scheme_.load(); }

  struct Bus;

 private:
  ColorSchemeWatcher() = default;
  void take(ColorScheme scheme);

  std::atomic<ColorScheme> scheme_{ColorScheme::no_preference};
  OnChange on_change_;
  std::unique_ptr<Bus> bus_;
};

}  // namespace platform::appearance
