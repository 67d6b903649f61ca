/*
 * Tests the popup from the arithmetic outwards: the layout functions with fixed numbers, then
 * paint_preedit() with a real font by probing single pixels, then PreeditWindow on a fake desktop
 * with a recording presenter. The paint tests need an installed font. They derive their expected
 * positions from that font's own measurements, so they do not depend on which font fontconfig
 * picks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "desktop/native/host/testing/recording_presenter.h"
#include "desktop/native/preedit/message_font.h"
#include "desktop/native/preedit/preedit_layout.h"
#include "desktop/native/preedit/preedit_window.h"
#include "platform/window/testing/fake_desktop.h"

namespace desktop::native::preedit {
namespace {

namespace pw = platform::window;

// In the last case the DPI saturates at 4294967295, and the pad is (4 * 4294967295 + 48) / 96 =
// 178956971, which shows that the product is not cut to 32 bits.
TEST(PreeditLayout, DpiAndMeasures) {
  struct Case {
    double scale;
    std::uint32_t dpi;
    PreeditMeasures m;
  } cases[] = {
      {1.0, 96, {4, 1}},
      {1.5, 144, {6, 2}},
      {2.0, 192, {8, 2}},
      {0.0, 0, {0, 1}},  // the border never vanishes
      {-3.0, 0, {0, 1}},
      {std::nan(""), 0, {0, 1}},
      {1e12, std::numeric_limits<std::uint32_t>::max(), {178956971, 44739243}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(preedit_dpi(c.scale), c.dpi) << c.scale;
    EXPECT_EQ(preedit_measures(c.dpi), c.m) << c.dpi;
  }
}

TEST(PreeditLayout, PlacedAtTheCaretAndKeptInTheWorkArea) {
  const PreeditMeasures m{4, 1};
  const pw::Rect work{0, 0, 1920, 1040};
  struct Case {
    pw::Rect anchor;
    std::optional<pw::Rect> work;
    pw::Point expected;
  } cases[] = {
      {{100, 200, 2, 20}, work, {96, 200}},         // text starts at the caret, centred on it
      {{1900, 200, 2, 20}, work, {1820, 200}},      // right edge on the work area's
      {{100, 1035, 2, 20}, work, {96, 1020}},       // moved up near the bottom
      {{-50, -80, 2, 20}, work, {0, 0}},            // never left of or above it
      {{1900, 1035, 2, 20}, std::nullopt, {1896, 1035}},  // no work area: as computed
  };
  // The popup is 100 by 20. A caret at x 1900 asks for left 1896, but 1920 - 100 = 1820 is the
  // furthest right that fits; one at y 1035 is likewise held to 1040 - 20 = 1020.
  for (const auto& c : cases) {
    EXPECT_EQ(place_preedit({100, 20}, c.anchor, m, c.work), c.expected) << c.anchor.x << "," << c.anchor.y;
  }
  // Taller than the work area: the top wins.
  EXPECT_EQ(place_preedit({100, 2000}, {10, 10, 2, 20}, m, work).y, 0);
}

TEST(PreeditLayout, NearestMonitorAndCaretOffsets) {
  // The work areas are smaller than the bounds, so the results show that distance is measured to
  // the bounds while the work area is returned.
  std::vector<pw::Monitor> monitors = {{"a", {0, 0, 1000, 800}, {0, 0, 1000, 760}, 1.0, true},
                                       {"b", {1000, 0, 800, 600}, {1000, 30, 800, 570}, 1.0, false}};
  EXPECT_EQ(nearest_work_area(monitors, {1200, 100}), (pw::Rect{1000, 30, 800, 570}));
  // Monitor a is 1200 - 999 = 201 columns away, b only 700 - 599 = 101 rows.
  EXPECT_EQ(nearest_work_area(monitors, {1200, 700}), (pw::Rect{1000, 30, 800, 570}));  // below b, nearest
  EXPECT_EQ(nearest_work_area(monitors, {-40, 900}), (pw::Rect{0, 0, 1000, 760}));
  EXPECT_EQ(nearest_work_area({}, {0, 0}), std::nullopt);

  // The literal is split because a hex escape takes all hex digits that follow, and "b" is one.
  const std::string text = "a\xE4\xBD\xA0" "b";  // a, 你, b
  EXPECT_EQ(caret_offset(text, 0), 0u);
  EXPECT_EQ(caret_offset(text, 1), 1u);
  EXPECT_EQ(caret_offset(text, 2), 0u);  // inside 你
  EXPECT_EQ(caret_offset(text, 4), 4u);
  EXPECT_EQ(caret_offset(text, 5), 5u);
  EXPECT_EQ(caret_offset(text, 99), 5u);
}

// Opens the font afresh for each test, at the DPI that the measures {4, 1} belong to. A failed
// assertion in SetUp() keeps the test body from running with a null font.
class PreeditPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = MessageFont::open(96);
    ASSERT_TRUE(f) << f.error();
    font = std::move(*f);
  }
  std::unique_ptr<MessageFont> font;
  PreeditColours colours;
  const PreeditMeasures m{4, 1};
};

TEST_F(PreeditPaint, FontMeasuresLatinAndChinese) {
  EXPECT_GT(font->line_height(), 8);
  EXPECT_EQ(font->width(""), 0);
  EXPECT_GT(font->width("ni"), font->width("n"));
  EXPECT_GT(font->width("你好"), font->width("你"));
  EXPECT_GT(font->width("\xFF"), 0);  // a broken byte still shows (as U+FFFD)
}

TEST_F(PreeditPaint, EmptyTextIsFrameAndBackgroundOnly) {
  Pixmap p = paint_preedit(*font, m, "", std::nullopt);
  // Two pads and the one column kept for a caret bar, even with no text.
  EXPECT_EQ(p.width, 2u * 4 + 1);
  EXPECT_EQ(p.height, static_cast<std::uint32_t>(font->line_height() + 8));
  EXPECT_EQ(p.at(0, 0), colours.frame);
  EXPECT_EQ(p.at(p.width - 1, p.height - 1), colours.frame);
  // This is where the text would begin; with no text the underline has no width and leaves the
  // background alone.
  EXPECT_EQ(p.at(4, 4), colours.background);
}

TEST_F(PreeditPaint, TextUnderlineAndCaretMarks) {
  const std::string text = "ni\xE4\xBD\xA0";  // ni你
  const std::int32_t w = font->width(text), h = font->line_height();
  // The underline is one border thick and takes the last row of the text line.
  const std::uint32_t underline_y = 4 + h - 1;
  // Counts dark pixels in the text's box. It stops one row short because the underline's 0x6D is
  // below the 0x80 threshold and would be counted as text.
  auto count_text_pixels = [&](const Pixmap& p) {
    int n = 0;
    for (std::uint32_t y = 4; y + 1 < 4 + static_cast<std::uint32_t>(h); ++y) {
      for (std::uint32_t x = 4; x < 4 + static_cast<std::uint32_t>(w); ++x) n += p.at(x, y)[0] < 0x80;
    }
    return n;
  };

  Pixmap plain = paint_preedit(*font, m, text, std::nullopt);
  EXPECT_EQ(plain.width, static_cast<std::uint32_t>(w + 9));
  EXPECT_GT(count_text_pixels(plain), 10);
  EXPECT_EQ(plain.at(4, underline_y), colours.underline);
  EXPECT_EQ(plain.at(4 + w - 1, underline_y), colours.underline);

  // A caret at the end: a bar right after the last character.
  Pixmap end = paint_preedit(*font, m, text, std::pair<std::size_t, std::size_t>{99, 99});
  // Column 4 + w is the first one after the text, which neither the underline nor the clause mark
  // reaches.
  EXPECT_EQ(end.at(4 + w, 5), colours.text);
  EXPECT_EQ(end.at(4 + w, 4 + h - 2), colours.text);

  // A caret inside 你 is drawn at the start.
  Pixmap inside = paint_preedit(*font, m, text, std::pair<std::size_t, std::size_t>{3, 3});
  // Byte 3 is the second byte of 你, which caret_offset() turns into 0, so the bar is at the left
  // pad and not at the end.
  EXPECT_EQ(inside.at(4, 5), colours.text);
  EXPECT_NE(inside.at(4 + w, 5), colours.text);

  // A selected clause (你): thick underline under it only.
  Pixmap clause = paint_preedit(*font, m, text, std::pair<std::size_t, std::size_t>{2, 5});
  const std::int32_t from = 4 + font->width("ni");
  // The clause mark is two borders thick and the thin underline one, so the row above the last
  // tells them apart.
  EXPECT_EQ(clause.at(from, 4 + h - 2), colours.text);
  EXPECT_EQ(clause.at(4 + w - 1, 4 + h - 2), colours.text);
  EXPECT_NE(clause.at(4, 4 + h - 2), colours.text);
  EXPECT_EQ(clause.at(4, underline_y), colours.underline);
}

// Follows one popup through its life: created on the first show(), reused at another scale, then
// hidden. A foreign window holds the focus from the start so that losing it would be noticed.
TEST(PreeditWindowTest, ShowsAClickThroughTooltipThatNeverTakesTheFocus) {
  pw::testing::FakeDesktop desktop;
  host::testing::RecordingPresenter presenter;
  auto focused = desktop.add_foreign_window({0, 0, 400, 300});
  desktop.focus(focused);
  PreeditWindow popup(desktop, [&] { return &presenter; });
  EXPECT_FALSE(popup.shown());

  auto at = popup.show("ni", std::nullopt, {1910, 500, 2, 20}, 1.0);
  ASSERT_TRUE(at);
  EXPECT_TRUE(popup.shown());
  // The caret at 1910 asks for a left edge of 1906, which would put the popup past the edge at
  // 1920.
  EXPECT_EQ(static_cast<std::int64_t>(at->x) + at->width, 1920);  // clamped to the right edge
  ASSERT_EQ(presenter.surfaces.size(), 1u);
  // The surface is keyed by its window's id, which leads to the state the fake desktop keeps for
  // that window.
  auto id = presenter.surfaces.begin()->first;
  const auto& s = desktop.state(id);
  EXPECT_EQ(s.type, pw::WindowType::tooltip);
  EXPECT_FALSE(s.hit_test);
  EXPECT_FALSE(s.decorations);
  EXPECT_TRUE(s.visible);
  EXPECT_EQ(s.client, *at);
  EXPECT_EQ(desktop.foreground(), focused);
  auto counts = presenter.surfaces.begin()->second;
  EXPECT_EQ(counts->draws, 1);
  EXPECT_EQ(counts->resizes.back(), std::make_pair(at->width, at->height));

  // A new scale: a new font and the larger measures (pad 6, border 2).
  auto big = popup.show("", std::nullopt, {100, 500, 2, 20}, 1.5);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->width, 2u * 6 + 2);
  EXPECT_EQ(presenter.surfaces.size(), 1u);  // the same popup, repainted

  popup.hide();
  EXPECT_FALSE(popup.shown());
  // Hiding keeps the window, so its state can still be read here.
  EXPECT_FALSE(desktop.state(id).visible);
}

}  // namespace
}  // namespace desktop::native::preedit
