/*
 * Drives a session tray mirror with remote updates and checks what reaches the local icons. The
 * fixture hands the mirror a callback that opens counting trays over fakes, one that collects
 * local events, and a running session "s1" whose requests are collected too. A test feeds updates
 * through apply, reads the fake behind the newest icon, and compares call counts to see that
 * repeated reports cost nothing. Events raised on a fake travel the other way and come out as
 * named session events. The plain TEST cases call the picture and tooltip functions directly,
 * without the fixture.
 */
#include "app/shell/session_trays.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "desktop/session/draw/testing/encode_images.h"
#include "platform/tray/fake_tray.h"

namespace app::shell {
namespace {

namespace vd = ::marquen::norla::virtualdesktop::v1;
namespace ds = desktop::session;
namespace up = desktop::session::tray_update;
namespace ev = session_tray_event;
using platform::tray::FakeTray;

// A solid picture, encoded as the remote side sends it.
vd::Image picture(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> colour, bool sized = true) {
  // Holds w × h copies of the colour, four bytes each in RGBA order, which is the layout the
  // encoder is told to expect.
  std::vector<std::uint8_t> rgba;
  for (std::uint32_t i = 0; i < w * h; ++i) rgba.insert(rgba.end(), colour.begin(), colour.end());
  auto png = desktop::session::testing::encode_png(w, h, desktop::session::testing::PngColour::Rgba, rgba);
  vd::Image image;
  image.mime_type = "image/png";
  image.data = base::Bytes::copy_from(png);
  // Leaving the size unset lets the picture choice tests tell sized images from unsized ones,
  // although the PNG itself has its dimensions either way.
  if (sized) image.size = vd::Size{w, h};
  return image;
}

vd::Icon icon_of(std::vector<vd::Image> images) {
  vd::Icon icon;
  icon.images = std::move(images);
  return icon;
}

// Two calls with the same arguments give equal reports, which the tests rely on when they send
// "the same report again". The green 12 × 12 picture is the base colour that later pixel checks
// look for.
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
  // The fake lives here and not in the tray handed out, so its contents can still be read after
  // the mirror has destroyed that tray.
  std::unique_ptr<FakeTray> fake;
  int icons = 0;
  int tooltips = 0;
  bool alive = true;
};

class CountingTray final : public platform::tray::TrayIcon {
 public:
  explicit CountingTray(Shown* shown) : shown_(shown) {}
  // Clearing the flag here is how a test sees that the mirror let go of an icon. It writes through
  // a raw pointer, so the Shown must outlive the tray.
  ~CountingTray() override { shown_->alive = false; }
  base::Result<void, std::string> set_icon(std::vector<platform::tray::Pixmap> s) override {
    // Counted before the fake answers, so a refused call counts as well.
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
  bool shown() const override { return true; }

 private:
  Shown* shown_;
};

// The pixel at (x, y) of a local picture, as RGBA.
std::array<std::uint8_t, 4> pixel(const platform::tray::Pixmap& p, int x, int y) {
  // Rows are stored top to bottom without padding: in a 12 pixel wide picture (3, 3) starts at
  // byte (3 * 12 + 3) * 4 = 156. The stored order is ARGB, so alpha is moved from the front to the
  // end.
  const std::uint8_t* argb = &p.argb[(static_cast<std::size_t>(y) * p.width + x) * 4];
  return {argb[1], argb[2], argb[3], argb[0]};
}

class SessionTraysTest : public ::testing::Test {
 protected:
  SessionTraysTest()
      : trays_(
            [this](std::string id, std::string, platform::tray::EventSink sink)
                -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
              // Refusing before a Shown is added keeps shown_ a list of only those icons that were
              // really opened.
              if (refuse_open_) return base::make_unexpected(std::string("no session bus: refused"));
              auto s = std::make_unique<Shown>();
              s->id = id;
              s->fake = std::make_unique<FakeTray>(std::move(sink));
              shown_.push_back(std::move(s));
              // The tray keeps the address of the Shown itself. Each one is held by its own
              // unique_ptr, so that address stays valid when shown_ grows.
              return std::unique_ptr<platform::tray::TrayIcon>(std::make_unique<CountingTray>(shown_.back().get()));
            },
            [this](SessionTrayEvent e) { local_events_.push_back(std::move(e)); }) {
    // Only "s1" is registered; the tests use "s2" as a session that is not running.
    trays_.add_session("s1", [this](ds::TrayRequest r) { requests_.push_back(std::move(r)); });
  }

