#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_event.h"
#include "app/loop/panel.h"
#include "app/loop/shell.h"

// The panel as the tray icon's popup, the tray icons mirrored from sessions,
// the tray menus and the sessions' notifications, as their events reach the
// main thread.
namespace app::loop {

// "session-tray:<machine id>:<icon id>": the icon id an unsigned 64-bit
// decimal (a leading "+" allowed), split from the end.
struct SessionTrayId {
  std::string machine_id;
  std::uint64_t icon_id = 0;
  friend bool operator==(const SessionTrayId&, const SessionTrayId&) = default;
};
std::optional<SessionTrayId> parse_session_tray_id(std::string_view id);

// "session-tray-menu:<machine id>:<icon id>:<item id>": the item id a signed
// 32-bit decimal ("+" or "-" allowed).
struct SessionTrayMenuId {
  std::string machine_id;
  std::uint64_t icon_id = 0;
  std::int32_t item_id = 0;
  friend bool operator==(const SessionTrayMenuId&, const SessionTrayMenuId&) = default;
};
std::optional<SessionTrayMenuId> parse_session_tray_menu_id(std::string_view id);

// The panel's anchor for a click on the program's icon: the icon's rectangle
// when it has an area and holds the click (edges included), else the 1 by 1
// rectangle at the click. Coordinates round to the nearest integer and
// saturate at the signed 32-bit limits; not-a-number gives 0.
Anchor tray_anchor_rect(const app_event::TrayActivity& e);

// A session icon's rectangle in the session's coordinates: relative to the
// virtual screen's top-left corner and divided by the primary monitor's scale.
::marquen::norla::virtualdesktop::v1::Rectangle session_tray_rect(
    const app_event::TrayActivity& e, const std::vector<platform::window::Monitor>& monitors);

class TrayEvents {
 public:
  TrayEvents(PanelControl& panel, Sessions& sessions, NotificationService& notifications, CommandSender& commands)
      : panel_(panel), sessions_(sessions), notifications_(notifications), commands_(commands) {}

  void show_panel(platform::ActiveEventLoop& loop) { panel_.reveal(loop); }
  void hide_panel() { panel_.hide(); }
  void window_deactivated(const app_event::WindowDeactivated& e);
  void tray_activity(platform::ActiveEventLoop& loop, const app_event::TrayActivity& e);
  void menu_chosen(platform::ActiveEventLoop& loop, const app_event::MenuChosen& e);

  // Session-keyed: an event of an earlier run only releases what it carries.
  void source_opened(app_event::NotificationSourceOpened e);
  void posted(app_event::NotificationPosted e);
  void withdrawn(const app_event::NotificationWithdrawn& e);
  void source_closed(const app_event::NotificationSourceClosed& e);
  void native_notification(platform::ActiveEventLoop& loop, const app_event::NativeNotification& e);

 private:
  void session_icon_clicked(platform::ActiveEventLoop& loop, const SessionTrayId& id,
                            const app_event::TrayActivity& e);

  PanelControl& panel_;
  Sessions& sessions_;
  NotificationService& notifications_;
  CommandSender& commands_;
};

}  // namespace app::loop
