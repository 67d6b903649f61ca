// A session's drag offer fetched into local files through the download
// side, against the file-offering agent stand-in over the in-memory link.
#include "app/connection/offer_file_downloads.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/testing/temp_dir.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace app::connection {
namespace {

namespace fs = std::filesystem;
namespace dsm = desktop::seamless;
using desktop::session::filetransfer::download::testing::DownloadFixture;

using app::testing::read_text;
using app::testing::TempDir;

// Serves a tree of four entries: the directory docs with a.txt and an empty file in it, and
// big.bin beside it. Tests set any faults before they call start, then open the offer, fetch it
// and confirm the outcome.
struct Offered : DownloadFixture {
  TempDir cache;
  Offered() {
    agent.add_directory("d", "", "docs");
    agent.add_file("a", "d", "a.txt", "alpha");
    agent.add_file("e", "d", "empty", "");
    // Several reads, the last one short.
    agent.add_generated_file("b", "", "big.bin", 3 * 65536 + 123, 5);
  }

  // Runs the whole local side: plans from the opened manifest's entries and the agent's total
  // size, makes a new folder under the temporary directory, and fetches into it.
  base::Result<std::vector<std::string>, desktop::session::data::Status> fetch(
      const std::shared_ptr<OfferFileDownloads>& downloads) {
    auto plan = dsm::plan_remote_files(downloads->entries(), agent.offer().total_size_bytes);
    EXPECT_TRUE(plan);
    auto destination = dsm::Destination::fresh_cache_folder(cache.path().string());
    EXPECT_TRUE(destination);
    return run(dsm::fetch_remote_files(std::move(*plan), std::make_shared<dsm::Destination>(std::move(*destination)),
                                       downloads));
  }

  std::optional<base::Result<bool, desktop::session::data::Status>> confirm(OfferFilesReference& reference,
                                                                            dsm::DeliveryOutcome outcome) {
    std::optional<base::Result<bool, desktop::session::data::Status>> got;
    reference.confirm_files(outcome, [&](base::Result<bool, desktop::session::data::Status> r) { got = std::move(r); });
    // Lets pending work run before the captured local goes out of scope; an empty optional
    // afterwards means that no reply came.
    settle();
    return got;
  }
};

TEST(OfferFileDownloadsTest, OfferedFilesArriveWholeAndTheTakenDropIsReported) {
  Offered f;
  f.start();
  auto opened = f.run(OfferFileDownloads::open(f.table, f.agent.offer(), false));
  ASSERT_TRUE(opened) << opened.error().message;
  // The directory counts as an entry beside the three files.
  EXPECT_EQ((*opened)->entries().size(), 4u);

  auto paths = f.fetch(*opened);
  ASSERT_TRUE(paths) << paths.error().message;
  // Only the top-level items are returned, docs and big.bin; the other two files are reached
  // through docs.
  ASSERT_EQ(paths->size(), 2u);
  const fs::path docs = (*paths)[0], big = (*paths)[1];
  EXPECT_EQ(docs.filename(), "docs");
  EXPECT_EQ(read_text(docs / "a.txt"), "alpha");
  // Nothing is written to the sink for an empty file, so its existence is checked as well as its
  // size.
  EXPECT_TRUE(fs::is_regular_file(docs / "empty"));
  EXPECT_EQ(fs::file_size(docs / "empty"), 0u);
  EXPECT_EQ(read_text(big), f.agent.content_of("b"));
  // The folder that holds the fetched items must be open to its owner alone.
  EXPECT_EQ(fs::status(docs.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  OfferFilesReference reference((*opened)->offer());
  auto answered = f.confirm(reference, dsm::DeliveryOutcome::accepted);
  // Three layers are told apart: whether a reply came, whether it is a result or an error, and the
  // bool inside.
  ASSERT_TRUE(answered && *answered) << (answered ? answered->error().message : "no reply");
  EXPECT_TRUE(**answered);
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_FALSE(seen.results[0].error);
  // The reported result names the directory's id too, not just the three files.
  EXPECT_EQ(seen.results[0].file_ids.size(), 4u);
}

TEST(OfferFileDownloadsTest, ABadFileFailsTheFetchAndAnUntakenDropCancels) {
  {
    SCOPED_TRACE("a flipped byte");
    Offered f;
    // Offset 70000 falls in the second read, which covers 65536 to 131071, so the first range
    // arrives unharmed.
    f.agent.faults().flip_byte_at["b"] = 70000;
    f.start();
    auto opened = f.run(OfferFileDownloads::open(f.table, f.agent.offer(), false));
    // The manifest is intact, so opening succeeds and the damage shows only in the fetch.
    ASSERT_TRUE(opened);
    auto paths = f.fetch(*opened);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, "the file digest does not match");
    // The drop cannot be delivered: the reply carries the failure.
    OfferFilesReference reference((*opened)->offer());
    auto answered = f.confirm(reference, dsm::DeliveryOutcome::accepted);
    ASSERT_TRUE(answered);
    // False here means the reply holds an error, unlike the cancelled drag below, whose reply is a
    // value of false.
    EXPECT_FALSE(*answered);
  }
  {
    SCOPED_TRACE("a cancelled drag");
    Offered f;
    f.start();
    auto opened = f.run(OfferFileDownloads::open(f.table, f.agent.offer(), false));
    ASSERT_TRUE(opened);
    OfferFilesReference reference((*opened)->offer());
    auto answered = f.confirm(reference, dsm::DeliveryOutcome::cancelled);
    ASSERT_TRUE(answered && *answered);
    EXPECT_FALSE(**answered);
    EXPECT_EQ(f.agent.seen().cancels, std::vector<std::string>{"t1"});
  }
  {
    SCOPED_TRACE("no download side");
    DownloadFixture f;
    // A null table is turned down before anything is registered, so this case needs no start.
    auto opened = f.run(OfferFileDownloads::open(nullptr, f.agent.offer(), false));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "the connection ended");
  }
}

}  // namespace
}  // namespace app::connection
