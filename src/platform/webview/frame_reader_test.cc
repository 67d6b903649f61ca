/*
 * Feeds FrameReader hand-cut pieces and checks where messages end and when it fails for good.
 */
#include "platform/webview/frame_reader.h"

#include <gtest/gtest.h>

using platform::webview::FrameReader;
using namespace std::string_literals;

TEST(FrameReader, SplitsMessagesAcrossReads) {
  FrameReader reader(16);
  auto a = reader.feed("{\"id\":1}\0{\"i"s);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::vector<std::string>{"{\"id\":1}"});
  // The first NUL completes the held start of a message, and the second ends an empty one.
  auto b = reader.feed("d\":2}\0\0"s);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<std::string>{"{\"id\":2}", ""}));
}

TEST(FrameReader, MessageOverTheBoundFailsAndStaysFailed) {
  FrameReader reader(8);
  ASSERT_TRUE(reader.feed("12345678"));  // exactly the bound, still open
  auto over = reader.feed("9");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "A browser message exceeds the size limit.");
  // Even an empty message, well within the bound, is refused now.
  EXPECT_FALSE(reader.feed("\0"s));
}
