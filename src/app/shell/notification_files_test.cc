/*
 * Exercises the body cleaning on its own, then the writing of one picture, then the whole
 * preparation with its folder. The pictures are real PNGs built in memory by png_image, and the
 * refused ones are changed copies of such a picture. All files go below a TempDir that each test
 * makes for itself.
 */
#include "app/shell/notification_files.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>

#include "app/testing/temp_dir.h"
#include "desktop/session/draw/testing/encode_images.h"

namespace app::shell {
namespace {

namespace fs = std::filesystem;
using desktop::session::testing::encode_png;
using desktop::session::testing::PngColour;

// The digest is taken over the encoded PNG and not the pixels, as that is what
// write_notification_image hashes. The first factor is widened to size_t before the product is
// formed.
vd::Image png_image(std::uint32_t w = 2, std::uint32_t h = 2) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, 0x80);
  auto png = encode_png(w, h, PngColour::Rgba, rgba);
  vd::Image image;
  image.mime_type = "image/png";
  image.data = base::Bytes::copy_from(png);
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(png.data(), png.size(), digest);
  image.content_hash = base::Bytes::copy_from(std::span<const std::uint8_t>(digest, sizeof digest));
  return image;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST(NotificationBody, TagsGoReferencesAreDecoded) {
  struct Case {
    const char* body;
    const char* cleaned;
  };
  // The row of refused references covers an unknown name, zero, a surrogate, 1114112 (0x110000,
  // one past the last code point) and a lone space. All must come out unchanged.
  for (const Case& c : {
           Case{"<b>重要</b> 1 < 2 &amp; 3", "重要 1 < 2 & 3"},
           Case{"a<br/>b</i>", "ab"},
           Case{"x <3 y", "x <3 y"},        // "<" not before a letter or "/"
           Case{"open <tag", "open <tag"},  // no ">" follows
           Case{"&lt;b&gt;", "<b>"},        // decoded after stripping: not a tag
           Case{"&#65;&#x42;&#X43;", "ABC"},
           Case{"&#x4e2d;&hellip;&middot;", "中…·"},
           Case{"&unknown; &#0; &#xD800; &#1114112; & ;", "&unknown; &#0; &#xD800; &#1114112; & ;"},
           Case{"&amp", "&amp"},
       }) {
    EXPECT_EQ(clean_notification_body(c.body), c.cleaned) << c.body;
  }
}

TEST(NotificationImage, OnlyAPngMatchingItsDigestIsWritten) {
  testing::TempDir dir;
  const vd::Image good = png_image(3, 2);
  auto written = write_notification_image(dir.path(), "image.png", good);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->width, 3u);
  EXPECT_EQ(written->height, 2u);
  // 3 by 2 pixels with 4 bytes each.
  EXPECT_EQ(written->rgba.size(), 24u);
  // The file must hold the PNG bytes as received, not a new encoding of the decoded pixels.
  EXPECT_EQ(read_all(written->path), std::vector<std::uint8_t>(good.data.data(), good.data.data() + good.data.size()));

  vd::Image jpeg = good;
  jpeg.mime_type = "image/jpeg";
  vd::Image wrong_hash = good;
  // As long as a SHA-256, so the length check lets it through and the comparison of the bytes has
  // to refuse it.
  std::vector<std::uint8_t> zeros(32, 0);
  wrong_hash.content_hash = base::Bytes::copy_from(zeros);
  vd::Image empty = good;
  empty.data = base::Bytes();
  // Has the right type and a matching digest, so only the decoder is left to refuse it.
  vd::Image not_png = good;
  const std::string text = "not a picture";
  not_png.data = base::Bytes::copy_from(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(not_png.data.data(), not_png.data.size(), digest);
  not_png.content_hash = base::Bytes::copy_from(std::span<const std::uint8_t>(digest, sizeof digest));
  for (const vd::Image* bad : {&jpeg, &wrong_hash, &empty, &not_png}) {
    EXPECT_FALSE(write_notification_image(dir.path(), "bad.png", *bad));
  }
  // One name served all four refusals, so a file left by any of them would show here.
  EXPECT_FALSE(fs::exists(dir / "bad.png"));
}

TEST(NotificationFiles, PreparedFolderHoldsEveryPictureAndGoesWithTheValue) {
  testing::TempDir dir;
  notes::Notification n;
  n.body = "<i>hi</i> &amp; bye";
  n.app_icon.emplace();
  // The sizes differ so that the width of 4 checked below tells which image was taken.
  n.app_icon->images = {png_image(1, 1), png_image(4, 4)};  // the last is used
  n.image = png_image(2, 2);
  n.actions.resize(3);
  n.actions[0].action_key = "default";
  n.actions[2].action_key = "b";
  n.actions[2].icon.emplace();
  n.actions[2].icon->images = {png_image(2, 1)};

  // Neither level exists yet, so this also covers the creation of the parents.
  const fs::path directory = dir / "nested" / "notifications";
  auto files = prepare_notification_files(directory, n);
  ASSERT_TRUE(files) << files.error();
  // A copy, because the path is still needed after the value that owns the folder is gone.
  const fs::path folder = (*files)->folder();
  EXPECT_EQ(folder.parent_path(), directory);
  const std::string name = folder.filename().string();
  EXPECT_EQ(name.rfind("notification-", 0), 0u);
  // 13 characters of prefix and 6 random ones.
  EXPECT_EQ(name.size(), 19u);
  EXPECT_EQ((*files)->body, "hi & bye");
  ASSERT_TRUE((*files)->app_icon);
  EXPECT_EQ((*files)->app_icon->width, 4u);
  EXPECT_TRUE(fs::exists(folder / "app.png"));
  EXPECT_TRUE(fs::exists(folder / "image.png"));
  ASSERT_EQ((*files)->action_icons.size(), 3u);
  EXPECT_FALSE((*files)->action_icons[0]);
  EXPECT_FALSE((*files)->action_icons[1]);
  ASSERT_TRUE((*files)->action_icons[2]);
  EXPECT_EQ((*files)->action_icons[2]->path, folder / "action-2.png");

  // Drops the only reference, and the destructor deletes the folder with its pictures.
  files->reset();
  EXPECT_FALSE(fs::exists(folder));
}

TEST(NotificationFiles, AFailedPictureFailsAllAndLeavesNoFolder) {
  testing::TempDir dir;
  notes::Notification n;
  n.image = png_image();
  // The type is checked only once the folder has been made, so this failure has a folder to clean
  // up.
  n.image->mime_type = "image/jpeg";
  auto files = prepare_notification_files(dir.path(), n);
  ASSERT_FALSE(files);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace app::shell
