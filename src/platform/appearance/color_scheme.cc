/*
 * Follows the desktop's light or dark preference over the session bus and keeps the latest answer
 * in an atomic. `start` registers for the change signal, runs the bus loop on its own thread, then
 * sends one asynchronous read. Both replies and signals pass through `scheme_of` into `take`,
 * which stores the value and reports a change. Tearing down `Bus` stops that loop before the
 * watcher's members go, because the handlers hold a raw pointer to the watcher.
 */
#include "platform/appearance/color_scheme.h"

#include <sdbus-c++/sdbus-c++.h>

#include <optional>
#include <string>

#include "base/log.h"

namespace platform::appearance {

namespace {

constexpr std::string_view kLogTarget = "marquen_norla_desktop::config";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// The portal's Read wraps the setting in one more variant than it declares;
// its change signal does not.
std::optional<ColorScheme> scheme_of(sdbus::Variant value) {
  // One layer is peeled, so a variant holding a variant holding 2 becomes a variant holding 2,
  // which gives light.
  if (value.containsValueOfType<sdbus::Variant>()) value = value.get<sdbus::Variant>();
  if (!value.containsValueOfType<std::uint32_t>()) return std::nullopt;
  return color_scheme_of(value.get<std::uint32_t>());
}

}  // namespace

ColorScheme color_scheme_of(std::uint32_t value) {
  switch (value) {
    case 1: return ColorScheme::dark;
    case 2: return ColorScheme::light;
    default: return ColorScheme::no_preference;
  }
}

struct ColorSchemeWatcher::Bus {
  std::unique_ptr<sdbus::IConnection> connection;
  std::unique_ptr<sdbus::IProxy> portal;

  ~Bus() {
    // Stopped first, so that no handler is running while the proxy is destroyed.
    if (connection) connection->leaveEventLoop();
    portal.reset();
  }
};

std::unique_ptr<ColorSchemeWatcher> ColorSchemeWatcher::start(OnChange on_change) {
  std::unique_ptr<ColorSchemeWatcher> w(new ColorSchemeWatcher());
  // Set before the loop starts, since a handler may call it from the bus thread straight away.
  w->on_change_ = std::move(on_change);
  auto bus = std::make_unique<Bus>();
  try {
    bus->connection = sdbus::createSessionBusConnection();
    bus->portal = sdbus::createProxy(*bus->connection, kPortal, kPortalPath);
    ColorSchemeWatcher* self = w.get();
    // Registered before the read is sent, so a change made while the read is under way still
    // arrives.
    bus->portal->uponSignal("SettingChanged")
        .onInterface(kSettings)
        .call([self](const std::string& ns, const std::string& key, const sdbus::Variant& value) {
          if (ns != kNamespace || key != kKey) return;
          if (auto scheme = scheme_of(value)) self->take(*scheme);
        });
    bus->portal->finishRegistration();
    bus->connection->enterEventLoopAsync();
    // Answered on the bus's own thread; a missing portal leaves no preference.
    bus->portal->callMethodAsync("Read")
        .onInterface(kSettings)
        .withArguments(std::string(kNamespace), std::string(kKey))
        .uponReplyInvoke([self](const sdbus::Error* error, sdbus::Variant value) {
          if (error) return;
          if (auto scheme = scheme_of(std::move(value))) self->take(*scheme);
        });
  } catch (const sdbus::Error& e) {
    base::log::info(kLogTarget, "the desktop's colour scheme is not known", {{"error", e.getMessage()}});
    return w;
  }
  w->bus_ = std::move(bus);
  return w;
}

ColorSchemeWatcher::~ColorSchemeWatcher() { bus_.reset(); }

void ColorSchemeWatcher::take(ColorScheme scheme) {
  // The exchange returns the earlier value. From no_preference, a first 2 reports light and a
  // second 2 stops here; a first answer of 0 reports nothing.
  if (scheme_.exchange(scheme) == scheme) return;
  if (on_change_) on_change_(scheme);
}

}  // namespace platform::appearance
