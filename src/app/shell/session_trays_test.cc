#include "app/shell/session_trays.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "platform/tray/fake_tray.h"

namespace app::shell {
namespace {

namespace vd = ::marquen::norla::virtualdesktop::v1;
namespace up = session_tray_update;
using norla::proto::tray::LocalButton;
using platform::tray::FakeTray;

// A solid picture, encoded as the remote side sends it.
vd::Image picture(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour, bool sized = true) {
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), colour.begin(), colour.end());
  auto png = desktop::session::testing::encode_png(w, h, desktop::session::testing::PngColour::Rgba, rgba);
  vd::Image image;
  image.mime_type = "image/png";
  image.data = base::Bytes::copy_from(png);
  if (sized) image.size = vd::Size{w, h};
  return image;
}

vd::Icon icon_of(std::vector<vd::Image> images) {
  vd::Icon icon;
  icon.images = std::move(images);
  return icon;
}

trayv1::TrayIcon remote(std::uint64_t id, std::string title = "音量") {
  trayv1::TrayIcon t;
  t.tray_icon_id = id;
  t.item_id = "volume";
  t.title = std::move(title);
  t.icon = icon_of({picture(12, 12, {10, 200, 10, 255})});
  return t;
}

// A local icon as the fake shows it, with counts of what reached it and
// whether it still exists.
struct Shown {
  std::string id;
  std::unique_ptr<FakeTray> fake;
  int icons = 0;
  int tooltips = 0;
  bool alive = true;
};

class CountingTray final : public platform::tray::TrayIcon {
 public:
  explicit CountingTray(Shown* shown) : shown_(shown) {}
  ~CountingTray() override { shown_->alive = false; }
  base::Result<void, std::string> set_icon(std::vector<platform::tray::Pixmap> s) override {
    ++shown_->icons;
    return shown_->fake->set_icon(std::move(s));
  }
  base::Result<void, std::string> set_tooltip(std::string t) override {
    ++shown_->tooltips;
    return shown_->fake->set_tooltip(std::move(t));
  }
  base::Result<void, std::string> set_menu(std::vector<platform::tray::MenuItem> m) override {
    return shown_->fake->set_menu(std::move(m));
  }

 private:
  Shown* shown_;
};

// The pixel at (x, y) of a local picture, as RGBA.
std::array<std::uint8_t, 4> pixel(const platform::tray::Pixmap& p, int x, int y) {
  const std::uint8_t* argb = &p.argb[(static_cast<std::size_t>(y) * p.width + x) * 4];
  return {argb[1], argb[2], argb[3], argb[0]};
}

class SessionTraysTest : public ::testing::Test {
 protected:
  SessionTraysTest()
      : trays_(
            [this](std::string id, std::string, platform::tray::EventSink sink)
                -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
              if (refuse_open_) return base::make_unexpected(std::string("no session bus: refused"));
              auto s = std::make_unique<Shown>();
              s->id = id;
              s->fake = std::make_unique<FakeTray>(std::move(sink));
              shown_.push_back(std::move(s));
              return std::unique_ptr<platform::tray::TrayIcon>(std::make_unique<CountingTray>(shown_.back().get()));
            },
            [this](LocalTrayEvent e) { local_events_.push_back(std::move(e)); }) {
    trays_.add_session("s1", [this](SessionTrayRequest r) { requests_.push_back(std::move(r)); });
  }

  Shown& last() { return *shown_.back(); }

  std::vector<std::unique_ptr<Shown>> shown_;
  bool refuse_open_ = false;
  std::vector<LocalTrayEvent> local_events_;
  std::vector<SessionTrayRequest> requests_;
  SessionTrays trays_;
};

TEST_F(SessionTraysTest, IconsAreMadeChangedOnlyWhenNeededAndRemoved) {
  trays_.apply("s1", up::Icon{remote(5)});
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(last().id, "session-tray:s1:5");
  ASSERT_EQ(last().fake->icon.size(), 1u);
  EXPECT_EQ(last().fake->icon[0].width, 12);
  EXPECT_EQ(pixel(last().fake->icon[0], 3, 3), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));
  EXPECT_EQ(last().fake->tooltip, "音量");

  // The same report again costs nothing; a new title changes the tooltip only.
  trays_.apply("s1", up::Icon{remote(5)});
  trays_.apply("s1", up::Icon{remote(5, "音量 40%")});
  EXPECT_EQ(shown_.size(), 1u);
  EXPECT_EQ(last().icons, 1);
  EXPECT_EQ(last().tooltips, 2);
  EXPECT_EQ(last().fake->tooltip, "音量 40%");

  trays_.apply("s1", up::Icon{remote(6)});
  trays_.apply("s2", up::Icon{remote(7)});  // no such session
  EXPECT_EQ(trays_.icon_count("s1"), 2u);
  trays_.apply("s1", up::Removed{5});
  trays_.apply("s1", up::Removed{99});
  EXPECT_FALSE(shown_[0]->alive);
  EXPECT_TRUE(shown_[1]->alive);

  // A session that ends takes all its icons at once.
  trays_.apply("s1", up::Icon{remote(8)});
  trays_.remove_session("s1");
  for (const auto& s : shown_) EXPECT_FALSE(s->alive) << s->id;
}