  // Needs at least one opened icon. It means the newest one, so after a second icon is made the
  // first is reached through shown_[0].
  Shown& last() { return *shown_.back(); }

  // Declared before trays_ because members are destroyed in reverse order: trays_ goes first, and
  // the trays it destroys still write to these entries.
  std::vector<std::unique_ptr<Shown>> shown_;
  bool refuse_open_ = false;
  std::vector<SessionTrayEvent> local_events_;
  std::vector<ds::TrayRequest> requests_;
  SessionTrays trays_;
};

TEST_F(SessionTraysTest, IconsAreMadeChangedOnlyWhenNeededAndRemoved) {
  trays_.apply("s1", up::IconChanged{remote(5)});
  ASSERT_EQ(shown_.size(), 1u);
  // The local identifier is built from the session and the remote icon number, so equal numbers in
  // two sessions do not collide.
  EXPECT_EQ(last().id, "session-tray:s1:5");
  ASSERT_EQ(last().fake->icon.size(), 1u);
  EXPECT_EQ(last().fake->icon[0].width, 12);
  EXPECT_EQ(pixel(last().fake->icon[0], 3, 3), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));
  EXPECT_EQ(last().fake->tooltip, "音量");

  // The same report again costs nothing; a new title changes the tooltip only.
  trays_.apply("s1", up::IconChanged{remote(5)});
  trays_.apply("s1", up::IconChanged{remote(5, "音量 40%")});
  EXPECT_EQ(shown_.size(), 1u);
  // Three reports gave one picture call and two tooltip calls: the first report set both, the
  // second nothing, the third only the title.
  EXPECT_EQ(last().icons, 1);
  EXPECT_EQ(last().tooltips, 2);
  EXPECT_EQ(last().fake->tooltip, "音量 40%");

  trays_.apply("s1", up::IconChanged{remote(6)});
  trays_.apply("s2", up::IconChanged{remote(7)});  // no such session
  EXPECT_EQ(trays_.icon_count("s1"), 2u);
  trays_.apply("s1", up::IconRemoved{5});
  // Removing a number that was never reported changes nothing.
  trays_.apply("s1", up::IconRemoved{99});
  EXPECT_FALSE(shown_[0]->alive);
  EXPECT_TRUE(shown_[1]->alive);

  // A session that ends takes all its icons at once.
  trays_.apply("s1", up::IconChanged{remote(8)});
  // Icon 5 is already gone at this point; 6 and 8 are the ones this call has to destroy.
  trays_.remove_session("s1");
  for (const auto& s : shown_) EXPECT_FALSE(s->alive) << s->id;
}

TEST_F(SessionTraysTest, AnIconThatCannotBeMadeIsTriedAgainLater) {
  base::testing::LogCapture logs;
  refuse_open_ = true;
  trays_.apply("s1", up::IconChanged{remote(5)});
  EXPECT_EQ(logs.count("a tray icon of the session was not shown", "no session bus: refused"), 1u);
  // The failed icon is not kept, so the identical report below is treated as a new icon and not as
  // an unchanged one.
  EXPECT_EQ(trays_.icon_count("s1"), 0u);
  refuse_open_ = false;
  trays_.apply("s1", up::IconChanged{remote(5)});
  EXPECT_EQ(trays_.icon_count("s1"), 1u);
}

