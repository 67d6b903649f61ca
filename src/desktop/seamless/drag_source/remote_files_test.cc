/*
 * Tests the manifest rules, the folder handling, the time limit and the sharing of one download
 * against real files in a temporary folder. FakeDownloads serves fixed contents and can hold one
 * file back, which keeps a download open while the test clock is advanced. Creating files runs on
 * real threads, so tests that need the download to have begun poll for it before they touch the
 * clock.
 */
#include "desktop/seamless/drag_source/remote_files.h"
#include "desktop/seamless/drag_source/remote_files_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/notify.h"
#include "base/testing/test_runtime.h"
#include "desktop/seamless/drag_source/testing/sample_files.h"

namespace desktop::seamless {
namespace {

namespace data = desktop::session::data;
using Strings = std::vector<std::string>;

using testing::file_entry;
using testing::sample_files;
constexpr auto kFile = fv1::FileEntryType::File;
constexpr auto kDir = fv1::FileEntryType::Directory;

TEST(RemoteFilePlanTest, WalksTheManifestWithLocalNameRules) {
  auto plan = plan_remote_files(sample_files(), 15);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->entries.size(), 3u);
  // The child's path is joined from its parent's, and the top level names only the first two
  // entries.
  EXPECT_EQ(plan->entries[2].path, "dir/b.txt");
  EXPECT_EQ(plan->top_level, (std::vector<std::size_t>{0, 1}));
  // The files have 10 and 5 bytes, so 15 is the only total that passes.
  EXPECT_FALSE(plan_remote_files(sample_files(), 16)) << "the sizes must add up to the offer's total";

