// The download steps against the file-offering agent over the in-memory
// transport: manifest reading, the one confirmed choice, content checks,
// results and cancels towards the session, and the end of the connection.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/delivery.h"
#include "desktop/session/filetransfer/download/manifest_reader.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"
#include "desktop/session/filetransfer/download/transfer_results.h"

namespace desktop::session::filetransfer::download {
namespace {

using testing::DownloadFixture;
using ContentResult = base::Result<SharedContent, Status>;

// Reads stored content back through its own read(), in pieces of at most 65536 bytes, and moves on
// by the size each piece really had, so short reads still join up. EXPECT does not stop the
// function, so the break is what keeps a failed or empty read from looping forever.
std::string read_content(const StoredContent& c) {
  std::string out;
  for (std::uint64_t at = 0; at < c.len();) {
    auto piece = c.read(at, 65536);
    EXPECT_TRUE(piece && !piece->empty());
    if (!piece || piece->empty()) break;
    out += piece->as_string_view();
    at += piece->size();
  }
  return out;
}

// Gives the phase of the first progress entry with this id, or an empty string when there is none,
// so a missing entry shows up as a failed comparison with the expected phase.
std::string phase_of(const TransferProgress& progress, const std::string& id) {
  for (const auto& e : progress.snapshot()) {
    if (e.transfer_id == id) return e.phase;
  }
  return "";
}

// An offer of a folder and two files, its manifest read.
struct ThreeEntries : DownloadFixture {
  // The table holds its offers weakly, so this handle is what keeps the offer alive between steps.
  // Tests reset it to make the offer end.
  std::shared_ptr<RemoteOffer> offer;
  // The entries are added before the agent starts, which leaves a test room to add more entries or
  // set faults before open(). The default f1 is 100000 bytes long, so a fault at byte 77777 falls
  // inside it.
  explicit ThreeEntries(std::string f1 = std::string(100000, 'a'), std::string f2 = "hello") {
    agent.add_directory("dir", "", "folder");
    agent.add_file("f1", "dir", "one.bin", std::move(f1));
    agent.add_file("f2", "", "two.txt", std::move(f2));
  }
  // Starts the session, registers the offer and reads its manifest, in that order. A failing
  // ASSERT here returns from open() only; the calling test goes on.
  void open() {
    start();
    offer = register_remote_offer();
    auto m = run(fetch_manifest_and_report(offer));
    ASSERT_TRUE(m) << m.error().message;
  }
  // Resolving enters the file in the offer's map, then the download runs to its end. An id that
  // cannot be resolved comes back as the same kind of error as a failed download.
  ContentResult download(const std::string& id) {
    auto file = resolve_offered_file(offer, id);
    if (!file) return base::make_unexpected(file.error());
    return run(download_file(*file));
  }
};

TEST(DownloadTest, TwoFilesStartedTogetherShareOneConfirmedChoice) {
  ThreeEntries f(std::string(300000, 'x'), "hello");
  f.open();
  auto a = resolve_offered_file(f.offer, "f1");
  auto b = resolve_offered_file(f.offer, "f2");
  ASSERT_TRUE(a && b);
  start_file_download(*a);
  start_file_download(*b);
  start_file_download(*a);  // a second start runs nothing more
  // The first file is waited for without starting it again, while the second goes through
  // download_file although it was already started. Both must end with the stored content of the
  // one running download.
  auto got_a = f.run(wait_stored_file(*a));
  auto got_b = f.run(download_file(*b));
  ASSERT_TRUE(got_a) << got_a.error().message;
  ASSERT_TRUE(got_b) << got_b.error().message;
  EXPECT_EQ(read_content(**got_a), std::string(300000, 'x'));
  EXPECT_EQ(read_content(**got_b), "hello");

  auto seen = f.agent.seen();
  ASSERT_EQ(seen.requests.size(), 1u);
  // The single request names every entry of the manifest, the folder included, and not just the
  // file whose start happened to send it. That is why the second file needs no request of its own.
  EXPECT_EQ(seen.requests[0].file_ids, (std::vector<std::string>{"dir", "f1", "f2"}));
  EXPECT_TRUE(seen.requests[0].clipboard);
  EXPECT_EQ(seen.file_reads["f1"], 1u);
  EXPECT_EQ(seen.manifest_reads, 1u);
  // Storing the files sends no result by itself. The result belongs to the delivery step, which
  // this test never takes.
  EXPECT_TRUE(seen.results.empty());

  // A second fetch reads nothing again; a directory is not a file to resolve.
  ASSERT_TRUE(f.run(fetch_manifest_and_report(f.offer)));
  EXPECT_EQ(f.agent.seen().manifest_reads, 1u);
  auto dir = resolve_offered_file(f.offer, "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "the regular file was not offered");
}

// Each bad stream fails the file and sends exactly one result with the failure.
TEST(DownloadTest, ABadStreamFailsTheFileAndIsReportedOnce) {
  // Each case sets one fault on the agent and gives the exact code and message that must reach
  // both the caller and the session.
  struct Case {
    const char* name;
    void (*fault)(testing_agent::FileOfferAgent::Faults&);
    int code;
    const char* message;
  } cases[] = {
      {"one byte past the size", [](testing_agent::FileOfferAgent::Faults& x) { x.extra_byte["f1"] = true; }, 15, "the file exceeds its declared size"},
      {"a flipped byte", [](testing_agent::FileOfferAgent::Faults& x) { x.flip_byte_at["f1"] = 77777; }, 15, "the file digest does not match"},
      {"a 31-byte digest", [](testing_agent::FileOfferAgent::Faults& x) { x.short_digest["f1"] = true; }, 15, "the file digest does not match"},
      {"an unconfirmed choice", [](testing_agent::FileOfferAgent::Faults& x) { x.never_confirm = true; }, 4,
       "the file choice was not confirmed"},
      {"a refused choice",
       [](testing_agent::FileOfferAgent::Faults& x) {
         // The refusal is optional, so it has to be created before its code and message can be
         // set.
         x.refuse_choice.emplace();
         x.refuse_choice->code = 9;
         x.refuse_choice->message = "the files are gone";
       },
       9, "the files are gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ThreeEntries f;
    c.fault(f.agent.faults());
    f.open();
    auto got = f.download("f1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, c.code);
    EXPECT_EQ(got.error().message, c.message);
    // A later failure of another file sends nothing more.
    (void)f.download("f2");
    // Lets outstanding sends reach the agent before its record is read. Without this a second,
    // unwanted result could still be on its way and the count of one would prove nothing.
    f.settle();
    auto seen = f.agent.seen();
    ASSERT_EQ(seen.results.size(), 1u);
    ASSERT_TRUE(seen.results[0].error);
    EXPECT_EQ(seen.results[0].error->message, c.message);
    // A failed transfer lists no files as received, whatever was stored before the failure.
    EXPECT_TRUE(seen.results[0].file_ids.empty());
    EXPECT_EQ(phase_of(f.progress, "t1"), "failed");
    // One bad file ends the lease of the whole offer, so the other files of the transfer stop with
    // it.
    EXPECT_FALSE(f.offer->lease().is_active());
  }
}

TEST(DownloadTest, ManifestPartsUpToTheLimitBind) {
  // The chunk is the size of the parts in which the agent sends the manifest. With 1 byte each
  // record is split over many parts and must be joined; 262144 bytes is the largest part accepted,
  // and 262145 is refused.
  struct Case {
    std::size_t chunk;
    int entries;
    bool binds;
  } cases[] = {{1, 5, true}, {262144, 6000, true}, {262145, 6000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk);
    DownloadFixture f;
    for (int i = 0; i < c.entries; ++i) {
      f.agent.add_file("id-" + std::to_string(i), "", "a-rather-long-file-name-number-" + std::to_string(i), "x");
    }
    // The long manifest must be larger than 262145 bytes, or the agent could never fill a part one
    // byte over the limit and the refusal case would test a smaller part. For the five short
    // entries it is enough that there is something to send.
    ASSERT_GT(f.agent.manifest_bytes().size(), c.entries > 5 ? 262145u : 0u);
    f.agent.faults().manifest_chunk = c.chunk;
    f.start();
    auto offer = f.register_remote_offer();
    auto m = f.run(fetch_manifest_and_report(offer));
    if (c.binds) {
      ASSERT_TRUE(m) << m.error().message;
      EXPECT_EQ(m->entries().size(), static_cast<std::size_t>(c.entries));
      EXPECT_TRUE(f.table->lookup_download("t1"));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().code, 15);
      EXPECT_EQ(m.error().message, "the manifest ended or has an invalid part");
      // A manifest that failed to read is never bound, so the live offer still has nothing to look
      // up.
      EXPECT_FALSE(f.table->lookup_download("t1"));
      f.settle();
      // The fetch reports its own failure: one result goes to the session without the test sending
      // any.
      EXPECT_EQ(f.agent.seen().results.size(), 1u);
    }
  }
}

TEST(DownloadTest, AManifestPastTheLimitsIsRefusedBeforeItIsHeld) {
  DownloadFixture f;
  f.agent.add_file("a", "", "a.txt", "x");
  f.start();
  // An offer of 10^8 entries is refused before any channel opens.
  auto huge = f.agent.offer();
  // The changed copy of the agent's offer takes its own id and claims far more entries than the
  // agent has. Registration still succeeds; the count is judged when the manifest is fetched.
  huge.transfer_id = "huge";
  huge.entry_count = 100'000'000;
  auto offer = f.table->register_remote_offer(huge, true);
  ASSERT_TRUE(offer);
  auto m = f.run(fetch_manifest_and_report(*offer));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, 8);
  EXPECT_EQ(m.error().message, "the offer exceeds its entry policy");
  f.settle();
  // No manifest channel was opened, so the claimed count alone led to the refusal. The session
  // still gets one result for it.
  EXPECT_EQ(f.agent.seen().manifest_reads, 0u);
  ASSERT_EQ(f.agent.seen().results.size(), 1u);
  EXPECT_EQ(f.agent.seen().results[0].error->code, 8);
}

// One manifest read on its content channel: entries are counted while it
// still arrives, each message is waited for at most 30 seconds, the offer's
// lease ends it, and the channel is ended with code 1 after a verified
// manifest and 2 after anything else.
TEST(DownloadTest, AManifestReadCountsEntriesAsTheyArriveAndEndsItsChannelByItsOutcome) {
  using namespace std::chrono_literals;
  using virtualdesktop::transport::ErrorCode;
  // The pauses tell a limit per message from a limit on the whole read: 8 records of 19 bytes make
  // 152 bytes, or 7 parts of 24, and 6 pauses of 29 seconds add up to 174 seconds, yet that read
  // must succeed.
  struct Case {
    const char* name;
    std::chrono::milliseconds pause;  // before each part after the first
    bool stall;                       // nothing after the first two parts
    bool end_lease;                   // the offer's lease ends meanwhile
    int code;                         // 0: bound
    const char* message;
    ErrorCode closed;
  } cases[] = {
      {"a part every 29 seconds", 29s, false, false, 0, nullptr, ErrorCode::NoError},
      {"silent for 30 seconds", 0ms, true, false, 4, "the manifest source stopped", ErrorCode::Cancelled},
      {"the lease ends", 0ms, true, true, 1, "the manifest read ended", ErrorCode::Cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFixture f;
    // Records of 19 bytes in parts of 24: each part completes about one.
    for (int i = 0; i < 8; ++i) f.agent.add_file("id-" + std::to_string(i), "", "file-" + std::to_string(i), "x");
    f.agent.faults().manifest_chunk = 24;
    f.agent.faults().manifest_pause = c.pause;
    // 48 bytes are exactly two parts. They hold two whole records (38 bytes) and 10 bytes of a
    // third, and then the agent falls silent.
    if (c.stall) f.agent.faults().manifest_stall_after = 48;
    f.start();
    auto offer = f.register_remote_offer();
    // The read is spawned and not run to its end, so that the progress can be looked at, and the
    // lease ended, while it is still waiting for parts.
    auto read = f.pair.rt.spawn(read_offer_manifest(offer, f.table));
    f.settle();  // the first parts are in; virtual time has barely moved
    // Gives the file total shown for the transfer, or 0 while it has no progress entry.
    auto counted = [&] {
      for (const auto& e : f.progress.snapshot()) {
        if (e.transfer_id == "t1") return e.total_files;
      }
      return std::uint64_t{0};
    };
    // Above 0 and below 8 together show that entries are counted while the manifest arrives, not
    // all at once when it is complete.
    EXPECT_GT(counted(), 0u);
    EXPECT_LT(counted(), 8u);
    // The agent is silent in this case too, but ending the lease must end the read with its own
    // error and not with the one for a source that stopped.
    if (c.end_lease) offer->lease().cancel();
    auto joined = f.run(read.join());
    // The outer result says whether the spawned task could be joined; the inner one is the outcome
    // of the read.
    ASSERT_TRUE(joined);
    auto& got = *joined;
    if (c.code == 0) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->entries().size(), 8u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, c.message);
    }
    // Both stalled cases end with 2, since the third record never became whole. A finished read
    // must show 8: counting again after the last part would give more.
    EXPECT_EQ(counted(), c.code == 0 ? 8u : 2u) << "each entry once";
    f.settle();
    // Comparing the whole list checks that the channel ended exactly once as well as with which
    // code.
    EXPECT_EQ(f.agent.seen().manifest_ends, std::vector<ErrorCode>{c.closed});
  }
  // An offer whose lease ended before the read asks for nothing.
  DownloadFixture f;
  f.agent.add_file("a", "", "a", "x");
  f.start();
  auto offer = f.register_remote_offer();
  // The lease ends before the read begins, so the read must notice it up front and open no
  // channel.
  offer->lease().cancel();
  auto got = f.run(read_offer_manifest(offer, f.table));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the manifest read ended");
  f.settle();
  EXPECT_EQ(f.agent.seen().manifest_reads, 0u);
}

// What the target took decides the result: with mode "none" nothing (every
// entry skipped, folders too); with the files it started to read, a file it
// opened but never read is skipped unless it is empty (then it is made); a
// list of skipped names must name each entry once, and an empty list needs
// every file stored.
TEST(DownloadTest, TheTargetsChoiceDecidesWhatTheResultLists) {
  // Adds an empty file to the usual three entries before the manifest is read. Each block takes a
  // new fixture because a transfer gets only one result.
  auto with_empty = [] {
    auto f = std::make_unique<ThreeEntries>();
    f->agent.add_file("f3", "", "empty", "");
    f->open();
    return f;
  };
  {
    auto f = with_empty();
    ASSERT_TRUE(f->run(deliver_started_files(f->offer, DeliveryMode::none)));
    f->settle();
    auto seen = f->agent.seen();
    ASSERT_EQ(seen.results.size(), 1u);
    EXPECT_TRUE(seen.results[0].file_ids.empty());
    EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"dir", "f1", "f2", "f3"}));
    EXPECT_TRUE(seen.file_reads.empty());
  }
  {
    auto f = with_empty();
    ASSERT_TRUE(f->download("f1"));
    // Resolving marks a file as opened without reading it. So f1 is stored, while f2 with its 5
    // bytes and the empty f3 are only entered in the offer's map.
    ASSERT_TRUE(resolve_offered_file(f->offer, "f2"));
    ASSERT_TRUE(resolve_offered_file(f->offer, "f3"));
    auto done = f->run(deliver_started_files(f->offer, DeliveryMode::started));
    ASSERT_TRUE(done) << done.error().message;
    f->settle();
    auto seen = f->agent.seen();
    ASSERT_EQ(seen.results.size(), 1u);
    // The folder counts as received beside the stored files. The empty f3 moves to this list
    // because delivery fetches it, while f2 is left unread and listed as skipped.
    EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"dir", "f1", "f3"}));
    EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"f2"}));
    EXPECT_EQ(seen.file_reads.count("f2"), 0u);
    EXPECT_EQ(seen.file_reads.count("f3"), 1u) << "the empty file is made";
  }
  // The cases are a name given twice, a name not in the offer, and no names at all while no file
  // has been stored.
  struct Named {
    std::vector<std::string> skipped;
    int code;
    const char* message;
  } named[] = {
      {{"f2", "f2"}, 3, "the native skipped selection is invalid"},
      {{"nope"}, 3, "the native skipped selection is invalid"},
      {{}, 9, "the chosen files have not all been verified"},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.message);
    auto f = with_empty();
    auto done = f->run(deliver_with_skipped_names(f->offer, c.skipped));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, c.code);
    EXPECT_EQ(done.error().message, c.message);
    f->settle();
    auto seen = f->agent.seen();
    ASSERT_EQ(seen.results.size(), 1u) << "the failure is the transfer's result";
    ASSERT_TRUE(seen.results[0].error);
    EXPECT_EQ(seen.results[0].error->message, c.message);
  }
}