TEST_F(SessionTraysTest, AnIconThatCannotBeMadeIsTriedAgainLater) {
  base::testing::LogCapture logs;
  refuse_open_ = true;
  trays_.apply("s1", up::Icon{remote(5)});
  EXPECT_EQ(logs.count("a tray icon of the session was not shown", "no session bus: refused"), 1u);
  EXPECT_EQ(trays_.icon_count("s1"), 0u);
  refuse_open_ = false;
  trays_.apply("s1", up::Icon{remote(5)});
  EXPECT_EQ(trays_.icon_count("s1"), 1u);
}

TEST_F(SessionTraysTest, AttentionBadgeOverlayAndPictureChoice) {
  // Needs attention without an attention picture: the normal one with the
  // indigo disc at the top right.
  auto t = remote(1);
  t.status = trayv1::TrayIconStatus::NeedsAttention;
  trays_.apply("s1", up::Icon{t});
  const auto& badged = last().fake->icon[0];
  EXPECT_EQ(pixel(badged, 12 - 3, 2), (std::array<std::uint8_t, 4>{79, 70, 229, 255}));
  EXPECT_EQ(pixel(badged, 2, 9), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));

  // With an attention picture: that picture, no disc.
  t.attention_icon = icon_of({picture(12, 12, {250, 0, 0, 255})});
  trays_.apply("s1", up::Icon{t});
  EXPECT_EQ(pixel(last().fake->icon[0], 12 - 3, 2), (std::array<std::uint8_t, 4>{250, 0, 0, 255}));
  EXPECT_EQ(last().icons, 2);

  // An overlay fills the bottom-right quarter at half size.
  auto o = remote(2);
  o.overlay_icon = icon_of({picture(2, 2, {0, 0, 255, 255})});
  trays_.apply("s1", up::Icon{o});
  EXPECT_EQ(pixel(last().fake->icon[0], 6, 6), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(last().fake->icon[0], 5, 5), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));

  // A picture that does not decode leaves the icon without one.
  auto broken = remote(2);
  broken.icon->images[0].data = base::Bytes::copy_from(std::string_view("nope"));
  trays_.apply("s1", up::Icon{broken});
  EXPECT_TRUE(last().fake->icon.empty());
}

TEST(SessionTrayPictures, ChoiceOverlayAndBadgeRules) {
  // Without sizes the last with data wins; a sized one beats unsized ones;
  // among sizes the largest, the later on ties.
  auto unsized = icon_of({picture(1, 1, {1, 0, 0, 255}, false), picture(2, 2, {2, 0, 0, 255}, false), vd::Image{}});
  EXPECT_EQ(choose_tray_image(&unsized), &unsized.images[1]);
  auto mixed = icon_of({picture(4, 4, {1, 0, 0, 255}), picture(8, 8, {2, 0, 0, 255}, false)});
  EXPECT_EQ(choose_tray_image(&mixed), &mixed.images[0]);
  auto sized = icon_of({picture(4, 4, {1, 0, 0, 255}), picture(16, 16, {2, 0, 0, 255}), picture(16, 16, {3, 0, 0, 255}),
                        picture(8, 8, {4, 0, 0, 255})});
  EXPECT_EQ(choose_tray_image(&sized), &sized.images[2]);
  EXPECT_EQ(choose_tray_image(nullptr), nullptr);

  // A 1 × 1 picture gets no overlay; an empty one no badge.
  RgbaImage one{1, 1, {9, 9, 9, 255}};
  draw_tray_overlay(one, RgbaImage{1, 1, {0, 0, 255, 255}});
  EXPECT_EQ(one.rgba, (std::vector<std::uint8_t>{9, 9, 9, 255}));
  RgbaImage empty;
  draw_tray_badge(empty);
  EXPECT_TRUE(empty.rgba.empty());

  // Over a transparent picture the disc keeps its colour and its edge is
  // partly transparent.
  RgbaImage clear{24, 24, std::vector<std::uint8_t>(24 * 24 * 4, 0)};
  draw_tray_badge(clear);
  const auto at = [&](int x, int y) { return &clear.rgba[(static_cast<std::size_t>(y) * 24 + x) * 4]; };
  EXPECT_EQ(at(19, 4)[3], 255);  // the centre (19.5, 4.5) for r = 4
  EXPECT_EQ(at(19, 4)[2], 229);
  EXPECT_EQ(at(0, 23)[3], 0);
  int partial = 0;
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 24; ++x) partial += at(x, y)[3] > 0 && at(x, y)[3] < 255;
  }
  EXPECT_GT(partial, 0);
}

