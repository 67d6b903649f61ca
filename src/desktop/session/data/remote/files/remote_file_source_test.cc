// A session's drag or copy of files as the local side takes it, against the
// file-offering agent.

#include "desktop/session/data/remote/files/remote_file_source.h"

#include <gtest/gtest.h>

#include "desktop/session/data/remote/files/offered_files.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace desktop::session::data::remote_files {
namespace {

// A drag of a folder "d" holding "a", and of "b" beside it, taken through the offer form. At
// 100000 bytes "a" is longer than the 65536 a read may return, so reading it takes several steps.
// The manifest is not read until a test prepares the offer or reads a file.
struct SourceFixture : dl::testing::DownloadFixture {
  std::shared_ptr<dl::RemoteOffer> offer;
  std::shared_ptr<CopySource> source = std::make_shared<CopySource>(CopySource{"drag-1", DataLease()});
  std::shared_ptr<RemoteFileSource> files;
  SourceFixture() {
    agent.add_directory("d", "", "folder");
    agent.add_file("a", "d", "a.txt", std::string(100000, 'a'));
    agent.add_file("b", "", "b.txt", "bee");
    start();
    offer = register_remote_offer(false);
    files = RemoteFileSource::for_offer(nullptr, source, offer);
  }
  // Reads a whole file through the source, as a local reader does.
  base::Result<std::string, Status> read_whole(const std::string& id) {
    auto reader = files->open_file(id);
    if (!reader) return base::make_unexpected(reader.error());
    std::string out;
    for (;;) {
      // Asks for 1 MiB on purpose: a read may return less than asked, and the check below holds it
      // to 65536 bytes. With full reads "a" arrives as 65536 and 34464 bytes, then an empty read
      // ends the loop.
      auto bytes = run((*reader)->read_at(out.size(), 1 << 20));
      if (!bytes) return base::make_unexpected(bytes.error());
      if (bytes->empty()) return out;
      EXPECT_LE(bytes->size(), 65536u);
      out += bytes->as_string_view();
    }
  }
  // Stops at the first result or cancel, whichever comes, or after 50 rounds. On a timeout it
  // reports nothing itself, so callers check what was seen.
  void wait_for_result() {
    for (int i = 0; i < 50 && agent.seen().results.empty() && agent.seen().cancels.empty(); ++i) settle();
  }
};

// A copy's files open once the session's manifest of them is read; a newer
// copy meanwhile leaves them unopened, and the session hears that the offer
// ended.
TEST(RemoteFileSourceTest, ACopySupersededWhileItsManifestIsReadOpensNothing) {
  dl::testing::DownloadFixture f;
  f.agent.add_file("a", "", "a.txt", "alpha");
  // Stalls the manifest from its start, so the opening is still waiting when the copy is
  // superseded.
  f.agent.faults().manifest_stall_after = 0;
  f.start();
  dtv1::ClipboardSource clipboard;
  clipboard.sequence = 4;
  DataLease copy;
  // Spawned rather than run to its end, because the test has to cancel the lease while the opening
  // is under way.
  auto opening = f.pair.rt.spawn(
      open_copied_files(f.pair.rt.executor(), f.table, f.agent.offer(), nullptr, clipboard, copy, f.pair.client));
  f.settle();
  // Shows that the manifest read had begun, so the cancel below hits the wait and not the start.
  EXPECT_EQ(f.agent.seen().manifest_reads, 1u);
  copy.cancel();
  auto joined = f.run(opening.join());
  // The outer result is the join's and the inner one the opening's: the task must finish normally
  // and return an error.
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().code, 10);
  EXPECT_EQ(joined->error().message, "the file reference was superseded");
  // The cancel may reach the agent after the opening has returned, so it is waited for.
  for (int i = 0; i < 20 && f.agent.seen().cancels.empty(); ++i) f.settle();
  EXPECT_EQ(f.agent.seen().cancels, std::vector<std::string>{"t1"});
}