TEST_F(SessionTraysTest, AttentionBadgeOverlayAndPictureChoice) {
  // Needs attention without an attention picture: the normal one with the
  // indigo disc at the top right.
  auto t = remote(1);
  t.status = trayv1::TrayIconStatus::NeedsAttention;
  trays_.apply("s1", up::IconChanged{t});
  // Refers into the fake's current picture list, so it is read before the next apply can replace
  // that list.
  const auto& badged = last().fake->icon[0];
  EXPECT_EQ(pixel(badged, 12 - 3, 2), (std::array<std::uint8_t, 4>{79, 70, 229, 255}));
  // The lower left lies outside the disc and keeps the green of the normal picture.
  EXPECT_EQ(pixel(badged, 2, 9), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));

  // With an attention picture: that picture, no disc.
  t.attention_icon = icon_of({picture(12, 12, {250, 0, 0, 255})});
  trays_.apply("s1", up::IconChanged{t});
  EXPECT_EQ(pixel(last().fake->icon[0], 12 - 3, 2), (std::array<std::uint8_t, 4>{250, 0, 0, 255}));
  // One picture call for the badged picture and one for the attention picture.
  EXPECT_EQ(last().icons, 2);

  // An overlay fills the bottom-right quarter at half size.
  auto o = remote(2);
  o.overlay_icon = icon_of({picture(2, 2, {0, 0, 255, 255})});
  trays_.apply("s1", up::IconChanged{o});
  // The 2 × 2 overlay is scaled to 6 × 6 on the 12 × 12 icon, so it starts exactly at (6, 6) and
  // leaves (5, 5) green.
  EXPECT_EQ(pixel(last().fake->icon[0], 6, 6), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel(last().fake->icon[0], 5, 5), (std::array<std::uint8_t, 4>{10, 200, 10, 255}));

  // A picture that does not decode leaves the icon without one.
  auto broken = remote(2);
  broken.icon->images[0].data = base::Bytes::copy_from(std::string_view("nope"));
  // Icon 2 already had a picture; the broken report clears it and does not keep the old one.
  trays_.apply("s1", up::IconChanged{broken});
  EXPECT_TRUE(last().fake->icon.empty());
}

TEST(SessionTrayPictures, ChoiceOverlayAndBadgeRules) {
  // Without sizes the last with data wins; a sized one beats unsized ones;
  // among sizes the largest, the later on ties.
  auto unsized = icon_of({picture(1, 1, {1, 0, 0, 255}, false), picture(2, 2, {2, 0, 0, 255}, false), vd::Image{}});
  // The third image has no data and is passed over, so the second is the last usable one.
  EXPECT_EQ(choose_tray_image(&unsized), &unsized.images[1]);
  auto mixed = icon_of({picture(4, 4, {1, 0, 0, 255}), picture(8, 8, {2, 0, 0, 255}, false)});
  // The unsized picture is larger and comes later, yet the 4 × 4 one wins because it states its
  // size.
  EXPECT_EQ(choose_tray_image(&mixed), &mixed.images[0]);
  auto sized = icon_of({picture(4, 4, {1, 0, 0, 255}), picture(16, 16, {2, 0, 0, 255}), picture(16, 16, {3, 0, 0, 255}),
                        picture(8, 8, {4, 0, 0, 255})});
  // Images 1 and 2 are both 16 × 16, so the later one is taken; the 8 × 8 one after them is
  // smaller and does not matter.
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
  // Points at the four RGBA bytes of a pixel, so index 3 is alpha and index 2 is blue.
  const auto at = [&](int x, int y) { return &clear.rgba[(static_cast<std::size_t>(y) * 24 + x) * 4]; };
  EXPECT_EQ(at(19, 4)[3], 255);  // the centre (19.5, 4.5) for r = 4
  // 229 is the full blue of the disc colour (79, 70, 229). Mixing it with the transparent black
  // below would give a smaller value.
  EXPECT_EQ(at(19, 4)[2], 229);
  EXPECT_EQ(at(0, 23)[3], 0);
  int partial = 0;
  for (int y = 0; y < 24; ++y) {
    // Each comparison adds 0 or 1, which counts the pixels that are neither clear nor opaque.
    for (int x = 0; x < 24; ++x) partial += at(x, y)[3] > 0 && at(x, y)[3] < 255;
  }
  EXPECT_GT(partial, 0);
}

TEST(SessionTrayPictures, AtMost1024PixelsASide) {
  EXPECT_TRUE(decode_tray_picture(picture(1024, 2, {1, 2, 3, 255})));
  // The limit holds for each side by itself: 4096 × 1 is refused for its width, however few pixels
  // it has in all.
  for (auto [w, h] : {std::pair{1025u, 2u}, {2u, 1025u}, {4096u, 1u}}) {
    EXPECT_FALSE(decode_tray_picture(picture(w, h, {1, 2, 3, 255}))) << w << "x" << h;
  }
}

TEST(SessionTrayTooltip, Texts) {
  const std::optional<std::string> none;
  auto t = remote(1, "");
  t.item_id.clear();
  // The steps below fill in one source after another, from weakest to strongest: a fixed text, the
  // item identifier, the title, then the tooltip title. A session label goes in front of whichever
  // won.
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
  // The character takes three bytes in UTF-8, so 120 whole characters are 360 bytes out of 600. A
  // cut by bytes could split one.
  EXPECT_EQ(cut.size(), 120u * 3);
}

