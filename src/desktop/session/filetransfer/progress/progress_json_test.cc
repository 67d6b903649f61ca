/*
 * Checks the rate arithmetic on a table of byte counts and durations, then the exact text of a
 * serialized entry. Comparing the whole dump pins the member order, the nulls and which counts are
 * strings. A second pass over the same entry covers the optional texts once set and a machine
 * without a row.
 */
#include "desktop/session/filetransfer/progress/progress_json.h"

#include <gtest/gtest.h>

#include <limits>

namespace desktop::session::filetransfer {
namespace {

using namespace std::chrono_literals;
using Entry = ::desktop::session::TransferProgress;

// Counts back from a fixed last update at 100 s. Without `elapsed` no first content is recorded,
// and a negative one puts it after the last update.
Entry timed(std::uint64_t bytes, std::optional<std::chrono::nanoseconds> elapsed) {
  Entry e;
  e.done_bytes = bytes;
  e.updated_at = std::chrono::steady_clock::time_point(100s);
  if (elapsed) e.first_bytes_at = e.updated_at - *elapsed;
  return e;
}

TEST(ProgressJson, RateIsTheAverageRoundedHalfAway) {
  struct Case {
    std::uint64_t bytes;
    std::optional<std::chrono::nanoseconds> elapsed;
    std::uint64_t rate;
  };
  // 300 bytes in half a second are 600 per second. The three rows without a positive duration give
  // 0, and the last goes past the 64-bit range and saturates.
  for (const auto& c : std::vector<Case>{{300, 500ms, 600},
                                         {10, 4s, 3},
                                         {10, std::nullopt, 0},
                                         {10, 0s, 0},
                                         {10, -1s, 0},
                                         {std::numeric_limits<std::uint64_t>::max(), 1ns,
                                          std::numeric_limits<std::uint64_t>::max()}}) {
    EXPECT_EQ(average_bytes_per_second(timed(c.bytes, c.elapsed)), c.rate) << c.bytes;
  }
}

TEST(ProgressJson, WritesEveryMemberInNameOrder) {
  Entry e = timed(300, 500ms);
  e.transfer_id = "upload-1";
  e.phase = "transferring";
  e.generation = "g";
  e.direction = "upload";
  e.total_bytes = std::numeric_limits<std::uint64_t>::max();
  e.total_files = 2;
  // Two rows share the id to show that the first one wins.
  const std::vector<MachineName> rows{{"m1", "first"}, {"m1", "second"}};
  auto j = serialize_transfer_progress(e, "m1", rows);
  EXPECT_EQ(j.dump(),
            R"({"bytes_per_second":600,"completed_files":"0","current_file":null,"direction":"upload",)"
            R"("error":null,"generation":"g","id":"upload-1","machine":"first","machine_id":"m1",)"
            R"("phase":"transferring","skipped_bytes":"0","skipped_directories":"0","skipped_files":"0",)"
            R"("total_bytes":"18446744073709551615","total_directories":"0","total_files":"2",)"
            R"("transferred_bytes":"300"})");
  e.current_file = "a.txt";
  e.error = "broken";
  // No row has this id, so the id itself stands in as the name.
  auto k = serialize_transfer_progress(e, "m9", rows);
  EXPECT_EQ(k["machine"], "m9");
  EXPECT_EQ(k["current_file"], "a.txt");
  EXPECT_EQ(k["error"], "broken");
  EXPECT_EQ(k["bytes_per_second"], 0);  // a row with an error is not moving
}

}  // namespace
}  // namespace desktop::session::filetransfer