// Runs once as a copy, with no drag id, and once as a drag; the id decides which text the error
// carries. The offer itself stays live, so the refusal can come from nothing but the ended source
// lease.
TEST(RemoteFileSourceTest, AnEndedCopyOrDragAnswersWithoutTheSession) {
  for (auto drag : {std::optional<std::string>(), std::optional<std::string>("drag-1")}) {
    SourceFixture f;
    auto source = std::make_shared<CopySource>(CopySource{drag, DataLease()});
    source->lease.cancel();
    auto files = RemoteFileSource::for_offer(nullptr, source, f.offer);
    const char* text = drag ? "the drag ended" : "the copy was superseded";
    auto prepared = f.run(files->files_ready());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, 10);
    EXPECT_EQ(prepared.error().message, text);
    auto opened = files->open_file("a");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, text);
    // Leaves time for a stray request or result to show up before their absence is checked.
    f.settle();
    EXPECT_EQ(f.agent.seen().manifest_reads, 0u);
    EXPECT_TRUE(f.agent.seen().results.empty());
  }
}

// A drag's files last while its offer does, not while the drag does: the
// target reads them after the drop, once the drag is finished.
TEST(RemoteFileSourceTest, ADragsFilesLastAsLongAsItsOffer) {
  dl::testing::DownloadFixture f;
  f.agent.add_file("b", "", "b.txt", "bee");
  f.start();
  auto opened = f.run(open_dragged_files(f.table, f.agent.offer(), nullptr, "drag-1"));
  ASSERT_TRUE(opened) << opened.error().message;
  auto reader = opened->files->open_file("b");
  ASSERT_TRUE(reader) << reader.error().message;
  auto bytes = f.run((*reader)->read_at(0, 3));
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->as_string_view(), "bee");
  opened->lease.cancel();  // the session withdrew the offer
  // Tries a new opening after the withdrawal; the reader opened earlier is not tested again.
  auto after = opened->files->open_file("b");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, "the drag ended");
}

// Covers the form with neither offer nor paste: preparing succeeds, opening fails, and an accepted
// delivery sends no result. Reading a format still works, because it goes to `formats` and needs
// no files.
TEST(RemoteFileSourceTest, ACopyWithoutFilesHasNothingToOpenAndReadsItsFormats) {
  SourceFixture f;
  auto formats = std::make_shared<data::testing::BytesSource>("hi");
  auto files = RemoteFileSource::without_files(formats, f.source);
  EXPECT_TRUE(f.run(files->files_ready()));
  EXPECT_EQ(files->delegate(), nullptr);
  auto opened = files->open_file("a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, 5);
  EXPECT_EQ(opened.error().message, "no files were offered");
  auto text = f.run(files->read("text/plain"));
  ASSERT_TRUE(text);
  files->delivered(DeliveryOutcome::accepted);
  f.settle();
  EXPECT_TRUE(f.agent.seen().results.empty());
}

// Each case takes a fresh drag through preparing, an optional read of "a" and one answer, then
// compares what the agent was told.
TEST(RemoteFileSourceTest, TheTargetsAnswerDecidesWhatTheSessionHears) {
  struct Case {
    DeliveryOutcome outcome;
    bool read_a;
    std::vector<std::string> delivered, skipped;
    // When set, the session must hear a cancel and no result, and the two lists are not looked at.
    bool cancel;
  } cases[] = {
      {DeliveryOutcome::accepted, true, {"d", "a"}, {"b"}, false},
      {DeliveryOutcome::skipped, true, {}, {"d", "a", "b"}, false},
      {DeliveryOutcome::cancelled, false, {}, {}, true},
  };
  for (const auto& c : cases) {
    SourceFixture f;
    ASSERT_TRUE(f.run(f.files->files_ready()));
    ASSERT_TRUE(f.run(f.files->files_ready())) << "a prepared offer is prepared again without the session";
    auto seen = f.agent.seen();
    EXPECT_EQ(seen.manifest_reads, 1u);
    EXPECT_EQ(seen.requests.size(), 1u);
    // A folder has no bytes to read. The manifest is bound by now, so the refusal comes on opening
    // and not on the first read.
    auto dir = f.files->open_file("d");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message, "the regular file was not offered");
    if (c.read_a) {
      auto a = f.read_whole("a");
      ASSERT_TRUE(a) << a.error().message;
      EXPECT_EQ(*a, std::string(100000, 'a'));
    }
    f.files->delivered(c.outcome);
    f.wait_for_result();
    seen = f.agent.seen();
    if (c.cancel) {
      EXPECT_EQ(seen.cancels, (std::vector<std::string>{"t1"}));
      EXPECT_TRUE(seen.results.empty());
      continue;
    }
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_EQ(seen.results[0].file_ids, c.delivered);
    EXPECT_EQ(seen.results[0].skipped_file_ids, c.skipped);
    // Skipped files are no failure, so the result carries no error in either case.
    EXPECT_FALSE(seen.results[0].error);
  }
}

