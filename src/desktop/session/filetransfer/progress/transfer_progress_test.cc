/*
 * Drives a TransferProgress step by step with a manual clock and judges it only by its snapshots
 * and its change signal, the two things a publisher sees. A small fixed manifest keeps the
 * expected totals easy to follow. The cases cover a full upload, signalling, skipped files, an
 * empty total, dismissal, start order and closing.
 */
#include "desktop/session/filetransfer/progress/transfer_progress.h"

#include <gtest/gtest.h>

#include <limits>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing/manual_clock.h"

namespace desktop::session::filetransfer {
namespace {

using namespace std::chrono_literals;

// Type 1 counts as a file and 2 as a directory; 3 serves below as a value that is neither. The
// name comes from the id, so "2" is called "n2".
pb::FileEntry entry(std::string id, int type, std::uint64_t size, std::string parent = "") {
  pb::FileEntry e;
  e.file_id = std::move(id);
  e.parent_id = std::move(parent);
  e.name = "n" + e.file_id;
  e.type = pb::FileEntryType{type};
  e.size_bytes = size;
  return e;
}

struct Fixture {
  // Declared before `progress`, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock goes last.
  base::testing::ManualClock clock;
  TransferProgress progress{"g1", clock};
  base::WatchReceiver<std::uint64_t> changes = progress.subscribe_changes();

  // Reading the value marks it as seen, so each call tells only whether something moved since the
  // previous one.
  bool signalled() {
    bool moved = changes.has_changed();
    (void)changes.get();
    return moved;
  }
  TransferProgress::Entry only() {
    auto all = progress.snapshot();
    // A failed EXPECT doesn't stop the test, so an empty snapshot yields a blank entry instead of
    // being indexed.
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? TransferProgress::Entry{} : all[0];
  }
};

// A directory with two files of 300 and 100 bytes, offered as t1.
struct Manifest {
  // Must stay ahead of `manifest`, whose initializer reads it.
  std::vector<pb::FileEntry> entries{entry("1", 2, 0), entry("2", 1, 300, "1"), entry("3", 1, 100, "1")};
  virtualdesktop::filetransfer::FileManifest manifest = *virtualdesktop::filetransfer::FileManifest::build(
      pb::FileTransferOffer{"t1", 400, "", 3}, entries, virtualdesktop::filetransfer::kNoEntryLimit);
  // The view holds a reference to the offer, so it must not outlive this object.
  ManifestView view() const { return {manifest.offer(), manifest.entries()}; }
};

TEST(TransferProgress, UploadRunsThroughItsPhasesAndFreezesWhenFinal) {
  Fixture f;
  Manifest m;
  f.progress.begin("t1", TransferDirection::upload);
  EXPECT_EQ(f.only().phase, "preparing");
  EXPECT_EQ(f.only().generation, "g1");
  EXPECT_EQ(f.only().direction, "upload");

  for (const auto& e : m.entries) f.progress.add_entry("t1", e);
  EXPECT_EQ(f.only().current_file, "n3");
  EXPECT_EQ(f.only().total_files, 2u);
  EXPECT_EQ(f.only().total_bytes, 400u);

  f.progress.set_manifest(m.view());
  EXPECT_EQ(f.only().phase, "waiting");
  EXPECT_EQ(f.only().current_file, std::nullopt);
  f.progress.add_entry("t1", entry("9", 1, 5));  // after the manifest: ignored
  EXPECT_EQ(f.only().total_files, 2u);

  // Moves time on so that first_bytes_at can be told apart from the start instant.
  f.clock.set_now(f.clock.now() + 1s);
  f.progress.add_file_bytes("t1", "2", "n2", 100);
  f.progress.add_file_bytes("t1", "2", "n2", 50);  // behind: no change
  f.progress.add_file_bytes("t1", "2", "n2", 300);
  EXPECT_EQ(f.only().done_bytes, 300u);
  EXPECT_EQ(f.only().phase, "transferring");
  EXPECT_EQ(f.only().first_bytes_at, f.clock.now());
  // 300 + 100 reaches the total of 400, which switches the phase.
  f.progress.add_file_bytes("t1", "3", "n3", 100);
  EXPECT_EQ(f.only().phase, "verifying");

  f.progress.mark_file_done("t1", "2");
  f.progress.mark_file_done("t1", "2");
  EXPECT_EQ(f.only().completed_files, 1u);

  f.progress.set_phase("t1", TransferPhase::complete, std::nullopt);
  // This and the next two calls come after the final phase and must leave the record as it was.
  f.progress.set_phase("t1", TransferPhase::failed, "late");
  f.progress.mark_file_done("t1", "3");
  f.progress.add_file_bytes("t1", "3", "n3", 500);
  auto done = f.only();
  EXPECT_EQ(done.phase, "complete");
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.completed_files, 1u);
  EXPECT_EQ(done.done_bytes, 400u);

