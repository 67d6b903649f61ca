#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/controller/snapshot.h"
#include "app/shell/program_mark.h"
#include "platform/tray/tray.h"

// The application's own tray icon: the program mark, a red badge while a
// privilege request waits, a tooltip naming the chosen project, and the menu
// "open", "check-update", "quit".
namespace app::shell {

inline constexpr const char* kProductName = "Marquen Norla";
inline constexpr std::uint32_t kTrayMarkSize = 32;

// What a tray event asks of the event loop.
namespace tray_action {
// A click on the icon: reveal the panel anchored at the icon. The bus names
// only the point clicked, so the rectangle is that point.
struct Clicked {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const Clicked&, const Clicked&) = default;
};
// A menu item: "open", "check-update" or "quit".
struct MenuChosen {
  std::string id;
  friend bool operator==(const MenuChosen&, const MenuChosen&) = default;
};
// A tray took the icon, or the tray went.
struct Shown {
  bool shown = false;
  friend bool operator==(const Shown&, const Shown&) = default;
};
}  // namespace tray_action
using TrayAction = std::variant<tray_action::Clicked, tray_action::MenuChosen, tray_action::Shown>;

// The menu as the tray takes it, in order: "打开 Marquen Norla",
// "检查更新…", a separator, "退出".
std::vector<platform::tray::MenuItem> tray_menu();

// The action of a tray event, or none for an item the menu does not have.
// Pure: safe to call on the bus thread that reports the event.
std::optional<TrayAction> tray_action_of(const platform::tray::Event& event);

// "Marquen Norla · " and the chosen project's name while the account is
// usable and a project is chosen; "Marquen Norla" otherwise.
std::string tray_tooltip(const controller::StateSnapshot& snapshot);

// Whether the mark wears the badge: some privilege request is pending,
// also one the person has put away.
bool tray_badge(const controller::StateSnapshot& snapshot);

// The tray's picture format (ARGB, network byte order) of straight RGBA.
platform::tray::Pixmap tray_pixmap(const std::vector<std::uint8_t>& rgba, std::uint32_t width, std::uint32_t height);

class AppTrayIcon {
 public:
  using OpenTray = std::function<base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string>(
      std::string id, std::string title, platform::tray::EventSink sink)>;
  // Whether the desktop asks for light colours: a quick read of what a
  // watcher last heard, never a question to the bus. Unset: dark.
  using LightTheme = std::function<bool()>;

  // Makes the tray icon (unbadged mark in the taskbar's style, tooltip
  // "Marquen Norla", the menu). When that fails it logs "the tray icon could
  // not be created" and the result shows nothing. `sink` receives the tray's
  // events on the bus thread.
  static AppTrayIcon create(const OpenTray& open, platform::tray::EventSink sink,
                            LightTheme light_theme = {});

  bool exists() const { return icon_ != nullptr; }
  // A tray shows the icon now.
  bool shown() const { return icon_ && icon_->shown(); }

  // Brings image and tooltip up to the snapshot; the theme is read anew each
  // time. Only a changed badge, style or text reaches the tray; a refusal of
  // the tray is dropped and not retried until the value changes again.
  void refresh(const controller::StateSnapshot& snapshot);

 private:
  AppTrayIcon(std::unique_ptr<platform::tray::TrayIcon> icon, LightTheme light_theme, MarkStyle style)
      : icon_(std::move(icon)), light_theme_(std::move(light_theme)), style_(style) {}

  std::unique_ptr<platform::tray::TrayIcon> icon_;
  LightTheme light_theme_;
  bool badge_ = false;
  MarkStyle style_;
  std::string tooltip_ = kProductName;
};

}  // namespace app::shell