TEST(DownloadTest, ADownloadThatCannotStartRecordsWhy) {
  ThreeEntries f;
  f.open();
  auto file = resolve_offered_file(f.offer, "f2");
  ASSERT_TRUE(file);
  f.table.reset();  // the session is gone
  // The start returns nothing, so a failure to start has to be left in the file's record, where
  // later waiters find it.
  start_file_download(*file);
  // The record is read at once, with no wait in between: the failure must be there by the time the
  // start returns.
  auto result = file->file->snapshot_result();
  ASSERT_TRUE(std::holds_alternative<Status>(result));
  EXPECT_EQ(std::get<Status>(result).code, 14);
  EXPECT_EQ(std::get<Status>(result).message, "the connection ended");
  auto waited = f.run(wait_stored_file(*file));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "the connection ended");

  // Once maintenance has begun, the refusal is the file's result.
  ThreeEntries g;
  g.open();
  auto other = resolve_offered_file(g.offer, "f2");
  ASSERT_TRUE(other);
  // The file is a by-value parameter and the lambda captures nothing, so the coroutine owns all it
  // uses after its first suspension, even when the lambda object is gone.
  auto refused = g.run([](ResolvedFile file) -> base::Task<FileResult> {
    // The hold lives until the coroutine ends, so the start below is made while data operations
    // are drained.
    auto hold = co_await data::drain_data_operations();
    start_file_download(file);
    co_return file.file->snapshot_result();
  }(*other));
  ASSERT_TRUE(std::holds_alternative<Status>(refused));
  EXPECT_EQ(std::get<Status>(refused).code, 14);
  EXPECT_EQ(std::get<Status>(refused).message, "the desktop is exiting for maintenance");
}

