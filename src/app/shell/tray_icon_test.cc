/*
 * Checks the application's own tray icon over a fake tray. The fixture's opener keeps the fake and
 * hands the icon a counting wrapper around it, so a test can read what is shown and also how often
 * the tray was called. Snapshots built by a helper are passed to refresh, and the counts show
 * whether a change was sent, skipped or tried again. Event mapping, tooltip text and badge rules
 * are checked on the pure functions.
 */
#include "app/shell/tray_icon.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "platform/tray/fake_tray.h"

namespace app::shell {
namespace {

namespace cs = controller::account_state;
using platform::tray::FakeTray;

// Counts what reaches the fake, so a test sees that an unchanged refresh
// costs no call.
class CountingTray final : public platform::tray::TrayIcon {
 public:
  explicit CountingTray(FakeTray* fake) : fake_(fake) {}
  base::Result<void, std::string> set_icon(std::vector<platform::tray::Pixmap> s) override {
    // Counted before the fake decides, so refused calls are included.
    ++icons;
    return fake_->set_icon(std::move(s));
  }
  base::Result<void, std::string> set_tooltip(std::string t) override {
    ++tooltips;
    return fake_->set_tooltip(std::move(t));
  }
  base::Result<void, std::string> set_menu(std::vector<platform::tray::MenuItem> m) override {
    return fake_->set_menu(std::move(m));
  }
  bool shown() const override { return fake_->shown(); }
  // Static because the wrapper is owned by the AppTrayIcon and out of a test's reach. All wrappers
  // share the counts, so they must be reset between tests.
  static inline int icons = 0;
  static inline int tooltips = 0;

 private:
  FakeTray* fake_;
};

// Builds a state with `requests` waiting entries, numbered from "req-0", that all share the same
// dismissed flag. Without a project name the project stays unset.
controller::StateSnapshot snapshot(controller::AccountState account, std::optional<std::string> project = {},
                                   std::size_t requests = 0, bool dismissed = false) {
  controller::StateSnapshot s;
  s.account = std::move(account);
  if (project)
    s.project = controller::ProjectRow{"0b3c7c1e-0000-4000-8000-000000000001", *project, "", "", false, false, false};
  for (std::size_t i = 0; i < requests; ++i) {
    controller::IslandEntry e;
    e.id = "req-" + std::to_string(i);
    e.dismissed = dismissed;
    s.island.push_back(e);
  }
  return s;
}

class TrayIconTest : public ::testing::Test {
 protected:
  // Runs before each test, so counts left by an earlier one do not leak in.
  void SetUp() override { CountingTray::icons = CountingTray::tooltips = 0; }

  // The fixture owns the fake and the icon holds only a raw pointer to it, so a second call would
  // leave an earlier icon pointing at a destroyed fake.
  AppTrayIcon make() {
    return AppTrayIcon::create(
        [this](std::string id, std::string title,
               platform::tray::EventSink sink) -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
          EXPECT_EQ(title, "Marquen Norla");
          (void)id;
          fake_ = std::make_unique<FakeTray>(std::move(sink));
          return std::unique_ptr<platform::tray::TrayIcon>(std::make_unique<CountingTray>(fake_.get()));
        },
        [](platform::tray::Event) {}, [this] { return light_; });
  }

