#pragma once

// Reading remote tray icons and menus, and building the three requests of the
// tray service: what the local tray shows for a remote icon and which call a
// local click becomes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"

namespace norla::proto::tray {

namespace pb = ::marquen::norla::virtualdesktop::tray::v1;
namespace vd = ::marquen::norla::virtualdesktop::v1;

inline constexpr std::string_view kChannelType = "marquen.norla.virtualdesktop.tray.v1";
inline constexpr std::string_view kServiceChannelType =
    "marquen.norla.virtualdesktop.tray.v1.TrayService";
inline constexpr std::string_view kGetTrayMenuPath =
    "/marquen.norla.virtualdesktop.tray.v1.TrayService/GetTrayMenu";
inline constexpr std::string_view kClickTrayIconPath =
    "/marquen.norla.virtualdesktop.tray.v1.TrayService/ClickTrayIcon";
inline constexpr std::string_view kSendTrayMenuEventPath =
    "/marquen.norla.virtualdesktop.tray.v1.TrayService/SendTrayMenuEvent";

inline constexpr std::string_view kClickTakenText = "the tray icon took the click";
inline constexpr std::string_view kNoTrayText = "the session offers no tray";

// The picture the local icon shows: the attention picture while the icon asks
// for attention and has one, else the normal picture (none when absent).
const vd::Icon* shown_picture(const pb::TrayIcon& icon);

// The first non-empty of the tooltip's title, the icon's title and its item
// id, then the tooltip's description on a second line when there is one.
std::string tooltip_text(const pb::TrayIcon& icon);

inline bool is_separator(const pb::MenuItem& item) {
  return item.type == pb::MenuItemType::Separator;
}
inline bool is_toggle(const pb::MenuItem& item) {
  const auto t = static_cast<std::int32_t>(item.toggle_type);
  return t == 2 || t == 3;
}
inline bool toggle_on(const pb::MenuItem& item) { return item.toggle_state == pb::ToggleState::On; }

// A menu label without its markers: "_" makes the next character the access
// key, "__" is one underscore. `access_key` is the byte offset in `text` of
// the first marked character; later markers are dropped, and a lone "_" at the
// end is kept as it stands.
struct MenuLabel {
  std::string text;
  std::optional<std::size_t> access_key;
  friend bool operator==(const MenuLabel&, const MenuLabel&) = default;
};
MenuLabel parse_menu_label(std::string_view label);

// The entries below `item` whose submenus must be read with a further
// GetTrayMenu: visible ones with a submenu and no children, depth first
// through the visible entries. The pointers stay valid while `item`'s
// children are not changed; after filling one in, look below it again.
std::vector<pb::MenuItem*> unread_submenus(pb::MenuItem& item);

enum class LocalButton { Left, Middle, Right };

// Whether a click with `button` opens the icon's menu instead of being sent:
// a right click on an icon with a menu, or a left click on an icon that is
// only a menu.
bool opens_menu(const pb::TrayIcon& icon, LocalButton button);

pb::TrayClick click_of(LocalButton button);

// The local icon's place on the screen, in logical pixels.
struct LocalIconArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

pb::GetTrayMenuRequest menu_request(std::uint64_t tray_icon_id, std::int32_t parent_id = 0);
// The area's width and height are made at least 1.
pb::ClickTrayIconRequest click_request(std::uint64_t tray_icon_id, LocalButton button,
                                       std::optional<LocalIconArea> area);
pb::SendTrayMenuEventRequest menu_event_request(std::uint64_t tray_icon_id,
                                                std::int32_t menu_item_id);

}  // namespace norla::proto::tray