TEST(SessionTrayTooltip, Texts) {
  const std::optional<std::string> none;
  auto t = remote(1, "");
  t.item_id.clear();
  EXPECT_EQ(session_tray_tooltip(t, none), "托盘图标");
  t.item_id = "nm-applet";
  EXPECT_EQ(session_tray_tooltip(t, none), "nm-applet");
  t.title = "网络";
  EXPECT_EQ(session_tray_tooltip(t, none), "网络");
  t.tooltip.emplace();
  EXPECT_EQ(session_tray_tooltip(t, none), "网络");  // an empty tooltip title does not count
  t.tooltip->title = "已连接";
  EXPECT_EQ(session_tray_tooltip(t, std::string("north")), "[north] 已连接");
  // Cut at 120 characters, not bytes.
  t.tooltip->title.clear();
  for (int i = 0; i < 200; ++i) t.tooltip->title += "网";
  const std::string cut = session_tray_tooltip(t, none);
  EXPECT_EQ(cut.size(), 120u * 3);
}

TEST_F(SessionTraysTest, LabelsRebuildTooltips) {
  trays_.apply("s1", up::Icon{remote(5)});
  trays_.set_labels({{"s1", "north"}});
  EXPECT_EQ(last().fake->tooltip, "[north] 音量");
  trays_.set_labels({{"s1", "north"}});
  EXPECT_EQ(last().tooltips, 2);
  trays_.set_labels({});
  EXPECT_EQ(last().fake->tooltip, "音量");
}

TEST_F(SessionTraysTest, ClicksBecomeRequests) {
  auto plain = remote(1);
  auto with_menu = remote(2);
  with_menu.has_menu = true;
  auto only_menu = remote(3);
  only_menu.has_menu = true;
  only_menu.item_is_menu = true;
  auto menu_without_menu = remote(4);
  menu_without_menu.item_is_menu = true;
  for (const auto& t : {plain, with_menu, only_menu, menu_without_menu}) trays_.apply("s1", up::Icon{t});

  struct Case {
    std::uint64_t icon;
    LocalButton button;
    std::optional<trayv1::TrayClick> click;  // none: the menu is asked for
  };
  const Case cases[] = {
      {1, LocalButton::Left, trayv1::TrayClick::Primary},
      {1, LocalButton::Right, trayv1::TrayClick::ContextMenu},  // no menu: a right click is sent
      {1, LocalButton::Middle, trayv1::TrayClick::Secondary},
      {2, LocalButton::Left, trayv1::TrayClick::Primary},
      {2, LocalButton::Right, std::nullopt},
      {3, LocalButton::Left, std::nullopt},
      {4, LocalButton::Left, trayv1::TrayClick::Primary},
  };
  const MonitorLayout monitors{-1920, 0, 1.5};
  for (const Case& c : cases) {
    requests_.clear();
    EXPECT_TRUE(trays_.click("session-tray:s1:" + std::to_string(c.icon), c.button, {-1620, 30, 48, 48}, monitors));
    ASSERT_EQ(requests_.size(), 1u) << c.icon;
    if (c.click) {
      const auto& r = std::get<trayv1::ClickTrayIconRequest>(requests_[0]);
      EXPECT_EQ(r.tray_icon_id, c.icon);
      EXPECT_EQ(r.click, *c.click) << c.icon;
      ASSERT_TRUE(r.icon_area);
      EXPECT_EQ(r.icon_area->x, 200);
      EXPECT_EQ(r.icon_area->y, 20);
      EXPECT_EQ(r.icon_area->width, 32u);
      EXPECT_EQ(r.icon_area->height, 32u);
    } else {
      EXPECT_EQ(std::get<trayv1::GetTrayMenuRequest>(requests_[0]).tray_icon_id, c.icon);
      EXPECT_EQ(trays_.pending_menu(), (std::pair<std::string, std::uint64_t>{"s1", c.icon}));
    }
  }
  requests_.clear();
  EXPECT_TRUE(trays_.click("session-tray:s1:+9", LocalButton::Left, {}, monitors));  // unknown icon
  EXPECT_TRUE(trays_.click("session-tray:s9:1", LocalButton::Left, {}, monitors));   // unknown session
  for (const char* other :
       {"session-tray", "session-tray:s1", "session-tray:s1:x", "session-tray-menu:s1:1:2", "marquen-norla-desktop"}) {
    EXPECT_FALSE(trays_.click(other, LocalButton::Left, {}, monitors)) << other;
  }
  EXPECT_TRUE(requests_.empty());

  // The desktop's events of a local icon arrive tagged with its identifier.
  shown_[1]->fake->raise(platform::tray::Activated{10, 10, platform::tray::Button::context});
  ASSERT_EQ(local_events_.size(), 1u);
  EXPECT_EQ(local_events_[0].icon, "session-tray:s1:2");
  trays_.on_local_event(local_events_[0], MonitorLayout{});
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<trayv1::GetTrayMenuRequest>(requests_[0]));
}

