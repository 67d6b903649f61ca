#include "desktop/session/images/image_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace desktop::session {
namespace {

using Image = ::marquen::norla::virtualdesktop::v1::Image;

Image image(std::string hash, std::string data = {}) {
  Image i;
  i.content_hash = base::Bytes::copy_from(hash);
  i.data = base::Bytes::copy_from(data);
  return i;
}

TEST(ImageCacheTest, LearnsAndFillsBySharedBytes) {
  ImageCache cache;
  Image unknown = image("h0");
  cache.resolve(unknown);
  EXPECT_TRUE(unknown.data.empty());
  EXPECT_EQ(cache.size(), 0u);

  Image first = image("h1", "pixels");
  cache.resolve(first);
  Image later = image("h1");
  cache.resolve(later);
  EXPECT_EQ(later.data.as_string_view(), "pixels");
  EXPECT_EQ(later.data.data(), first.data.data());

  // An image with its own data keeps it, and the entry keeps its own.
  Image other = image("h1", "fresh");
  cache.resolve(other);
  EXPECT_EQ(other.data.as_string_view(), "fresh");
  Image again = image("h1");
  cache.resolve(again);
  EXPECT_EQ(again.data.as_string_view(), "pixels");

  // An empty hash neither reads nor changes the cache.
  Image no_hash = image("", "data");
  cache.resolve(no_hash);
  EXPECT_EQ(cache.size(), 1u);
  // Hashes match by length and bytes.
  Image prefix = image("h");
  cache.resolve(prefix);
  EXPECT_TRUE(prefix.data.empty());
}

TEST(ImageCacheTest, KeepsTheMostRecentlyUsed256) {
  ImageCache cache;
  for (int i = 0; i < 256; ++i) {
    Image learn = image("h" + std::to_string(i), "d" + std::to_string(i));
    cache.resolve(learn);
  }
  // A hit on the oldest moves it to the newest end.
  Image hit = image("h0");
  cache.resolve(hit);
  Image learn = image("new", "d");
  cache.resolve(learn);
  EXPECT_EQ(cache.size(), 256u);
  Image h0 = image("h0");
  cache.resolve(h0);
  EXPECT_EQ(h0.data.as_string_view(), "d0");
  Image h1 = image("h1");  // neither learned nor hit for the longest time
  cache.resolve(h1);
  EXPECT_TRUE(h1.data.empty());
  Image h2 = image("h2");
  cache.resolve(h2);
  EXPECT_EQ(h2.data.as_string_view(), "d2");
}

}  // namespace
}  // namespace desktop::session
