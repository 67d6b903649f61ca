/*
 * Pins the catalogue in both directions: which targets serve a session media type, and which
 * formats a local TARGETS list offers. Whole vectors are compared, so the order of entries is part
 * of what is checked.
 */
#include "desktop/native/native_formats/catalogue.h"

#include <gtest/gtest.h>

namespace desktop::native::native_formats {
namespace {

using R = Representation;

TEST(Catalogue, SessionMediaTypesAsTargets) {
  // The two long names mark the length limit: 2 + 253 = 255 bytes is accepted, 2 + 254 = 256 is
  // refused.
  struct Case {
    std::string type;
    std::vector<NativeFormat> expected;
  } cases[] = {
      {"text/plain", {{"UTF8_STRING", "text/plain", R::text}, {"text/plain", "text/plain", R::text}}},
      {"image/png", {{"image/png", "image/png", R::png}, {"image/bmp", "image/png", R::bmp}}},
      {"text/html", {{"text/html", "text/html", R::bytes}}},
      // Parameters make it another type, carried as bytes under its own name.
      {"text/plain;charset=utf-8", {{"text/plain;charset=utf-8", "text/plain;charset=utf-8", R::bytes}}},
      {"text/uri-list", {}},
      {"x-special/gnome-copied-files", {}},
      {"text", {}},
      {"text/plain\t", {}},
      {"a/" + std::string(253, 'b'), {{"a/" + std::string(253, 'b'), "a/" + std::string(253, 'b'), R::bytes}}},
      {"a/" + std::string(254, 'b'), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(native_formats_for_media_type(c.type), c.expected) << c.type;
}

TEST(Catalogue, LocalTargetsOfferOneFormatPerMediaTypeWithTheBetterNativeForm) {
  // Each weaker form comes before its better one, so the test fails if the first match simply
  // wins. The protocol names and STRING yield nothing, and the second text/html adds no second
  // entry.
  std::vector<std::string> targets = {"TARGETS",   "TIMESTAMP", "text/plain", "UTF8_STRING", "STRING",
                                      "image/bmp", "image/png", "text/html",  "text/uri-list", "SAVE_TARGETS",
                                      "text/html"};
  std::vector<NativeFormat> expected = {{"UTF8_STRING", "text/plain", R::text},
                                        {"image/png", "image/png", R::png},
                                        {"text/html", "text/html", R::bytes}};
  EXPECT_EQ(offered_formats(targets), expected);
  // A bitmap alone is still offered as PNG.
  std::vector<std::string> bmp_only = {"image/bmp"};
  // The target stays image/bmp, because that is what must be requested from the owner.
  EXPECT_EQ(offered_formats(bmp_only), (std::vector<NativeFormat>{{"image/bmp", "image/png", R::bmp}}));
}

}  // namespace
}  // namespace desktop::native::native_formats
