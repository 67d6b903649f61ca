#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_event.h"
#include "base/result.h"
#include "platform/tray/tray.h"

// The program's own tray icon: its menu, the forwarding of its clicks and
// menu choices to the event loop, and its making on the loop's first pass.
namespace app::startup {

inline constexpr std::string_view kTrayTooltip = "Marquen Norla";
// The icon id that `TrayActivity` carries for the program's own icon.
inline constexpr std::string_view kProgramTrayId = "marquen-norla-desktop";

// The items' ids as the event loop knows them.
inline constexpr std::string_view kMenuOpen = "open";
inline constexpr std::string_view kMenuCheckUpdate = "check-update";
inline constexpr std::string_view kMenuQuit = "quit";

// The menu, in order; a separator has an empty id.
struct ProgramMenuEntry {
  std::string_view id;
  std::string_view text;
};
inline constexpr ProgramMenuEntry kProgramMenu[] = {
    {kMenuOpen, "打开 Marquen Norla"},
    {kMenuCheckUpdate, "检查更新…"},
    {{}, {}},
    {kMenuQuit, "退出"},
};

// The menu in the tray facility's form: each entry's facility id is its
// position plus one.
std::vector<platform::tray::MenuItem> program_menu_items();
// The event loop's id of the item the facility reports as chosen; nothing for
// an id that is no item (a separator or a stale one).
std::optional<std::string_view> program_menu_id(std::int32_t facility_id);

// Sends every click of the program's icon as `TrayActivity` and every chosen
// item as `MenuChosen`, through the closure's own proxy. Runs on the bus
// thread.
platform::tray::EventSink forward_tray_events(AppProxy proxy);

// Makes a tray icon that reports to the sink; the real one is the session
// bus's (`open_session_tray`), tests give their own.
using TrayOpener = std::function<base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string>(
    platform::tray::EventSink)>;
TrayOpener session_bus_tray();

// Opens the icon with its tooltip, its menu and `icon` (skipped when empty).
base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> create_program_tray(
    const TrayOpener& open, platform::tray::EventSink events, std::vector<platform::tray::Pixmap> icon);

}  // namespace app::startup
