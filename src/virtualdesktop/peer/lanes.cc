/*
 * Turns a lane index into its wire label and back, both from one array.
 */
#include "virtualdesktop/peer/lanes.h"

#include <array>

namespace virtualdesktop::peer {

namespace {
// Position is the lane index: "bulk.0" sits at 5, which is kFirstBulkLane. An initializer left out
// would still compile, as an empty label.
constexpr std::array<std::string_view, kLaneCount> kLabels = {
    "binding",       "input",  "metadata", "interactive.0", "interactive.1",
    "bulk.0",        "bulk.1", "bulk.2",   "bulk.3",        "media.0",
    "media.1",       "media.2", "media.3", "realtime",
};
}  // namespace

std::optional<std::string_view> lane_label(std::size_t index) {
  if (index >= kLaneCount) return std::nullopt;
  return kLabels[index];
}

std::optional<std::size_t> lane_of_label(std::string_view label) {
  for (std::size_t i = 0; i < kLaneCount; ++i) {
    if (kLabels[i] == label) return i;
  }
  return std::nullopt;
}

}  // namespace virtualdesktop::peer
