#pragma once

#include <optional>
#include <vector>

#include "platform/webview/page_window.h"
#include "platform/window/window.h"

// Where the panel and the island go: the island centred at the top of the
// work area under the pointer, the panel next to the place it was opened
// from (the tray icon), on the side away from the taskbar, kept inside the
// work area. Lengths are logical pixels scaled by the monitor's factor.
namespace platform::webview {

struct PagePlacement {
  window::Rect bounds;  // physical screen pixels; width and height at least 1
  double scale = 1.0;   // the factor the lengths were scaled by
};

// The logical lengths of each page.
inline constexpr double kPanelWidth = 380;
inline constexpr double kPanelHeight = 520;
inline constexpr double kIslandWidth = 576;
inline constexpr double kIslandHeight = 120;
inline constexpr double kTerminalWidth = 860;
inline constexpr double kTerminalHeight = 560;
inline constexpr double kTerminalMinWidth = 320;
inline constexpr double kTerminalMinHeight = 200;

// Absent for a terminal (placed by the window manager) and where no monitor
// is known.
std::optional<PagePlacement> place_page_window(PageKind::Page page, double content_height,
                                               const std::optional<AnchorRect>& anchor,
                                               std::optional<window::Point> cursor,
                                               const std::vector<window::Monitor>& monitors,
                                               double current_scale);

}  // namespace platform::webview