TEST(DownloadTest, AFileLargerThanTheAllowanceIsRefusedBeforeAnyByte) {
  ThreeEntries f(std::string(5000, 'b'));
  // The fixture is started by hand instead of through open(), because the limit must be in the
  // parts the table is made from. The file of 5000 bytes is over the limit of 4096.
  f.start([](DownloadTableParts& p) { p.storage.file = 4096; });
  f.offer = f.register_remote_offer();
  ASSERT_TRUE(f.run(fetch_manifest_and_report(f.offer)));
  auto got = f.download("f1");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 8);
  EXPECT_EQ(got.error().message, kFileTooLarge);
  // The size in the manifest is enough to refuse the file: its content is never requested, and no
  // part of the allowance stays taken.
  EXPECT_EQ(f.agent.seen().file_reads.count("f1"), 0u);
  EXPECT_EQ(f.table->storage().held(), 0u);
}

TEST(DownloadTest, SkippedFilesAreListedApartInTheResult) {
  ThreeEntries f;
  f.open();
  ASSERT_TRUE(f.download("f1"));
  auto skipped_file = resolve_offered_file(f.offer, "f2");
  ASSERT_TRUE(skipped_file);

  // f2 was resolved but not stored, so naming no skipped file is refused. This refusal neither
  // sends a result nor closes the offer, which is why the next call can still succeed and the
  // session sees one result only.
  auto unverified = f.run(complete_delivery(f.offer, {}));
  ASSERT_FALSE(unverified);
  EXPECT_EQ(unverified.error().code, 9);
  EXPECT_EQ(unverified.error().message, "the chosen files have not all been verified");

  auto done = f.run(complete_delivery(f.offer, {"f2"}));
  ASSERT_TRUE(done) << done.error().message;
  f.settle();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"dir", "f1"}));
  EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"f2"}));
  EXPECT_FALSE(seen.results[0].error);
  // Skipping a file changes the result, not the confirmed choice, so no second request goes out.
  EXPECT_EQ(seen.requests.size(), 1u);
  EXPECT_EQ(phase_of(f.progress, "t1"), "complete");
  // A skipped file gets a final status in its record, so anything waiting for it ends too.
  auto record = skipped_file->file->snapshot_result();
  ASSERT_TRUE(std::holds_alternative<Status>(record));
  EXPECT_EQ(std::get<Status>(record).message, "the target skipped this file");

  // Nothing more goes out: not a failure, nor a cancel when the offer ends.
  EXPECT_EQ(f.run(send_transfer_result(f.offer, data::new_status(Code::internal, "late"))), ReportOutcome::already_closed);
  // A resolved file holds its offer as well, so both handles must go before the offer ends.
  skipped_file.value().offer.reset();
  f.offer.reset();
  f.settle();
  EXPECT_EQ(f.agent.seen().results.size(), 1u);
  EXPECT_TRUE(f.agent.seen().cancels.empty());
  EXPECT_EQ(phase_of(f.progress, "t1"), "complete");
}

