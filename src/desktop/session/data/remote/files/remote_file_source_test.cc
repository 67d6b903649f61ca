// A session's copy or drag of files as the native side takes it, against the
// file-offering agent; the native drag is a recording fake.

#include "desktop/session/data/remote/files/remote_file_source.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace desktop::session::data::remote_files {
namespace {

struct RecordingDrag final : DragFilesSink {
  struct Answer {
    std::string drag;
    std::optional<std::string> second;
    std::optional<Status> failure;
    bool accepted;
  };
  std::mutex mu;
  std::vector<Answer> answers;
  std::vector<std::string> ended;
  int finished = 0;
  void files_answered(const std::string& drag_id, const std::optional<std::string>& second_id,
                      const std::optional<Status>& failure, bool accepted) override {
    std::lock_guard lock(mu);
    answers.push_back({drag_id, second_id, failure, accepted});
  }
  void drag_ended(const std::string& drag_id) override {
    std::lock_guard lock(mu);
    ended.push_back(drag_id);
  }
  void finish() override {
    std::lock_guard lock(mu);
    ++finished;
  }
};

struct SourceFixture : dl::testing::DownloadFixture {
  std::shared_ptr<dl::RemoteOffer> offer;
  SourceFixture() {
    agent.add_directory("d", "", "folder");
    agent.add_file("a", "d", "a.txt", std::string(100000, 'a'));
    agent.add_file("b", "", "b.txt", "bee");
    start();
    offer = register_offer(false);
  }
};

std::shared_ptr<CopySource> copy_source(std::optional<std::string> drag = std::nullopt) {
  return std::make_shared<CopySource>(CopySource{std::move(drag), DataLease()});
}

TEST(RemoteFileSourceTest, AnEndedCopyOrDragAnswersWithoutTheSession) {
  for (auto drag : {std::optional<std::string>(), std::optional<std::string>("drag-1")}) {
    SourceFixture f;
    auto source = copy_source(drag);
    source->lease.cancel();
    auto files = RemoteFileSource::for_offer(source, f.offer);
    const char* text = drag ? "the drag ended" : "the copy was superseded";
    auto prepared = f.run(files->prepare_files());
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().code, 10);
    EXPECT_EQ(prepared.error().message, text);
    auto opened = files->open_file("a");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, text);
    f.settle();
    EXPECT_EQ(f.agent.seen().manifest_reads, 0u);
    EXPECT_TRUE(f.agent.seen().results.empty());
  }
}

TEST(RemoteFileSourceTest, ACopyWithoutFilesHasNothingToOpen) {
  SourceFixture f;
  auto files = RemoteFileSource::without_files(copy_source());
  EXPECT_TRUE(f.run(files->prepare_files()));
  auto opened = files->open_file("a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, 5);
  EXPECT_EQ(opened.error().message, "no files were offered");
  files->answer_delivery(true);
  files->fail_delivery(new_status(Code::internal, "dropped"));
  f.settle();
  EXPECT_TRUE(f.agent.seen().results.empty());
}

TEST(RemoteFileSourceTest, PreparedFilesAreReadAndTheDragHearsTheOutcome) {
  SourceFixture f;
  auto drag = std::make_shared<RecordingDrag>();
  auto reference = std::make_shared<RemoteSourceReference>();
  reference->drag_id = "drag-7";
  reference->second_id = "second";
  reference->expects_files = true;
  reference->sink = drag;
  auto files = RemoteFileSource::for_offer(copy_source("drag-7"), f.offer, reference);

  auto early = files->open_file("a");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().code, 9);
  EXPECT_EQ(early.error().message, "the manifest is not ready");

  ASSERT_TRUE(f.run(files->prepare_files()));
  ASSERT_TRUE(f.run(files->prepare_files()));  // nothing more is read or sent
  EXPECT_EQ(f.agent.seen().manifest_reads, 1u);
  ASSERT_EQ(f.agent.seen().requests.size(), 1u);
  EXPECT_EQ(f.agent.seen().requests[0].file_ids, (std::vector<std::string>{"d", "a", "b"}));

  auto dir = files->open_file("d");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message, "the regular file was not offered");

  // The native reader reads off the runtime while the test drives it.
  auto reader = files->open_file("a");
  ASSERT_TRUE(reader);
  std::optional<base::Result<base::Bytes, Status>> got;
  std::thread native([&] { got = reader->read_at(99990, 100); });
  while (!got) {
    f.pair.rt.run_until_idle();
    f.pair.rt.context().run_one_for(std::chrono::milliseconds(5));
  }
  native.join();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->as_string_view(), std::string(10, 'a'));

  // "b" was never read: it is skipped.
  files->answer_delivery(true);
  for (int i = 0; i < 50 && drag->finished == 0; ++i) f.settle();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"b"}));
  std::lock_guard lock(drag->mu);
  ASSERT_EQ(drag->answers.size(), 1u);
  EXPECT_EQ(drag->answers[0].drag, "drag-7");
  EXPECT_EQ(drag->answers[0].second, std::optional<std::string>("second"));
  EXPECT_TRUE(drag->answers[0].accepted);
  EXPECT_FALSE(drag->answers[0].failure);
  EXPECT_EQ(drag->finished, 1);
}

TEST(RemoteFileSourceTest, DecliningCancelsTheTransferOnce) {
  SourceFixture f;
  auto files = RemoteFileSource::for_offer(copy_source(), f.offer);
  ASSERT_TRUE(f.run(files->prepare_files()));
  files->answer_delivery_skipping(false, {"a"});
  f.settle();
  auto seen = f.agent.seen();
  EXPECT_EQ(seen.cancels, (std::vector<std::string>{"t1"}));
  EXPECT_TRUE(seen.results.empty());
  EXPECT_FALSE(f.offer->lease().is_active());
  EXPECT_EQ(f.offer->transfer_failure().code, 1);
}

TEST(RemoteFileSourceTest, ASkippedSelectionIsCheckedAgainstTheManifest) {
  SourceFixture f;
  auto drag = std::make_shared<RecordingDrag>();
  auto reference = std::make_shared<RemoteSourceReference>();
  reference->drag_id = "drag-2";
  reference->sink = drag;  // expects no files answer
  auto files = RemoteFileSource::for_offer(copy_source("drag-2"), f.offer, reference);
  ASSERT_TRUE(f.run(files->prepare_files()));
  files->answer_delivery_skipping(true, {"b", "b"});
  for (int i = 0; i < 50 && drag->finished == 0; ++i) f.settle();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  ASSERT_TRUE(seen.results[0].error);
  EXPECT_EQ(seen.results[0].error->code, 3);
  EXPECT_EQ(seen.results[0].error->message, "the native skipped selection is invalid");
  std::lock_guard lock(drag->mu);
  EXPECT_EQ(drag->ended, (std::vector<std::string>{"drag-2"}));
  EXPECT_TRUE(drag->answers.empty());
}

}  // namespace
}  // namespace desktop::session::data::remote_files
