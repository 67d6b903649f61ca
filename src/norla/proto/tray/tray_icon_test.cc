/*
 * Checks the tray requests' bytes, the choice of picture, the menu item predicates and the search
 * for unread submenus. Pictures are compared by address, which shows that shown_picture points
 * into the icon and makes no copy.
 */
#include "norla/proto/tray/tray_icon.h"

#include <gtest/gtest.h>

namespace norla::proto::tray {
namespace {

std::string to_hex(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

TEST(TrayRequests, EncodeAsSent) {
  // The default parent id 0 is not written, so the request holds the icon id alone.
  EXPECT_EQ(to_hex(menu_request(5).encode()), "0805");
  // A negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes. The final 18 01 is
  // the click event.
  EXPECT_EQ(to_hex(menu_event_request(5, -1).encode()), "080510ffffffffffffffffff011801");
}

TEST(TrayIconShown, AttentionPictureOnlyWhenAskedAndPresent) {
  pb::TrayIcon icon;
  EXPECT_EQ(shown_picture(icon), nullptr);
  icon.icon.emplace();
  icon.status = pb::TrayIconStatus::NeedsAttention;
  EXPECT_EQ(shown_picture(icon), &*icon.icon);
  icon.attention_icon.emplace();
  EXPECT_EQ(shown_picture(icon), &*icon.attention_icon);
  // Any status other than NeedsAttention shows the normal picture, even with an attention picture
  // present.
  icon.status = static_cast<pb::TrayIconStatus>(2);
  EXPECT_EQ(shown_picture(icon), &*icon.icon);
  // The attention picture does not depend on a normal one being there.
  icon.icon.reset();
  icon.status = pb::TrayIconStatus::NeedsAttention;
  EXPECT_EQ(shown_picture(icon), &*icon.attention_icon);
}

TEST(TrayMenuItems, SeparatorsAndToggles) {
  pb::MenuItem item;
  item.type = pb::MenuItemType::Separator;
  item.label = "ignored";
  EXPECT_TRUE(is_separator(item));
  // The values on both sides of 2 and 3 must be rejected, including 4.
  for (int t : {0, 1, 2, 3, 4}) {
    item.toggle_type = static_cast<pb::ToggleType>(t);
    EXPECT_EQ(is_toggle(item), t == 2 || t == 3) << t;
  }
  item.toggle_state = pb::ToggleState::On;
  EXPECT_TRUE(toggle_on(item));
  item.toggle_state = static_cast<pb::ToggleState>(1);
  EXPECT_FALSE(toggle_on(item));
}

pb::MenuItem menu_entry(std::int32_t id, bool visible, bool has_submenu) {
  pb::MenuItem m;
  m.menu_item_id = id;
  m.visible = visible;
  m.has_submenu = has_submenu;
  return m;
}

TEST(TrayMenuItems, UnreadSubmenusDepthFirstThroughVisibleEntries) {
  pb::MenuItem root;
  root.children.push_back(menu_entry(1, true, true));   // to read
  root.children.push_back(menu_entry(2, false, true));  // hidden: never read
  auto with_children = menu_entry(3, true, true);       // already has its entries
  with_children.children.push_back(menu_entry(4, true, true));
  with_children.children.push_back(menu_entry(5, true, false));
  // push_back stores a copy, so the children of entry 3 have to be added before this.
  root.children.push_back(with_children);
  root.children.push_back(menu_entry(6, true, true));

  std::vector<std::int32_t> ids;
  // Entry 1 is listed, 2 is hidden, 3 is only passed through to reach 4, 5 has no submenu, and 6
  // follows. That gives 1, 4, 6.
  for (auto* m : unread_submenus(root)) ids.push_back(m->menu_item_id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1, 4, 6}));
}

}  // namespace
}  // namespace norla::proto::tray