TEST(DownloadTest, ASuccessTheSessionNeverGotIsNotComplete) {
  ThreeEntries f;
  f.open();
  ASSERT_TRUE(f.download("f1"));
  ASSERT_TRUE(f.download("f2"));
  // With the control channel closed the result cannot be sent, although both files are stored.
  f.control_sender.close(virtualdesktop::transport::ErrorCode::Cancelled);
  auto done = f.run(complete_delivery(f.offer, {}));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, 14);
  EXPECT_EQ(done.error().message, "the file channel ended");
  // An offer counts as finished only once its success was sent. Here the send failed, so that
  // failure becomes the transfer's own and its progress shows failed, not complete.
  EXPECT_FALSE(f.offer->finished());
  EXPECT_EQ(phase_of(f.progress, "t1"), "failed");
  EXPECT_EQ(f.offer->transfer_failure().message, "the file channel ended");
}

TEST(DownloadTest, TheFirstFailureIsTheOneReported) {
  ThreeEntries f;
  f.open();
  // The status code decides the phase shown: a cancelled status gives "cancelled" where other
  // failures give "failed".
  EXPECT_EQ(f.run(send_transfer_result(f.offer, data::new_status(Code::cancelled, "the user cancelled"))),
            ReportOutcome::sent);
  EXPECT_EQ(f.run(send_transfer_result(f.offer, data::new_status(Code::internal, "second"))),
            ReportOutcome::already_closed);
  f.settle();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].error->message, "the user cancelled");
  EXPECT_EQ(phase_of(f.progress, "t1"), "cancelled");
  EXPECT_EQ(f.offer->transfer_failure().message, "the user cancelled");
  // Dropping the offer after its result was sent must add no cancel notice; the session has
  // already heard how the transfer ended.
  f.offer.reset();
  f.settle();
  EXPECT_TRUE(f.agent.seen().cancels.empty());
}