TEST_F(SessionTraysTest, LabelsRebuildTooltips) {
  trays_.apply("s1", up::IconChanged{remote(5)});
  trays_.set_labels({{"s1", "north"}});
  EXPECT_EQ(last().fake->tooltip, "[north] 音量");
  trays_.set_labels({{"s1", "north"}});
  // One call made the tooltip and one added the label; setting equal labels again adds none.
  EXPECT_EQ(last().tooltips, 2);
  // The map replaces all earlier labels, so an empty one takes the prefix away again.
  trays_.set_labels({});
  EXPECT_EQ(last().fake->tooltip, "音量");
}

trayv1::MenuItem item(std::int32_t id, std::string label) {
  trayv1::MenuItem m;
  m.menu_item_id = id;
  m.label = std::move(label);
  m.enabled = true;
  m.visible = true;
  return m;
}

// The remote menu arrives as one item whose children are the visible entries; the root itself does
// not appear in the local menu.
trayv1::MenuItem root(std::vector<trayv1::MenuItem> children) {
  trayv1::MenuItem m = item(0, "");
  m.has_submenu = true;
  m.children = std::move(children);
  return m;
}

TEST_F(SessionTraysTest, MenusAnswerOnlyThePendingRequestAndChoicesComeBackByIdentifier) {
  base::testing::LogCapture logs;
  auto a = remote(1);
  a.has_menu = true;
  auto b = remote(2);
  b.has_menu = true;
  trays_.apply("s1", up::IconChanged{a});
  trays_.apply("s1", up::IconChanged{b});
  trays_.set_labels({{"s1", "north_1"}});
  // Only one menu request can be pending across the icons, so the next line makes a later answer
  // for icon 1 stale.
  trays_.set_pending_menu("s1", 1);
  trays_.set_pending_menu("s1", 2);  // replaces the first

  // Covers a negative identifier, an invisible item, a separator, a submenu and a toggle, each of
  // which is translated differently.
  std::vector<trayv1::MenuItem> layout{item(-3, "_Mute"), item(4, "hidden"), item(0, ""), item(7, "Output"),
                                       item(9, "Enabled")};
  layout[1].visible = false;
  layout[2].type = trayv1::MenuItemType::Separator;
  layout[3].has_submenu = true;
  layout[3].children = {item(8, "Speakers")};
  layout[4].toggle_type = static_cast<trayv1::ToggleType>(3);
  layout[4].toggle_state = trayv1::ToggleState::On;

  // Icon 1 is no longer waiting, so its answer is dropped and its menu stays empty.
  trays_.apply("s1", up::MenuRead{1, root(layout)});
  EXPECT_TRUE(shown_[0]->fake->menu.empty());
  trays_.apply("s1", up::MenuRead{2, root(layout)});
  EXPECT_EQ(trays_.pending_menu(), std::nullopt);
  const auto& menu = shown_[1]->fake->menu;
  // Four of the five items are visible, and the session label with its separator comes in front: 4
  // + 2 = 6.
  ASSERT_EQ(menu.size(), 6u);
  // An underscore marks an access key in such menus, so the label's own is doubled to show as one.
  // The remote "_Mute" passes unchanged and keeps its mark.
  EXPECT_EQ(menu[0].label, "north__1");  // the label, as plain text
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_TRUE(menu[1].separator);
  EXPECT_EQ(menu[2].label, "_Mute");
  EXPECT_TRUE(menu[3].separator);
  EXPECT_EQ(menu[4].label, "Output");
  ASSERT_EQ(menu[4].children.size(), 1u);
  EXPECT_TRUE(menu[5].checkable);
  EXPECT_TRUE(menu[5].checked);

  // The desktop names local items by number: they come back as the remote
  // item's identifier; the label and separators name nothing.
  for (std::int32_t id : {menu[2].id, menu[4].children[0].id, menu[0].id, menu[1].id}) {
    shown_[1]->fake->raise(platform::tray::MenuClicked{id});
  }
  shown_[1]->fake->raise(platform::tray::Activated{10, 20, platform::tray::Button::context});
  // The whole list is compared, so it also proves that the clicks on the label and the separator
  // raised nothing. The last part of a choice is the remote number, such as -3, not the local one.
  EXPECT_EQ(local_events_, (std::vector<SessionTrayEvent>{ev::Chosen{"session-tray-menu:s1:2:-3"},
                                                          ev::Chosen{"session-tray-menu:s1:2:8"},
                                                          ev::Clicked{"session-tray:s1:2",
                                                                      platform::tray::Button::context, 10, 20}}));

  // A failed read clears the pending request; a refused request is logged.
  trays_.set_pending_menu("s1", 1);
  trays_.apply("s1", up::MenuRead{1, base::make_unexpected(virtualdesktop::rpc::RpcError::make(
                                         virtualdesktop::rpc::RpcCode::NotFound, "", "the menu is gone"))});
  EXPECT_EQ(trays_.pending_menu(), std::nullopt);
  EXPECT_EQ(logs.count("the tray icon's menu was not read", "NotFound: the menu is gone"), 1u);
  trays_.apply("s1", up::RequestFailed{1, virtualdesktop::rpc::RpcError::make(
                                              virtualdesktop::rpc::RpcCode::Internal, "", "refused")});
  // Has to stop the test on failure, because the next check indexes the first entry.
  ASSERT_EQ(logs.with_message("the tray icon's application did not take it").size(), 1u);
  EXPECT_NE(logs.with_message("the tray icon's application did not take it")[0].find("tray_icon_id=1"),
            std::string::npos);
}