  struct Case {
    const char* name;
    std::vector<fv1::FileEntry> entries;
    std::uint64_t total;
  };
  // Each total equals the sum of the file sizes, so the final sum check would let these through
  // and the refusal must come from the rule named. In the overflow case 2^64-1 plus 2 wraps to
  // exactly 1. The NUL name is given its length, as a plain literal would stop at "a".
  const Case bad[] = {
      {"dot", {file_entry("1", "", ".", kDir, 0)}, 0},
      {"dot dot", {file_entry("1", "", "..", kDir, 0)}, 0},
      {"slash", {file_entry("1", "", "a/b", kFile, 0)}, 0},
      {"nul", {file_entry("1", "", std::string("a\0b", 3), kFile, 0)}, 0},
      {"256 bytes", {file_entry("1", "", std::string(256, 'a'), kFile, 0)}, 0},
      {"empty id", {file_entry("", "", "a", kFile, 0)}, 0},
      {"same id", {file_entry("1", "", "a", kFile, 0), file_entry("1", "", "b", kFile, 0)}, 0},
      {"child first", {file_entry("2", "1", "b", kFile, 0), file_entry("1", "", "d", kDir, 0)}, 0},
      {"child of a file", {file_entry("1", "", "f", kFile, 0), file_entry("2", "1", "b", kFile, 0)}, 0},
      {"same path", {file_entry("1", "", "a", kFile, 0), file_entry("2", "", "a", kFile, 0)}, 0},
      {"sized folder", {file_entry("1", "", "d", kDir, 1)}, 0},
      {"no type", {file_entry("1", "", "a", fv1::FileEntryType::Unspecified, 0)}, 0},
      {"size overflow", {file_entry("1", "", "a", kFile, ~0ull), file_entry("2", "", "b", kFile, 2)}, 1},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(plan_remote_files(c.entries, c.total).error(), native_formats::NativeError::invalid_data) << c.name;
  }
  // The accepted side of the limits: 255 bytes is the longest name, and names that differ only in
  // case are different paths.
  EXPECT_TRUE(plan_remote_files({file_entry("1", "", std::string(255, 'a'), kFile, 0), file_entry("2", "", "A", kFile, 0),
                                 file_entry("3", "", "a", kFile, 0)},
                                0));
}

// Serves fixed contents; a held file answers only once released.
struct FakeDownloads : FileDownloads {
  std::map<std::string, std::string> contents;
  std::string held;
  base::Notifier release;
  Strings asked;
  base::Task<base::Result<void, data::Status>> download(std::string file_id, DownloadSink& sink) override {
    // Recorded before the hold, so a test can see that the held file was asked for while it is
    // still waiting.
    asked.push_back(file_id);
    if (file_id == held) co_await release.notified();
    // An id without contents is served as an empty file.
    const auto& c = contents[file_id];
    auto r = sink.write(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()));
    if (!r) co_return base::make_unexpected(data::new_status(data::Code::internal, r.error()));
    co_return base::Result<void, data::Status>{};
  }
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct FilesFixture : ::testing::Test {
  base::testing::TestRuntime rt;
  std::string root;
  std::shared_ptr<FakeDownloads> downloads = std::make_shared<FakeDownloads>();
  FilesFixture() {
    // An array and not a literal pointer, because mkdtemp() writes the chosen name into it.
    char tmpl[] = "/tmp/xdnd-remote-XXXXXX";
    root = mkdtemp(tmpl);
    // The lengths, 10 and 5 bytes, match the sizes in the sample manifest; a test that wants a
    // mismatch replaces one.
    downloads->contents = {{"1", "0123456789"}, {"3", "abcde"}};
  }
  ~FilesFixture() override { EXPECT_EQ(std::system(("rm -rf " + root).c_str()), 0); }
};

TEST_F(FilesFixture, DownloadsIntoAPrivateFolderOfTheOffer) {
  auto dest = Destination::fresh_cache_folder(root + "/cache");
  ASSERT_TRUE(dest) << dest.error();
  struct stat st {};
  ASSERT_EQ(stat(dest->path().c_str(), &st), 0);
  // Only the permission bits are compared, without the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto shared = std::make_shared<Destination>(std::move(*dest));
  auto got = rt.run(answer_remote_files(rt.executor(),
                                        fetch_remote_files(*plan_remote_files(sample_files(), 15), shared, downloads)),
                  base::testing::TestRuntime::Time::frozen);
  ASSERT_TRUE(got && *got) << (got && !*got ? (*got).error().message : "");
  // The folder is returned as one path; b.txt inside it is not listed.
  EXPECT_EQ(**got, (Strings{shared->path() + "/a.txt", shared->path() + "/dir"}));
  EXPECT_EQ(read_file(shared->path() + "/a.txt"), "0123456789");
  EXPECT_EQ(read_file(shared->path() + "/dir/b.txt"), "abcde");
}

TEST_F(FilesFixture, NothingIsOverwrittenAndNoLinkIsFollowed) {
  ASSERT_EQ(mkdir((root + "/real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root + "/real").c_str(), (root + "/link").c_str()), 0);
  EXPECT_FALSE(Destination::existing_folder(root + "/link"));
  // Leads to the same real folder, but ".." is refused wherever it appears.
  EXPECT_FALSE(Destination::existing_folder(root + "/real/../real"));
  // The host in the URI is not the local one, so the path is not used.
  EXPECT_FALSE(direct_save_folder("file://elsewhere" + root + "/real/a.txt", "here"));
  // The name chosen by the target is decoded and then dropped; only the folder in front of it
  // remains.
  auto folder = direct_save_folder("file://" + root + "/real/chosen%20by%20the%20target.txt", "here");
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->path(), root + "/real");

  // A file and a link already in the way: refused, and untouched.
  std::ofstream(root + "/real/a.txt") << "keep";
  auto shared = std::make_shared<Destination>(std::move(*folder));
  auto plan = *plan_remote_files(sample_files(), 15);
  // a.txt is the first entry, so the run fails before it has made anything else.
  auto r = rt.run(fetch_remote_files(plan, shared, downloads));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(read_file(root + "/real/a.txt"), "keep");
  ASSERT_EQ(unlink((root + "/real/a.txt").c_str()), 0);
  // The name is now a link. O_EXCL refuses it whether or not its target exists.
  ASSERT_EQ(symlink("/tmp/elsewhere", (root + "/real/a.txt").c_str()), 0);
  auto r2 = rt.run(fetch_remote_files(plan, shared, downloads));
  ASSERT_TRUE(r2 && !*r2);
  // Both runs failed while creating files, which comes before the first download.
  EXPECT_TRUE(downloads->asked.empty());
}

TEST_F(FilesFixture, ASlowDownloadIsRefusedInTimeAndGoesOn) {
  // The second file stays open, so the first is complete while the fetch as a whole is not.
  downloads->held = "3";
  auto shared = std::make_shared<Destination>(std::move(*Destination::fresh_cache_folder(root + "/cache")));
  std::optional<base::Result<Strings, data::Status>> answer;
  auto h = rt.spawn([](base::testing::TestRuntime& rt, std::shared_ptr<Destination> d,
                       std::shared_ptr<FakeDownloads> dl,
                       std::optional<base::Result<Strings, data::Status>>& out) -> base::Task<void> {
    out = co_await answer_remote_files(rt.executor(), fetch_remote_files(*plan_remote_files(sample_files(), 15), d, dl));
  }(rt, shared, downloads, answer));
  // The files are made on the blocking pool, in real time.
  for (int i = 0; i < 500 && downloads->asked.size() < 2; ++i) rt.context().run_one_for(std::chrono::milliseconds(10));
  // Both files must have been asked for before the clock moves; the polling gives up after 500
  // rounds of at most 10 ms.
  ASSERT_EQ(downloads->asked, (Strings{"1", "3"}));
  // 19 seconds is still within the limit of 20; the next 2 make it 21 and pass it.
  rt.advance(std::chrono::seconds(19));
  EXPECT_FALSE(answer.has_value());
  rt.advance(std::chrono::seconds(2));
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(*answer);
  // The number of deadline_exceeded, the status given when the wait runs out.
  EXPECT_EQ(answer->error().code, 4);
  // The request has been refused by now, so what is written after this comes from the detached
  // job.
  downloads->release.notify_all();
  rt.run_until_idle();
  EXPECT_EQ(read_file(shared->path() + "/dir/b.txt"), "abcde") << "the download went on";
}

TEST_F(FilesFixture, AShortDownloadFailsVerification) {
  // Four bytes where the manifest offers five: the download itself succeeds and only the size
  // check fails.
  downloads->contents["3"] = "abcd";
  auto shared = std::make_shared<Destination>(std::move(*Destination::fresh_cache_folder(root + "/cache")));
  auto r = rt.run(fetch_remote_files(*plan_remote_files(sample_files(), 15), shared, downloads),
                  base::testing::TestRuntime::Time::frozen);
  ASSERT_TRUE(r && !*r);
  // The number of data_loss.
  EXPECT_EQ(r->error().code, 15);
  EXPECT_EQ(r->error().message, "the downloaded file does not match its offer");
}

// Stands in for the inner data: it notes which formats reach it and refuses each of them.
struct NoData : platform::xdnd::DragData {
  Strings asked;
  void fetch(const std::string& mime, std::function<void(std::optional<std::vector<std::uint8_t>>)> done) override {
    asked.push_back(mime);
    done(std::nullopt);
  }
  void direct_save(const std::string&, std::function<void(bool)> done) override { done(false); }
};

TEST_F(FilesFixture, RepeatedRequestsShareOneDownload) {
  // Keeps the shared download running across the first three requests.
  downloads->held = "3";
  auto inner = std::make_shared<NoData>();
  int completed = 0;
  auto data = std::make_shared<RemoteFilesData>(
      inner, std::make_shared<RemoteFileCopy>(*plan_remote_files(sample_files(), 15), downloads, root + "/cache",
                                              rt.executor(), [&] { ++completed; }));
  std::vector<std::optional<std::string>> answers;
  // Answers are appended as they arrive, so the checks below go by their position in the list.
  auto ask = [&](const std::string& mime) {
    data->fetch(mime, [&](std::optional<std::vector<std::uint8_t>> bytes) {
      answers.push_back(bytes ? std::optional<std::string>(std::string(bytes->begin(), bytes->end())) : std::nullopt);
    });
  };
  ask("text/uri-list");
  ask("x-special/gnome-copied-files");
  for (int i = 0; i < 500 && downloads->asked.size() < 2; ++i) rt.context().run_one_for(std::chrono::milliseconds(10));
  // Two requests are waiting, yet each file was asked for once.
  ASSERT_EQ(downloads->asked, (Strings{"1", "3"}));
  // Past the limit of 20 seconds for both requests, while the download stays held.
  rt.advance(std::chrono::seconds(21));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_FALSE(answers[0] || answers[1]) << "both refused in time";

  // This request joins the running download and has a limit of its own, so the 21 seconds already
  // gone do not count against it.
  ask("text/uri-list");  // while the first download still runs
  downloads->release.notify_all();
  rt.run_until_idle();
  // Asked after the download has finished, so it is answered from the stored paths.
  ask("x-special/gnome-copied-files");
  rt.run_until_idle();
  ASSERT_EQ(answers.size(), 4u);
  ASSERT_TRUE(answers[2] && answers[3]);
  EXPECT_EQ(answers[2]->find("file://"), 0u);
  EXPECT_EQ(answers[3]->find("copy\nfile://"), 0u);
  // One line for a.txt and one for the folder; b.txt has none.
  EXPECT_EQ(std::count(answers[2]->begin(), answers[2]->end(), '\n'), 2) << "two paths";
  EXPECT_EQ(downloads->asked.size(), 2u) << "downloaded once";
  // Four requests, one completion: the callback belongs to the download and not to the answers.
  EXPECT_EQ(completed, 1);

  // Not a file list, so it goes to the inner data; the four requests before it left no trace
  // there.
  ask("text/plain");
  EXPECT_EQ(inner->asked, Strings{"text/plain"});
}

}  // namespace
}  // namespace desktop::seamless