TEST(DownloadTest, AnOfferDroppedWithoutAResultSendsOneCancel) {
  ThreeEntries f;
  f.open();
  // This is the last strong handle, so the offer ends here without a result and tells the session
  // with a cancel in its place.
  f.offer.reset();
  f.settle();
  EXPECT_EQ(f.agent.seen().cancels, (std::vector<std::string>{"t1"}));
  EXPECT_EQ(phase_of(f.progress, "t1"), "cancelled");
  // The id has ended: offering it again is refused.
  auto again = f.table->register_remote_offer(f.agent.offer(), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "the transfer ended");
}

TEST(DownloadTest, CancellingADownloadEndsItsWaiters) {
  ThreeEntries f;
  f.agent.faults().never_confirm = true;
  f.open();
  auto file = resolve_offered_file(f.offer, "f1");
  ASSERT_TRUE(file);
  start_file_download(*file);
  // Lets the download get as far as waiting for its confirmation, which the agent never gives. The
  // cancel then meets a running download, not one that has yet to begin.
  f.settle();
  EXPECT_TRUE(f.table->cancel_download("t1"));
  // The waiter must be answered with the cancel. An id the table does not know gives false and
  // changes nothing.
  auto waited = f.run(wait_stored_file(*file));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, 1);
  EXPECT_EQ(waited.error().message, "the file transfer ended");
  EXPECT_EQ(phase_of(f.progress, "t1"), "cancelled");
  EXPECT_FALSE(f.table->cancel_download("unknown"));
}

