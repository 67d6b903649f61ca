/*
 * Builds the application's tray icon and keeps it in step with the state. One fixed table supplies
 * both the menu given to the tray and the lookup that turns a clicked number back into a name.
 * Creation sets picture, tooltip and menu in turn and falls back to an object without an icon when
 * a step fails. Each refresh derives badge, style and tooltip from the snapshot and the theme, and
 * sends only what differs from the last values the tray accepted.
 */
#include "app/shell/tray_icon.h"

#include "base/log.h"

namespace app::shell {
namespace {

constexpr const char* kLogTarget = "marquen_norla_desktop";

// The bus reports menu items by number; the event loop knows them by name.
struct MenuEntry {
  std::int32_t number;
  const char* id;  // null: a separator
  const char* label;
};
// Numbers must stay unique, since a click is resolved by the first entry that matches and has an
// identifier.
constexpr MenuEntry kMenu[] = {
    {1, "open", "打开 Marquen Norla"},
    {2, "check-update", "检查更新…"},
    {3, nullptr, ""},
    {4, "quit", "退出"},
};

MarkStyle taskbar_style(const AppTrayIcon::LightTheme& light_theme) {
  // The callback may be unset, and calling an empty std::function would throw; unset means the
  // dark style.
  return light_theme && light_theme() ? MarkStyle::Light : MarkStyle::Dark;
}

}  // namespace

std::vector<platform::tray::MenuItem> tray_menu() {
  std::vector<platform::tray::MenuItem> items;
  for (const MenuEntry& e : kMenu) {
    platform::tray::MenuItem item;
    item.id = e.number;
    item.label = e.label;
    item.separator = e.id == nullptr;
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<TrayAction> tray_action_of(const platform::tray::Event& event) {
  if (const auto* a = std::get_if<platform::tray::Activated>(&event)) {
    // The desktop shows the exported menu itself; only the primary click
    // opens the panel.
    if (a->button != platform::tray::Button::primary) return std::nullopt;
    return tray_action::Clicked{a->x, a->y, a->x, a->y};
  }
  if (const auto* presence = std::get_if<platform::tray::TrayPresence>(&event)) {
    return tray_action::Shown{presence->shown};
  }
  const auto* clicked = std::get_if<platform::tray::MenuClicked>(&event);
  if (clicked == nullptr) return std::nullopt;  // the program's own menu is fixed
  for (const MenuEntry& e : kMenu) {
    // A click on the separator's number 3 matches no identifier, falls through the loop and gives
    // no action.
    if (e.number == clicked->id && e.id != nullptr) return tray_action::MenuChosen{e.id};
  }
  return std::nullopt;
}

std::string tray_tooltip(const controller::StateSnapshot& snapshot) {
  if (std::holds_alternative<controller::account_state::Usable>(snapshot.account) && snapshot.project) {
    return std::string(kProductName) + " · " + snapshot.project->name;
  }
  return kProductName;
}

bool tray_badge(const controller::StateSnapshot& snapshot) { return !snapshot.island.empty(); }

platform::tray::Pixmap tray_pixmap(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height) {
  platform::tray::Pixmap p;
  p.width = static_cast<std::int32_t>(width);
  p.height = static_cast<std::int32_t>(height);
  p.argb.resize(rgba.size());
  // Moves alpha to the front of each pixel: RGBA 10, 200, 10, 255 becomes 255, 10, 200, 10. The `i
  // + 3` bound leaves out an incomplete last pixel, whose bytes stay zero.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    p.argb[i] = rgba[i + 3];
    p.argb[i + 1] = rgba[i];
    p.argb[i + 2] = rgba[i + 1];
    p.argb[i + 3] = rgba[i + 2];
  }
  return p;
}

AppTrayIcon AppTrayIcon::create(const OpenTray& open, platform::tray::EventSink sink, LightTheme light_theme) {
  // Read before light_theme is moved into the result, and stored there so that the first refresh
  // knows which style is already shown.
  const MarkStyle style = taskbar_style(light_theme);
  auto icon = open("marquen-norla-desktop", kProductName, std::move(sink));
  base::Result<void, std::string> made;
  if (icon) {
    made =
        (*icon)->set_icon({tray_pixmap(render_mark_icon(style, kTrayMarkSize, false), kTrayMarkSize, kTrayMarkSize)});
    // Each step runs only if the one before succeeded, so `made` ends up with the first error.
    if (made) made = (*icon)->set_tooltip(kProductName);
    if (made) made = (*icon)->set_menu(tray_menu());
  } else {
    made = base::make_unexpected(icon.error());
  }
  if (!made) {
    base::log::error(kLogTarget, "the tray icon could not be created", {{"error", made.error()}});
    // The opened tray, if there was one, is destroyed on return, so a half-prepared icon does not
    // stay.
    return AppTrayIcon(nullptr, std::move(light_theme), style);
  }
  return AppTrayIcon(std::move(*icon), std::move(light_theme), style);
}

void AppTrayIcon::refresh(const controller::StateSnapshot& snapshot) {
  if (!icon_) return;
  const bool badge = tray_badge(snapshot);
  const MarkStyle style = taskbar_style(light_theme_);
  // Only what the tray took is remembered: a refused change is tried again
  // with the next state.
  if (badge != badge_ || style != style_) {
    auto set =
        icon_->set_icon({tray_pixmap(render_mark_icon(style, kTrayMarkSize, badge), kTrayMarkSize, kTrayMarkSize)});
    if (set) {
      badge_ = badge;
      style_ = style;
    } else {
      base::log::debug(kLogTarget, "the tray did not take a new icon", {{"error", set.error()}});
    }
  }
  // Handled apart from the picture, so a refused picture does not hold back a new tooltip.
  std::string tooltip = tray_tooltip(snapshot);
  if (tooltip != tooltip_) {
    auto set = icon_->set_tooltip(tooltip);
    if (set) {
      tooltip_ = std::move(tooltip);
    } else {
      base::log::debug(kLogTarget, "the tray did not take a new tooltip", {{"error", set.error()}});
    }
  }
}

}  // namespace app::shell