// The failure is kept with the offer: a second preparation returns the same error and neither asks
// again nor reports a second result.
TEST(RemoteFileSourceTest, AnUnconfirmedChoiceFailsOnceAndIsNotAskedAgain) {
  SourceFixture f;
  f.agent.faults().never_confirm = true;
  auto prepared = f.run(f.files->files_ready());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().code, 4);
  EXPECT_EQ(prepared.error().message, "the file choice was not confirmed");
  // Lets the failure's own report arrive first, so that a second one would be seen as an extra
  // result.
  f.wait_for_result();
  auto again = f.run(f.files->files_ready());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the file choice was not confirmed");
  f.settle();
  auto seen = f.agent.seen();
  EXPECT_EQ(seen.requests.size(), 1u);
  ASSERT_EQ(seen.results.size(), 1u);
  // Stops here when the error is absent, since the next line looks inside it.
  ASSERT_TRUE(seen.results[0].error);
  EXPECT_EQ(seen.results[0].error->message, "the file choice was not confirmed");
}

TEST(RemoteFileSourceTest, AFileOpenedBeforeTheManifestArrivedWaitsForIt) {
  // A drop target may read the file before the session's side got ready.
  SourceFixture f;
  auto missing = f.files->open_file("zzz");
  ASSERT_TRUE(missing) << "known only once the manifest is there";
  // This read brings in the manifest while the reader for "zzz" is already open.
  auto b = f.read_whole("b");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(*b, "bee");
  // With the manifest there, the unknown id turns into an error on the read instead of on the
  // opening. The single manifest read checked below served both files.
  auto read = f.run((*missing)->read_at(0, 10));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "the regular file was not offered");
  EXPECT_EQ(f.agent.seen().manifest_reads, 1u);
}

// The digest covers the whole file, so a bad byte shows once the last one is in. Bytes handed out
// before that stay with the reader, but the end of the file must be withheld.
TEST(RemoteFileSourceTest, AFlippedByteFailsTheLastReadAndNeverShowsTheBadEnd) {
  SourceFixture f;
  // Byte 99990 lies in the second part, 65536 to 99999, so the first read of 65536 bytes holds
  // good bytes alone.
  f.agent.faults().flip_byte_at["a"] = 99990;
  // The rest waits until the early read is answered; otherwise the whole file
  // may arrive and fail before that read is asked.
  f.agent.faults().hold_after["a"] = 65536;
  ASSERT_TRUE(f.run(f.files->files_ready()));
  auto reader = f.files->open_file("a");
  ASSERT_TRUE(reader);
  auto early = f.run((*reader)->read_at(0, 65536));
  ASSERT_TRUE(early) << "early bytes are served before the file is verified";
  EXPECT_EQ(early->size(), 65536u);
  // Lets the remaining 34464 bytes come, which completes the file and makes the digest check
  // possible.
  f.agent.faults().release_held.notify_one();
  auto last = f.run((*reader)->read_at(65536, 65536));
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message, "the file digest does not match");
  // read_ready() must not become a way around the failure, neither for the bad end nor for the
  // part that was served before.
  std::vector<std::uint8_t> out(65536);
  EXPECT_FALSE((*reader)->read_ready(65536, out)) << "the bad end never shows";
  EXPECT_FALSE((*reader)->read_ready(0, out)) << "a failed file's bytes are gone";
  f.wait_for_result();
  ASSERT_EQ(f.agent.seen().results.size(), 1u);
  EXPECT_EQ(f.agent.seen().results[0].error->message, "the file digest does not match");
}

}  // namespace
}  // namespace desktop::session::data::remote_files
