#pragma once

// Reading remote tray icons and menus, and building the tray service's menu
// requests: which picture a remote icon shows and which submenus are unread.

#include <cstdint>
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

inline bool is_separator(const pb::MenuItem& item) {
  return item.type == pb::MenuItemType::Separator;
}
inline bool is_toggle(const pb::MenuItem& item) {
  const auto t = static_cast<std::int32_t>(item.toggle_type);
  return t == 2 || t == 3;
}
inline bool toggle_on(const pb::MenuItem& item) { return item.toggle_state == pb::ToggleState::On; }

// The entries below `item` whose submenus must be read with a further
// GetTrayMenu: visible ones with a submenu and no children, depth first
// through the visible entries. The pointers stay valid while `item`'s
// children are not changed; after filling one in, look below it again.
std::vector<pb::MenuItem*> unread_submenus(pb::MenuItem& item);

pb::GetTrayMenuRequest menu_request(std::uint64_t tray_icon_id, std::int32_t parent_id = 0);
pb::SendTrayMenuEventRequest menu_event_request(std::uint64_t tray_icon_id,
                                                std::int32_t menu_item_id);

}  // namespace norla::proto::tray
