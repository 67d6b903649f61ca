/*
 * Checks the canonical form of release versions and their order.
 */
#include "marquen/release/version.h"

#include <gtest/gtest.h>

namespace marquen::release {
namespace {

TEST(ReleaseVersionTest, OnlyCanonicalTextsParseAndDisplayBack) {
  // Includes the largest 64-bit value as a major and as a candidate number; the refused list below
  // has the same major plus one.
  for (const char* text : {"0.1.4", "0.1.4-rc.0", "18446744073709551615.0.0", "1.2.3-rc.18446744073709551615"}) {
    auto v = ReleaseVersion::parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->display(), text);
  }
  for (const char* text : {"00.1.4", "0.1", "0.1.4.0", "0.1.4.", "0.1.4-rc", "0.1.4-rc.", "0.1.4-rc.01",
                           "0.1.4-beta.1", "0.1.4-rc.1-rc.2", "0.1.4+1", "+0.1.4", "v0.1.4", " 0.1.4", "0.1.4 ",
                           "", "18446744073709551616.0.0", "0..4", "0.1.-4", "0.1.4-rc.1a"}) {
    EXPECT_FALSE(ReleaseVersion::parse(text)) << text;
  }
}

TEST(ReleaseVersionTest, ReleaseCandidatesComeBeforeTheirRelease) {
  // Neighbours are chosen where comparing text would go wrong: rc.9 before rc.10, and 1.2.4 before
  // 1.10.0.
  const char* ordered[] = {"1.2.3-rc.9", "1.2.3-rc.10", "1.2.3", "1.2.4-rc.1", "1.2.4", "1.10.0", "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = *ReleaseVersion::parse(ordered[i]);
    auto b = *ReleaseVersion::parse(ordered[i + 1]);
    EXPECT_LT(a, b) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(b, a);
  }
  // Equality is defaulted separately from the ordering, so it gets its own check.
  EXPECT_EQ(*ReleaseVersion::parse("1.2.3-rc.1"), *ReleaseVersion::parse("1.2.3-rc.1"));
}

}  // namespace
}  // namespace marquen::release