  // The totals of a selection are still rewritten.
  f.progress.set_selection(m.view(), FileIdSet{"3"});
  EXPECT_EQ(f.only().total_files, 1u);
  EXPECT_EQ(f.only().total_bytes, 100u);
}

TEST(TransferProgress, EveryUpdateSignalsExceptAnInvalidEntryWhilePreparing) {
  Fixture f;
  // An unknown id changes no entry and still signals.
  f.progress.mark_file_done("nobody", "1");
  EXPECT_TRUE(f.signalled());
  f.progress.begin("t1", TransferDirection::download);
  EXPECT_TRUE(f.signalled());
  f.progress.add_entry("t1", entry("1", 3, 7));
  EXPECT_FALSE(f.signalled());
  EXPECT_EQ(f.only().total_files + f.only().total_directories, 0u);
  // Adding 2 to the maximum would wrap to 1; the total has to stay at the maximum.
  f.progress.add_entry("t1", entry("2", 1, std::numeric_limits<std::uint64_t>::max()));
  f.progress.add_entry("t1", entry("3", 1, 2));
  EXPECT_TRUE(f.signalled());
  EXPECT_EQ(f.only().total_bytes, std::numeric_limits<std::uint64_t>::max());
}

TEST(TransferProgress, SkippedFilesCountTheRestAsCompleted) {
  Fixture f;
  Manifest m;
  f.progress.begin_prepared(m.view(), TransferDirection::upload, TransferPhase::waiting);
  // An empty set skips nothing, so 2 - 0 = 2 files count as completed. The full set then gives 2 -
  // 2 = 0, replacing the first result.
  f.progress.set_skipped(m.view(), FileIdSet{});
  EXPECT_EQ(f.only().completed_files, 2u);
  f.progress.set_skipped(m.view(), FileIdSet{"1", "2", "3"});
  auto e = f.only();
  EXPECT_EQ(e.completed_files, 0u);
  EXPECT_EQ(e.skipped_files, 2u);
  EXPECT_EQ(e.skipped_directories, 1u);
  EXPECT_EQ(e.skipped_bytes, 400u);
}

TEST(TransferProgress, ZeroTotalVerifiesOnFirstBytes) {
  Fixture f;
  f.progress.begin("t1", TransferDirection::upload);
  // Done and total are both 0 and therefore already equal.
  f.progress.add_file_bytes("t1", "1", "a", 0);
  EXPECT_EQ(f.only().phase, "verifying");
}

TEST(TransferProgress, DismissRemovesOnlyFinishedEntriesAndBeginReplaces) {
  Fixture f;
  f.progress.begin("t1", TransferDirection::upload);
  f.progress.dismiss("t1");
  EXPECT_EQ(f.progress.snapshot().size(), 1u);
  f.progress.set_phase("t1", TransferPhase::failed, "bad");
  EXPECT_EQ(f.only().error, "bad");
  // Beginning the same id again replaces the failed record, error included.
  f.progress.begin("t1", TransferDirection::upload);
  EXPECT_EQ(f.only().phase, "preparing");
  EXPECT_EQ(f.only().error, std::nullopt);
  f.progress.set_phase("t1", TransferPhase::cancelled, std::nullopt);
  f.progress.dismiss("t1");
  EXPECT_TRUE(f.progress.snapshot().empty());
}

TEST(TransferProgress, SnapshotIsInStartOrder) {
  Fixture f;
  // The clock stands still for these three, so only the start counter can keep them in order. "0"
  // begins 1 ms later and comes last, although it would sort first by name.
  for (const char* id : {"c", "a", "b"}) f.progress.begin(id, TransferDirection::upload);
  f.clock.set_now(f.clock.now() + 1ms);
  f.progress.begin("0", TransferDirection::upload);
  std::vector<std::string> ids;
  for (const auto& e : f.progress.snapshot()) ids.push_back(e.transfer_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "0"}));
}

TEST(TransferProgress, ClosingTheChangesEndsEveryReceiver) {
  Fixture f;
  f.progress.close_changes();
  // Subscribing after the close takes the other path, a receiver from a short-lived sender, while
  // `f.changes` loses the real one.
  base::WatchReceiver<std::uint64_t> later = f.progress.subscribe_changes();
  // Both wait no more: their sender is gone.
  bool first = true, second = true;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> base::Task<void> {
    first = co_await f.changes.changed();
    second = co_await later.changed();
  }, boost::asio::detached);
  io.run();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  f.progress.begin("t1", TransferDirection::upload);  // still updates, signals nobody
  EXPECT_EQ(f.progress.snapshot().size(), 1u);
}

}  // namespace
}  // namespace desktop::session::filetransfer
