// Range reads of files that may still be arriving.

#include "desktop/session/filetransfer/download/range_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "base/race.h"
#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace desktop::session::filetransfer::download {
namespace {

// Four pieces of 65536 bytes and 37856 more, so the last piece is a short one.
constexpr std::uint64_t kSize = 300000;

// One offer with a large generated file and an empty one. A test sets its initial faults on the
// agent first and then calls open, which starts the pair, registers the offer and reads the
// manifest before it resolves the id, so the faults are in place before anything is asked of the
// agent. The offer is a member so that it stays alive, and its lease active, for the whole test.
struct RangeFixture : testing::DownloadFixture {
  std::shared_ptr<RemoteOffer> offer;
  RangeFixture() {
    agent.add_generated_file("big", "", "big.bin", kSize, 7);
    agent.add_file("empty", "", "empty", "");
  }
  ResolvedFile open(const std::string& id) {
    start();
    offer = register_remote_offer();
    EXPECT_TRUE(run(fetch_manifest_and_report(offer)));
    auto file = resolve_offered_file(offer, id);
    EXPECT_TRUE(file);
    return *file;
  }
  std::string expected(std::uint64_t offset, std::uint64_t n) { return agent.content_of("big").substr(offset, n); }
};

// The peer stalls after 131072 bytes. The range 1000 to 6000 lies before that point and is served
// while the file has no result yet; the range up to byte 300000 can only end with the file's
// failure.
TEST(RangeReadTest, AnEarlyRangeIsServedBeforeTheFileIsWhole) {
  RangeFixture f;
  f.agent.faults().stall_after["big"] = 131072;
  auto file = f.open("big");
  auto early = f.run(read_file_range(file, 1000, 5000));
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->as_string_view(), f.expected(1000, 5000));
  EXPECT_TRUE(std::holds_alternative<NotYet>(file.file->snapshot_result()));

  // The last bytes wait for verification, which never comes from a stalled peer.
  auto tail = f.run(read_file_range(file, kSize - 100, 100));
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().code, 4);
  EXPECT_EQ(tail.error().message, "the file source stopped");
  // Later reads give the file's failure and start nothing.
  auto again = f.run(read_file_range(file, 0, 10));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the file source stopped");
  // Three reads, one request to the peer: the second joined the download that the first had
  // started, and the third met the recorded failure before it could start one.
  EXPECT_EQ(f.agent.seen().file_reads["big"], 1u);
}

TEST(RangeReadTest, TheLastBytesComeOnceVerifiedAndReadsStopAt64KiB) {
  RangeFixture f;
  auto file = f.open("big");
  // This range ends at the declared size, so its return also proves that the file was verified and
  // stored, which the snapshot below confirms.
  auto tail = f.run(read_file_range(file, kSize - 100, 100));
  ASSERT_TRUE(tail) << tail.error().message;
  EXPECT_EQ(tail->as_string_view(), f.expected(kSize - 100, 100));
  EXPECT_TRUE(std::holds_alternative<SharedContent>(file.file->snapshot_result()));
  // Asks for 1048576 bytes of a 300000 byte file and gets one piece of 65536; the caller has to
  // read on from there.
  auto big = f.run(read_file_range(file, 0, 1 << 20));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 65536u);
  // An offset at the very end is a success with no bytes, not an error.
  auto past = f.run(read_file_range(file, kSize, 10));
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->empty());
}

// A read of no bytes is answered at once for a file that has a size. For an empty file it is the
// one read that can tell whether the file is good, so it downloads and verifies first and reports
// a digest that does not match.
TEST(RangeReadTest, ZeroLengthReads) {
  {
    RangeFixture f;
    auto file = f.open("big");
    auto nothing = f.run(read_file_range(file, 0, 0));
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_FALSE(file.file->started());  // no download for it
  }
  {
    RangeFixture f;
    auto file = f.open("empty");
    auto nothing = f.run(read_file_range(file, 0, 0));
    ASSERT_TRUE(nothing) << nothing.error().message;
    EXPECT_TRUE(std::holds_alternative<SharedContent>(file.file->snapshot_result()));
  }
  {
    RangeFixture f;
    f.agent.faults().short_digest["empty"] = true;
    auto file = f.open("empty");
    auto refused = f.run(read_file_range(file, 0, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the file digest does not match");
  }
}

// A reader that must wait waits once for a whole range, then reads it all
// without waiting.
TEST(RangeReadTest, AWaitForARangeEndsOnceAllOfItCanBeReadAtOnce) {
  RangeFixture f;
  f.agent.faults().hold_after["big"] = 131072;
  auto file = f.open("big");
  // Reads n bytes in pieces of at most 65536, the most one read returns; 70000 bytes take one full
  // piece and one of 4464. A missing or short piece makes the whole answer empty, so a test sees
  // all of the range or nothing.
  auto read_now = [&](std::uint64_t offset, std::size_t n) -> std::optional<std::string> {
    std::string out(n, '\0');
    for (std::size_t at = 0; at < n; at += 65536) {
      const std::size_t piece = std::min<std::size_t>(65536, n - at);
      auto got = read_ready_range(file, offset + at, {reinterpret_cast<std::uint8_t*>(out.data()) + at, piece});
      if (!got || !*got || **got != piece) return std::nullopt;
    }
    return out;
  };
  // The range ends exactly where the peer holds back, so it is complete although the file is not.
  f.run(wait_range_ready(file, 0, 131072));
  EXPECT_EQ(read_now(0, 131072), f.expected(0, 131072));

  // Across the held bytes, and the file's last ones: nothing until they are
  // all there, the last only once verified.
  auto across = f.pair.rt.spawn(wait_range_ready(file, 65536, 131072));
  // Starts at byte 230000, beyond the held point, and ends at the file's size, so it needs both
  // the release and the verification. The wait above spans bytes 65536 to 196608 and crosses the
  // held point at 131072.
  auto tail = f.pair.rt.spawn(wait_range_ready(file, kSize - 70000, 70000));
  f.settle();
  EXPECT_FALSE(across.is_finished());
  EXPECT_FALSE(tail.is_finished());
  EXPECT_EQ(read_now(65536, 131072), std::nullopt);
  // One release is enough for both waits, since they share the file's single download.
  f.agent.faults().release_held.notify_one();
  f.run(across.join());
  f.run(tail.join());
  EXPECT_EQ(read_now(65536, 131072), f.expected(65536, 131072));
  EXPECT_TRUE(std::holds_alternative<SharedContent>(file.file->snapshot_result()));
  EXPECT_EQ(read_now(kSize - 70000, 70000), f.expected(kSize - 70000, 70000));
}

TEST(RangeReadTest, ACancelledOfferEndsAWaitingRead) {
  RangeFixture f;
  // Not a single byte arrives, so the read can only be waiting when the offer is cancelled.
  f.agent.faults().stall_after["big"] = 0;
  auto file = f.open("big");
  auto read = f.pair.rt.spawn(read_file_range(file, 0, 10));
  f.settle();
  EXPECT_FALSE(read.is_finished());
  // Cancelling wakes the read through the offer's lease. Its loop then finds the offer no longer
  // live and gives the offer's failure, which is code 1 with the default text when none was
  // recorded.
  ASSERT_TRUE(f.table->cancel_download("t1"));
  auto got = f.run(read.join());
  // The outer result is the join of the task, the inner one is what the read gave.
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code, 1);
  EXPECT_EQ(got->error().message, "the file transfer ended");
  // A reader waiting for a range hears of it at once too.
  EXPECT_TRUE(f.run(base::timeout(std::chrono::seconds(5), wait_range_ready(file, 0, 10))));
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
