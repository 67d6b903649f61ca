#pragma once

#include <string_view>

#include "app/app_event.h"
#include "app/shell/session_trays.h"
#include "app/shell/tray_icon.h"
#include "platform/tray/tray.h"

// The program's own tray icon as start-up wires it: the forwarding of its
// clicks and menu choices to the event loop, and the session bus's tray.
namespace app::startup {

// The icon id that `TrayActivity` carries for the program's own icon.
inline constexpr std::string_view kProgramTrayId = "marquen-norla-desktop";

// Sends every primary click of the program's icon as `TrayActivity` and
// every chosen item as `MenuChosen`, through the closure's own proxy. Runs
// on the bus thread.
platform::tray::EventSink forward_tray_events(AppProxy proxy);

// Sends the clicks of the sessions' mirrored icons as `TrayActivity` (at
// the point clicked, tagged with the icon's identifier; the desktop's
// context-menu request as the right button) and their chosen items as
// `MenuChosen`. Runs on the bus thread.
shell::SessionTrays::LocalEvents forward_session_tray_events(AppProxy proxy);

// The session bus's tray (`open_session_tray`); tests give their own.
shell::AppTrayIcon::OpenTray session_bus_tray();

}  // namespace app::startup