TEST_F(SessionTraysTest, RequestsGoToTheRunningSessionOnly) {
  trays_.apply("s1", up::IconChanged{remote(5)});
  EXPECT_NE(trays_.icon("s1", 5), nullptr);
  EXPECT_EQ(trays_.icon("s1", 6), nullptr);
  EXPECT_TRUE(trays_.send("s1", ds::tray_request::Choose{5, -3}));
  // Returns false when the session is not running, and the request reaches no callback, as the
  // list below shows.
  EXPECT_FALSE(trays_.send("s2", ds::tray_request::ReadMenu{5}));
  EXPECT_EQ(requests_, (std::vector<ds::TrayRequest>{ds::tray_request::Choose{5, -3}}));

  // A new run of the same session starts empty: the old run's icons and
  // its pending menu go.
  trays_.set_pending_menu("s1", 5);
  std::vector<ds::TrayRequest> second_run;
  trays_.add_session("s1", [&](ds::TrayRequest r) { second_run.push_back(std::move(r)); });
  EXPECT_FALSE(shown_[0]->alive);
  EXPECT_EQ(trays_.pending_menu(), std::nullopt);
  EXPECT_TRUE(trays_.send("s1", ds::tray_request::ReadMenu{5}));
  EXPECT_EQ(second_run.size(), 1u);
  // The first run's callback was replaced: it still has only the Choose request from before.
  EXPECT_EQ(requests_.size(), 1u);
}

// A change the tray refused is not taken as shown: the next report of the
// same icon tries it again.
TEST_F(SessionTraysTest, ARefusedPictureOrTooltipIsTriedAgain) {
  base::testing::LogCapture logs;
  trays_.apply("s1", up::IconChanged{remote(5)});
  last().fake->refuse = true;
  auto attention = remote(5, "音量 静音");
  attention.status = trayv1::TrayIconStatus::NeedsAttention;
  // Both the picture and the tooltip differ from what is shown, so both are offered and both
  // refused.
  trays_.apply("s1", up::IconChanged{attention});
  EXPECT_EQ(logs.count("a tray icon's image was not shown", "tray icon not updated: refused"), 1u);
  EXPECT_EQ(last().fake->tooltip, "音量");

  last().fake->refuse = false;
  trays_.apply("s1", up::IconChanged{attention});
  EXPECT_EQ(pixel(last().fake->icon[0], 12 - 3, 2), (std::array<std::uint8_t, 4>{79, 70, 229, 255}));
  EXPECT_EQ(last().fake->tooltip, "音量 静音");
  // Refused attempts were counted too, so the totals are taken here and compared with themselves
  // after one more report.
  const int icons = last().icons, tooltips = last().tooltips;
  trays_.apply("s1", up::IconChanged{attention});  // now shown: nothing more to do
  EXPECT_EQ(last().icons, icons);
  EXPECT_EQ(last().tooltips, tooltips);
}

}  // namespace
}  // namespace app::shell