  std::unique_ptr<FakeTray> fake_;
  // Read through the captured `this` at every refresh, so a test changes the theme of an existing
  // icon by setting it.
  bool light_ = false;
};

TEST_F(TrayIconTest, MadeWithTheUnbadgedMarkTooltipAndMenu) {
  auto tray = make();
  ASSERT_TRUE(tray.exists());
  ASSERT_EQ(fake_->icon.size(), 1u);
  EXPECT_EQ(fake_->icon[0].width, 32);
  EXPECT_EQ(fake_->icon[0].height, 32);
  // light_ starts false, so the dark style is expected; comparing the bytes also covers the
  // conversion to ARGB.
  EXPECT_EQ(fake_->icon[0].argb, tray_pixmap(render_mark_icon(MarkStyle::Dark, 32, false), 32, 32).argb);
  EXPECT_EQ(fake_->tooltip, "Marquen Norla");
  ASSERT_EQ(fake_->menu.size(), 4u);
  EXPECT_EQ(fake_->menu[0].label, "打开 Marquen Norla");
  EXPECT_EQ(fake_->menu[1].label, "检查更新…");
  EXPECT_TRUE(fake_->menu[2].separator);
  EXPECT_EQ(fake_->menu[3].label, "退出");
}

TEST_F(TrayIconTest, EventsBecomeActions) {
  auto tray = make();
  const auto& menu = fake_->menu;
  EXPECT_EQ(tray_action_of(platform::tray::MenuClicked{menu[0].id}), TrayAction(tray_action::MenuChosen{"open"}));
  EXPECT_EQ(tray_action_of(platform::tray::MenuClicked{menu[1].id}),
            TrayAction(tray_action::MenuChosen{"check-update"}));
  EXPECT_EQ(tray_action_of(platform::tray::MenuClicked{menu[3].id}), TrayAction(tray_action::MenuChosen{"quit"}));
  // The separator has a number of its own but no name, so it gives the same result as the unknown
  // number 77 below.
  EXPECT_EQ(tray_action_of(platform::tray::MenuClicked{menu[2].id}), std::nullopt);
  EXPECT_EQ(tray_action_of(platform::tray::MenuClicked{77}), std::nullopt);
  EXPECT_EQ(tray_action_of(platform::tray::MenuOpening{}), std::nullopt);
  EXPECT_EQ(tray_action_of(platform::tray::TrayPresence{false}), TrayAction(tray_action::Shown{false}));
  // Without a named button the event counts as a primary click. The single point fills both
  // corners of the rectangle.
  EXPECT_EQ(tray_action_of(platform::tray::Activated{640, 12}), TrayAction(tray_action::Clicked{640, 12, 640, 12}));
  EXPECT_EQ(tray_action_of(platform::tray::Activated{640, 12, platform::tray::Button::middle}), std::nullopt);
  EXPECT_EQ(tray_action_of(platform::tray::Activated{640, 12, platform::tray::Button::context}), std::nullopt);
}

TEST(TrayTexts, TooltipAndBadge) {
  struct Case {
    controller::StateSnapshot snapshot;
    std::string tooltip;
    bool badge;
  };
  const controller::AccountTexts who{"acc", "a@example.com", "A"};
  const Case cases[] = {
      {snapshot(cs::Usable{who}, "北区机房"), "Marquen Norla · 北区机房", false},
      {snapshot(cs::Usable{who}), "Marquen Norla", false},
      // Signed in but not usable yet: the remembered project is not named.
      {snapshot(cs::Agreements{who}, "北区机房"), "Marquen Norla", false},
      {snapshot(cs::SignedOut{}, "北区机房", 1), "Marquen Norla", true},
      // A request put away in the island still badges the tray.
      {snapshot(cs::Usable{who}, "p", 1, true), "Marquen Norla · p", true},
      {snapshot(cs::Checking{}), "Marquen Norla", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_tooltip(c.snapshot), c.tooltip);
    // The tooltip is printed to help find the failing row, as the badge alone would not tell them
    // apart.
    EXPECT_EQ(tray_badge(c.snapshot), c.badge) << c.tooltip;
  }
}

TEST_F(TrayIconTest, OnlyChangesReachTheTray) {
  auto tray = make();
  // Creation has already set a picture and a tooltip, so later counts are measured from here.
  const int icons = CountingTray::icons, tooltips = CountingTray::tooltips;
  const auto signed_out = snapshot(cs::SignedOut{});
  tray.refresh(signed_out);
  // The first refresh matches what creation set, an unbadged dark mark and the plain product name,
  // so nothing is sent.
  EXPECT_EQ(CountingTray::icons, icons);
  EXPECT_EQ(CountingTray::tooltips, tooltips);

  // The taskbar turns light: one new image, in the light style.
  light_ = true;
  tray.refresh(signed_out);
  tray.refresh(signed_out);
  // Two refreshes gave one call: the second found the light style already recorded.
  EXPECT_EQ(CountingTray::icons, icons + 1);
  EXPECT_EQ(fake_->icon[0].argb, tray_pixmap(render_mark_icon(MarkStyle::Light, 32, false), 32, 32).argb);

  // A waiting request badges it; its end removes the badge.
  tray.refresh(snapshot(cs::SignedOut{}, {}, 2));
  EXPECT_EQ(CountingTray::icons, icons + 2);
  EXPECT_EQ(fake_->icon[0].argb, tray_pixmap(render_mark_icon(MarkStyle::Light, 32, true), 32, 32).argb);
  tray.refresh(snapshot(cs::SignedOut{}, {}, 1));
  // Going from two requests to one leaves the badge as it is, because it shows only whether there
  // are any.
  EXPECT_EQ(CountingTray::icons, icons + 2);
  tray.refresh(signed_out);
  EXPECT_EQ(CountingTray::icons, icons + 3);

  const controller::AccountTexts who{"acc", "a@example.com", "A"};
  tray.refresh(snapshot(cs::Usable{who}, "p"));
  tray.refresh(snapshot(cs::Usable{who}, "p"));
  // The earlier refreshes all produced the plain product name, so this is the first tooltip sent
  // since creation, and the repeat adds none.
  EXPECT_EQ(CountingTray::tooltips, tooltips + 1);
  EXPECT_EQ(fake_->tooltip, "Marquen Norla · p");
}

TEST_F(TrayIconTest, ARefusedChangeIsTriedAgainUntilTaken) {
  auto tray = make();
  // Set after creation, so the icon exists with its first picture and tooltip, and only the
  // refreshes are refused.
  fake_->refuse = true;
  const int icons = CountingTray::icons, tooltips = CountingTray::tooltips;
  const controller::AccountTexts who{"acc", "a@example.com", "A"};
  const auto s = snapshot(cs::Usable{who}, "p", 1);
  tray.refresh(s);
  tray.refresh(s);
  // The same state was offered twice and refused twice: a refused value is not recorded, so it
  // still differs the next time.
  EXPECT_EQ(CountingTray::icons, icons + 2);
  EXPECT_EQ(CountingTray::tooltips, tooltips + 2);
  EXPECT_EQ(fake_->tooltip, "Marquen Norla");

  fake_->refuse = false;
  tray.refresh(s);
  tray.refresh(s);
  // The first refresh after the refusal ends is taken and recorded, which makes the third call;
  // the second one sends nothing.
  EXPECT_EQ(CountingTray::icons, icons + 3);
  EXPECT_EQ(CountingTray::tooltips, tooltips + 3);
  EXPECT_EQ(fake_->tooltip, "Marquen Norla · p");
  EXPECT_EQ(fake_->icon[0].argb, tray_pixmap(render_mark_icon(MarkStyle::Dark, 32, true), 32, 32).argb);
}

TEST(TrayIconCreate, AFailureIsLoggedAndNothingIsShown) {
  base::testing::LogCapture logs;
  auto tray = AppTrayIcon::create(
      [](std::string, std::string,
         platform::tray::EventSink) -> base::Result<std::unique_ptr<platform::tray::TrayIcon>, std::string> {
        return base::make_unexpected(std::string("no session bus: refused"));
      },
      [](platform::tray::Event) {}, [] { return false; });
  // A failed opener still gives a usable object, one that only reports that no icon exists.
  EXPECT_FALSE(tray.exists());
  EXPECT_EQ(logs.count("the tray icon could not be created", "no session bus: refused"), 1u);
  tray.refresh(snapshot(controller::account_state::SignedOut{}, {}, 1));  // no tray: nothing to do
}

}  // namespace
}  // namespace app::shell