trayv1::MenuItem item(std::int32_t id, std::string label) {
  trayv1::MenuItem m;
  m.menu_item_id = id;
  m.label = std::move(label);
  m.enabled = true;
  m.visible = true;
  return m;
}

TEST_F(SessionTraysTest, MenusAnswerOnlyThePendingRequestAndChoicesGoBack) {
  base::testing::LogCapture logs;
  auto a = remote(1);
  a.has_menu = true;
  auto b = remote(2);
  b.has_menu = true;
  trays_.apply("s1", up::Icon{a});
  trays_.apply("s1", up::Icon{b});
  trays_.set_labels({{"s1", "north_1"}});
  trays_.click("session-tray:s1:1", LocalButton::Right, {}, {});
  trays_.click("session-tray:s1:2", LocalButton::Right, {}, {});

  std::vector<trayv1::MenuItem> layout{item(-3, "_Mute"), item(4, "hidden"), item(0, ""), item(7, "Output"),
                                       item(9, "Enabled")};
  layout[1].visible = false;
  layout[2].type = trayv1::MenuItemType::Separator;
  layout[3].has_submenu = true;
  layout[3].children = {item(8, "Speakers")};
  layout[4].toggle_type = static_cast<trayv1::ToggleType>(3);
  layout[4].toggle_state = trayv1::ToggleState::On;

  trays_.apply("s1", up::Menu{1, layout});  // the first request was replaced
  EXPECT_TRUE(shown_[0]->fake->menu.empty());
  trays_.apply("s1", up::Menu{2, layout});
  EXPECT_EQ(trays_.pending_menu(), std::nullopt);
  const auto& menu = shown_[1]->fake->menu;
  ASSERT_EQ(menu.size(), 6u);
  EXPECT_EQ(menu[0].label, "north__1");  // the label, as plain text
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].label, "_Mute");
  EXPECT_TRUE(menu[3].separator);
  EXPECT_EQ(menu[4].label, "Output");
  ASSERT_EQ(menu[4].children.size(), 1u);
  EXPECT_TRUE(menu[5].checkable);
  EXPECT_TRUE(menu[5].checked);

  // Choosing "_Mute" and the nested "Speakers" sends their remote ids.
  for (const auto* chosen : {&menu[2], &menu[4].children[0]}) {
    shown_[1]->fake->raise(platform::tray::MenuClicked{chosen->id});
    trays_.on_local_event(local_events_.back(), {});
  }
  ASSERT_EQ(requests_.size(), 4u);
  const auto& mute = std::get<trayv1::SendTrayMenuEventRequest>(requests_[2]);
  EXPECT_EQ(mute.tray_icon_id, 2u);
  EXPECT_EQ(mute.menu_item_id, -3);
  EXPECT_EQ(std::get<trayv1::SendTrayMenuEventRequest>(requests_[3]).menu_item_id, 8);
  EXPECT_TRUE(trays_.choose_menu_item("session-tray-menu:s1:2:-3"));
  EXPECT_TRUE(trays_.choose_menu_item("session-tray-menu:gone:2:1"));  // unknown session: ignored
  EXPECT_FALSE(trays_.choose_menu_item("session-tray-menu:s1:2"));
  EXPECT_FALSE(trays_.choose_menu_item("notification-action:1:2:3:4"));
  EXPECT_EQ(requests_.size(), 5u);

  // A failed read clears the pending request; a refused request is logged.
  trays_.click("session-tray:s1:1", LocalButton::Right, {}, {});
  trays_.apply("s1", up::Menu{1, base::make_unexpected(std::string("the menu is gone"))});
  EXPECT_EQ(trays_.pending_menu(), std::nullopt);
  EXPECT_EQ(logs.count("the tray icon's menu was not read", "the menu is gone"), 1u);
  trays_.apply("s1", up::RequestFailed{1, "refused"});
  ASSERT_EQ(logs.with_message("the tray icon's application did not take it").size(), 1u);
  EXPECT_NE(logs.with_message("the tray icon's application did not take it")[0].find("tray_icon_id=1"),
            std::string::npos);
}

}  // namespace
}  // namespace app::shell