TEST(DownloadTest, ClosingTheDownloadsFailsEveryTransfer) {
  ThreeEntries f;
  f.agent.faults().never_confirm = true;
  f.open();
  // An upload entry is put into the progress directly, to show that closing the downloads marks
  // every transfer of the session and not only those in the table.
  f.progress.begin("upload-1", TransferDirection::upload);
  auto file = resolve_offered_file(f.offer, "f1");
  ASSERT_TRUE(file);
  start_file_download(*file);
  f.settle();  // waiting for the confirmation
  f.table->close_downloads();
  auto waited = f.run(wait_stored_file(*file));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().code, 14);
  EXPECT_EQ(waited.error().message, "the connection ended");
  for (const auto& e : f.progress.snapshot()) {
    EXPECT_EQ(e.phase, "failed") << e.transfer_id;
    EXPECT_EQ(e.error, std::optional<std::string>("连接已断开")) << e.transfer_id;
  }
  // The test still holds the offer, so it is alive but closed, and a closed offer is no longer
  // found by its id.
  EXPECT_TRUE(f.offer->closed());
  EXPECT_FALSE(f.table->lookup_download("t1"));
  f.offer.reset();
  // Overwriting the resolved file with an error releases the offer it holds. With the other handle
  // gone the offer now ends, and must send neither a cancel nor a result after the connection has
  // ended.
  file = base::make_unexpected(data::new_status(Code::cancelled, ""));
  f.settle();
  EXPECT_TRUE(f.agent.seen().cancels.empty());
  EXPECT_TRUE(f.agent.seen().results.empty());
}

