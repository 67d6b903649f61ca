#include "norla/proto/tray/tray_icon.h"

#include <algorithm>

namespace norla::proto::tray {

const vd::Icon* shown_picture(const pb::TrayIcon& icon) {
  if (icon.status == pb::TrayIconStatus::NeedsAttention && icon.attention_icon) {
    return &*icon.attention_icon;
  }
  return icon.icon ? &*icon.icon : nullptr;
}

std::string tooltip_text(const pb::TrayIcon& icon) {
  std::string text;
  if (icon.tooltip && !icon.tooltip->title.empty()) {
    text = icon.tooltip->title;
  } else if (!icon.title.empty()) {
    text = icon.title;
  } else {
    text = icon.item_id;
  }
  if (icon.tooltip && !icon.tooltip->description.empty()) {
    text += '\n';
    text += icon.tooltip->description;
  }
  return text;
}

MenuLabel parse_menu_label(std::string_view label) {
  MenuLabel out;
  out.text.reserve(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] != '_' || i + 1 == label.size()) {
      out.text += label[i];
    } else if (label[i + 1] == '_') {
      out.text += '_';
      ++i;
    } else if (!out.access_key) {
      out.access_key = out.text.size();
    }
  }
  return out;
}

namespace {

void collect_unread(pb::MenuItem& item, std::vector<pb::MenuItem*>& out) {
  for (auto& child : item.children) {
    if (!child.visible) continue;
    if (child.has_submenu && child.children.empty()) {
      out.push_back(&child);
    } else {
      collect_unread(child, out);
    }
  }
}

}  // namespace

std::vector<pb::MenuItem*> unread_submenus(pb::MenuItem& item) {
  std::vector<pb::MenuItem*> out;
  collect_unread(item, out);
  return out;
}

bool opens_menu(const pb::TrayIcon& icon, LocalButton button) {
  switch (button) {
    case LocalButton::Right:
      return icon.has_menu;
    case LocalButton::Left:
      return icon.item_is_menu && icon.has_menu;
    case LocalButton::Middle:
      return false;
  }
  return false;
}

pb::TrayClick click_of(LocalButton button) {
  switch (button) {
    case LocalButton::Left:
      return pb::TrayClick::Primary;
    case LocalButton::Middle:
      return pb::TrayClick::Secondary;
    case LocalButton::Right:
      return pb::TrayClick::ContextMenu;
  }
  return pb::TrayClick::Unspecified;
}

pb::GetTrayMenuRequest menu_request(std::uint64_t tray_icon_id, std::int32_t parent_id) {
  pb::GetTrayMenuRequest req;
  req.tray_icon_id = tray_icon_id;
  req.parent_id = parent_id;
  return req;
}

pb::ClickTrayIconRequest click_request(std::uint64_t tray_icon_id, LocalButton button,
                                       std::optional<LocalIconArea> area) {
  pb::ClickTrayIconRequest req;
  req.tray_icon_id = tray_icon_id;
  req.click = click_of(button);
  if (area) {
    auto& r = req.icon_area.emplace();
    r.x = area->x;
    r.y = area->y;
    r.width = std::max<std::uint32_t>(area->width, 1);
    r.height = std::max<std::uint32_t>(area->height, 1);
  }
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
