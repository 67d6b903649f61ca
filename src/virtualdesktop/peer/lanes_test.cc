/*
 * Checks the lane table against a second list written out by hand, so a label moved or renamed in
 * the table alone fails here.
 */
#include "virtualdesktop/peer/lanes.h"

#include <gtest/gtest.h>

namespace virtualdesktop::peer {
namespace {

TEST(LaneTable, LabelsInIndexOrderAndBack) {
  const char* expected[kLaneCount] = {"binding",       "input",  "metadata", "interactive.0",
                                      "interactive.1", "bulk.0", "bulk.1",   "bulk.2",
                                      "bulk.3",        "media.0", "media.1", "media.2",
                                      "media.3",       "realtime"};
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    ASSERT_TRUE(lane_label(i));
    EXPECT_EQ(*lane_label(i), expected[i]);
    EXPECT_EQ(lane_of_label(expected[i]), i);
    EXPECT_EQ(lane_is_ordered(i), i != kRealtimeLane);
  }
  // The first index past the end, since kLaneCount is 14.
  EXPECT_FALSE(lane_label(14));
  // Bulk labels stop at 3, and a match is exact, case included.
  EXPECT_FALSE(lane_of_label("bulk.4"));
  EXPECT_FALSE(lane_of_label("Binding"));
  EXPECT_FALSE(lane_of_label(""));
}

}  // namespace
}  // namespace virtualdesktop::peer
