#include "app/shell/program_mark.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "desktop/session/draw/testing/encode_images.h"

namespace app::shell {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

Pixel at(const std::vector<std::uint8_t>& img, std::uint32_t size, double x, double y) {
  const auto ix = static_cast<std::size_t>(x), iy = static_cast<std::size_t>(y);
  const std::uint8_t* p = &img[(iy * size + ix) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// Mark units (0..160) to the pixel whose centre is nearest.
Pixel at_units(const std::vector<std::uint8_t>& img, std::uint32_t size, double ux, double uy) {
  const double s = size / 160.0;
  return at(img, size, ux * s, uy * s);
}

void write_png(const std::string& name, std::uint32_t size, const std::vector<std::uint8_t>& rgba) {
  const auto png = desktop::session::testing::encode_png(size, size, desktop::session::testing::PngColour::Rgba, rgba);
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

TEST(ProgramMark, SizesAndTransparentCorners) {
  for (std::uint32_t size : {16u, 32u, 64u, 160u}) {
    const auto img = render_mark_icon(MarkStyle::Dark, size, false);
    ASSERT_EQ(img.size(), std::size_t{size} * size * 4) << size;
    for (auto [x, y] : {std::pair{0u, 0u}, {size - 1, 0u}, {0u, size - 1}, {size - 1, size - 1}}) {
      EXPECT_EQ(at(img, size, x, y), (Pixel{0, 0, 0, 0})) << size << " " << x << "," << y;
    }
    // The centre of the star is filled by the cardinal petals.
    if (size >= 32) EXPECT_EQ(at_units(img, size, 80, 60), (Pixel{0x15, 0x16, 0x19, 255})) << size;
  }
  EXPECT_EQ(render_mark_icon(MarkStyle::Light, 32, true).size(), 4096u);
}

TEST(ProgramMark, BadgeIsARedDiscInATransparentRing) {
  const std::uint32_t size = 160;
  const auto plain = render_mark_icon(MarkStyle::Light, size, false);
  const auto badged = render_mark_icon(MarkStyle::Light, size, true);
  EXPECT_NE(plain, badged);
  // Well inside radius 26 of (128, 32): opaque badge red.
  for (auto [dx, dy] : {std::pair{0.0, 0.0}, {15.0, 0.0}, {0.0, -15.0}, {-14.0, 10.0}}) {
    EXPECT_EQ(at_units(badged, size, 128 + dx, 32 + dy), (Pixel{0xe5, 0x48, 0x4d, 255})) << dx << "," << dy;
  }
  // Between radius 26 and 36 nothing is drawn, though the plain mark has a
  // petal there (the diagonal petal towards the top right).
  const double r = 31;  // towards the centre of the star
  const double px = 128 - r * std::cos(M_PI / 4), py = 32 + r * std::sin(M_PI / 4);
  EXPECT_EQ(at_units(badged, size, px, py).a, 0);
  EXPECT_GT(at_units(plain, size, px, py).a, 0);
  write_png("mark-light-160-badge.png", size, badged);
}

TEST(ProgramMark, StylesDiffer) {
  const std::uint32_t size = 160;
  const auto light = render_mark_icon(MarkStyle::Light, size, false);
  const auto dark = render_mark_icon(MarkStyle::Dark, size, false);
  EXPECT_NE(light, dark);
  // Diagonal petals: their own grey per style (the petal at 45° points to the
  // top right; 50 units out along it).
  const double d = 50 / std::sqrt(2.0);
  EXPECT_EQ(at_units(light, size, 80 + d, 80 - d), (Pixel{0xe2, 0xe3, 0xe6, 255}));
  EXPECT_EQ(at_units(dark, size, 80 + d, 80 - d), (Pixel{0xc3, 0xc4, 0xc9, 255}));
  // Just outside the tip of the top petal the dark style shows its light
  // border; the light style shows nothing there.
  const double tip = 80 - 72 * 1.04;  // the top petal's tip after scaling
  EXPECT_EQ(at_units(dark, size, 80, tip - 1.5), (Pixel{0xf9, 0xfa, 0xfb, 255}));
  EXPECT_EQ(at_units(light, size, 80, tip - 1.5).a, 0);
  write_png("mark-light-160.png", size, light);
  write_png("mark-dark-160.png", size, dark);
  write_png("mark-dark-32-badge.png", 32, render_mark_icon(MarkStyle::Dark, 32, true));
}

TEST(ProgramMark, StraightAlphaAtTheEdges) {
  // The badge's rim blends its red only with the transparent ring: there
  // straight alpha keeps the red at partial opacity, never darkened.
  const std::uint32_t size = 160;
  const auto img = render_mark_icon(MarkStyle::Light, size, true);
  int partial = 0;
  for (int deg = 0; deg < 360; deg += 5) {
    const double t = deg * M_PI / 180;
    const Pixel p = at_units(img, size, 128 + 26 * std::cos(t), 32 + 26 * std::sin(t));
    if (p.a == 0) {
      EXPECT_EQ(p, (Pixel{0, 0, 0, 0}));
    } else if (p.a < 255) {
      ++partial;
      // Premultiplied 8-bit input holds a channel only to within 255 / alpha.
      const double tolerance = 255.0 / p.a + 1;
      EXPECT_NEAR(p.r, 0xe5, tolerance) << deg;
      EXPECT_NEAR(p.g, 0x48, tolerance) << deg;
      EXPECT_NEAR(p.b, 0x4d, tolerance) << deg;
    }
  }
  EXPECT_GT(partial, 0);
  for (std::size_t i = 0; i < img.size(); i += 4) {
    if (img[i + 3] == 0) EXPECT_EQ((Pixel{img[i], img[i + 1], img[i + 2], 0}), (Pixel{0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace app::shell
