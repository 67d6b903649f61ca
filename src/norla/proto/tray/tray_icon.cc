/*
 * Picks a tray icon's picture, finds submenus still to be fetched and fills in menu requests. The
 * pointers returned point into the caller's icon or menu, so they last only as long as those parts
 * stay unchanged.
 */
#include "norla/proto/tray/tray_icon.h"

namespace norla::proto::tray {

const vd::Icon* shown_picture(const pb::TrayIcon& icon) {
  // An icon asking for attention without an attention picture falls through to its normal one.
  if (icon.status == pb::TrayIconStatus::NeedsAttention && icon.attention_icon) {
    return &*icon.attention_icon;
  }
  return icon.icon ? &*icon.icon : nullptr;
}

namespace {

void collect_unread(pb::MenuItem& item, std::vector<pb::MenuItem*>& out) {
  // Iterating by reference matters, since the addresses of the children are handed out.
  for (auto& child : item.children) {
    // Skipping a hidden entry drops its whole subtree.
    if (!child.visible) continue;
    if (child.has_submenu && child.children.empty()) {
      out.push_back(&child);
    } else {
      collect_unread(child, out);
    }
  }
}

}  // namespace

// The item passed in is never listed itself, even when it has no children yet.
std::vector<pb::MenuItem*> unread_submenus(pb::MenuItem& item) {
  std::vector<pb::MenuItem*> out;
  collect_unread(item, out);
  return out;
}

pb::GetTrayMenuRequest menu_request(std::uint64_t tray_icon_id, std::int32_t parent_id) {
  pb::GetTrayMenuRequest req;
  req.tray_icon_id = tray_icon_id;
  req.parent_id = parent_id;
  return req;
}

pb::SendTrayMenuEventRequest menu_event_request(std::uint64_t tray_icon_id,
                                                std::int32_t menu_item_id) {
  pb::SendTrayMenuEventRequest req;
  req.tray_icon_id = tray_icon_id;
  req.menu_item_id = menu_item_id;
  req.event_type = pb::MenuEventType::Clicked;
  return req;
}

}  // namespace norla::proto::tray
