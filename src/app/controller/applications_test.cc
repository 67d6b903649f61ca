/*
 * Checks the icon choice, the icon's name, the entry texts and the listing order on images and
 * applications built in memory. Short data strings stand in for image contents, so reading the
 * bytes back tells which image was chosen. The last test pins the lower-casing that the search
 * text and the sort keys rest on.
 */
#include "app/controller/applications.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace app::controller {
namespace {

// Without a width the size stays unset altogether; the height merely repeats the width, as the
// choice reads widths only.
vd::Image image(std::optional<std::uint32_t> width, std::string data, std::string hash = {}, std::string mime = {}) {
  vd::Image i;
  i.data = base::Bytes::copy_from(std::string_view(data));
  i.content_hash = base::Bytes::copy_from(std::string_view(hash));
  i.mime_type = std::move(mime);
  if (width) {
    i.size.emplace();
    i.size->width = *width;
    i.size->height = *width;
  }
  return i;
}

std::string data_of(const IconRef& icon) { return std::string(icon.bytes.begin(), icon.bytes.end()); }

TEST(Applications, TheIconIsTheSmallestLargeEnoughElseTheLargest) {
  struct Case {
    const char* name;
    std::vector<vd::Image> images;
    std::uint32_t width;
    std::optional<std::string> chosen;
  };
  const std::vector<Case> cases = {
      {"16, 48, 256", {image(16, "a"), image(48, "b"), image(256, "c")}, 40, "b"},
      {"16 and 32 only", {image(16, "a"), image(32, "b")}, 40, "b"},
      {"no sizes: the last", {image(std::nullopt, "a"), image(std::nullopt, "b")}, 40, "b"},
      {"equal widths: the earlier", {image(48, "a"), image(48, "b")}, 40, "a"},
      {"without data nothing", {image(48, "")}, 40, std::nullopt},
      {"zero width: the smallest, no size counts 0", {image(16, "a"), image(std::nullopt, "b")}, 0, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto icon = digest_name(c.images, c.width);
    // A mismatch ends the whole test here, so the line below dereferences the expected value only
    // when both sides have one.
    ASSERT_EQ(icon.has_value(), c.chosen.has_value());
    if (icon) EXPECT_EQ(data_of(*icon), *c.chosen);
  }
}

TEST(Applications, TheIconIsNamedByItsHashOrTheDigestOfItsData) {
  // The explicit length makes the hash two raw bytes. Their hex becomes the name even though the
  // image has data: a supplied hash wins over a computed digest.
  auto hashed = digest_name({image(48, "abc", std::string("\x01\xab", 2), "image/svg+xml")}, 40);
  ASSERT_TRUE(hashed);
  EXPECT_EQ(hashed->name, "01ab");
  EXPECT_EQ(hashed->mime_type, "image/svg+xml");
  auto digested = digest_name({image(48, "abc")}, 40);
  ASSERT_TRUE(digested);
  EXPECT_EQ(digested->name, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digested->mime_type, "image/png");
}

TEST(Applications, EntriesAreLabelledSearchableAndSortedByLowerCasedName) {
  apps::Application unnamed;
  unnamed.desktop_file_id = "org.example.Tool.desktop";
  unnamed.comment = "A tool";
  unnamed.keywords = {"EDITOR", "Text"};
  ApplicationEntry e = application_entry_view(unnamed);
  EXPECT_EQ(e.label, "org.example.Tool.desktop");
  EXPECT_EQ(e.detail, "A tool");
  // The two leading newlines come from the empty display name and generic name. The label's
  // fallback to the id does not enter the search text, so the id appears once.
  EXPECT_EQ(e.search, "\n\na tool\norg.example.tool.desktop\neditor\ntext");
  EXPECT_NE(e.search.find("editor"), std::string::npos);

  auto app = [](std::string id, std::string name, bool hidden = false) {
    apps::Application a;
    a.desktop_file_id = std::move(id);
    a.display_name = std::move(name);
    a.no_display = hidden;
    return a;
  };
  // "Alpha" and "alpha" share a key and keep their input order; "Änne" comes last because the
  // first UTF-8 byte of "ä", 0xC3, is above that of "b".
  auto listed = launchable_applications(
      {app("b", "beta"), app("A", "Alpha"), app("h", "Hidden", true), app("a", "alpha"), app("z", "Änne")});
  std::vector<std::string> labels;
  for (const auto& l : listed) labels.push_back(l.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Alpha", "alpha", "beta", "Änne"}));
}

TEST(Applications, LowerCasingCoversMoreThanAscii) {
  // The capital sigma at the end of the word becomes the ordinary small one, not the final form:
  // its place in the word does not count.
  EXPECT_EQ(base::to_lower_utf8("ÄÖÜ ΣΑΣ Привет ABC 中文"), "äöü σασ привет abc 中文");
  // A lone 0xFF is not valid UTF-8 and comes back as the three bytes of U+FFFD.
  EXPECT_EQ(base::to_lower_utf8(std::string("A\xff", 2)), "a\xef\xbf\xbd");
}

}  // namespace
}  // namespace app::controller
