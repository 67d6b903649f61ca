/*
 * Checks that a full RecentSet evicts by insertion order and ignores repeats.
 */
#include "base/recent_set.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(RecentSetTest, KeepsTheLatestEntriesAndForgetsTheOldestFirst) {
  RecentSet<std::string> ended(3);
  // The second "b" is refused without evicting anything, so "a" is still the oldest when "d"
  // arrives.
  for (std::string id : {"a", "b", "c", "b"}) ended.insert(id);
  EXPECT_EQ(ended.size(), 3u) << "a repeat is not a new entry";
  ended.insert("d");
  EXPECT_FALSE(ended.contains("a"));
  for (const char* id : {"b", "c", "d"}) EXPECT_TRUE(ended.contains(id)) << id;
  for (int i = 0; i < 10000; ++i) ended.insert("x" + std::to_string(i));
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_TRUE(ended.contains("x9999"));
}

}  // namespace
}  // namespace base