TEST(DownloadTest, ClosingTheDownloadsLeavesOneWhoseFilesAllArrivedVerifiedComplete) {
  // A paste whose files were all read, before the session said its last word.
  ThreeEntries f;
  f.open();
  ASSERT_TRUE(f.download("f1"));
  ASSERT_TRUE(f.download("f2"));
  f.progress.begin("upload-1", TransferDirection::upload);
  // No delivery was run, so no result was sent. Both files are stored and the folder needs no
  // content, which is enough for the download to be shown as complete while the unfinished upload
  // fails.
  f.table->close_downloads();
  EXPECT_EQ(phase_of(f.progress, "t1"), "complete");
  EXPECT_EQ(phase_of(f.progress, "upload-1"), "failed");
}

TEST(DownloadTest, TheSessionsAnswerMustRepeatTheChoice) {
  DownloadFixture f;
  f.agent.add_file("a", "", "a", "1");
  f.start();
  // Builds an answer marked as the last part, since the table expects answers that are already
  // joined.
  auto response = [](std::uint64_t id, std::string transfer, std::vector<std::string> ids) {
    pb::FileTransferResponse r;
    r.request_id = id;
    r.transfer_id = std::move(transfer);
    r.file_ids = std::move(ids);
    r.last_part = true;
    return r;
  };
  // A refusal carries no file ids. Its own message must reach the asker, not the complaint that
  // the selection changed.
  pb::FileTransferResponse refused = response(5, "t", {});
  refused.error = data::new_status(Code::failed_precondition, "no");
  // The choice is always a and b for transfer "t". Order does not matter, so b, a is confirmed; a
  // alone lacks one; a, a has the right length but repeats a name, so comparing lengths would not
  // be enough; the right names for another transfer fail as well.
  struct Case {
    pb::FileTransferResponse answer;
    const char* failure;  // null: confirmed
  } cases[] = {
      {response(1, "t", {"b", "a"}), nullptr},
      {response(2, "t", {"a"}), "the file confirmation changed selection"},
      {response(3, "t", {"a", "a"}), "the file confirmation changed selection"},
      {response(4, "other", {"a", "b"}), "the file confirmation changed transfer"},
      {refused, "no"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.request_id);
    // The wait is registered before the answer is applied, because an answer finds its asker by
    // request id.
    auto rx = f.table->await_confirmation(c.answer.request_id, "t", {"a", "b"});
    f.table->confirm_download_choice(c.answer);
    f.table->confirm_download_choice(c.answer);  // a second answer is ignored
    // The outer result tells whether a reply came at all, and would be an error had the sender
    // been dropped unanswered. The inner one is the session's decision.
    auto got = f.run(rx.recv());
    ASSERT_TRUE(got);
    if (c.failure) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().message, c.failure);
    } else {
      EXPECT_TRUE(*got);
    }
  }
}

}  // namespace
}  // namespace desktop::session::filetransfer::download
