#include "desktop/session/filetransfer/offers/local_offers.h"

#include <gtest/gtest.h>

#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"
#include "desktop/session/filetransfer/testing/transfer_session.h"

namespace desktop::session::filetransfer {
namespace {

using testing::CompletionLog;
using testing::file_entry;
using testing::TransferSession;

struct NoRead final : FileSource {
  base::Result<base::Bytes, Status> read_at(std::uint64_t, std::size_t) override { return base::Bytes{}; }
};

std::vector<PreparedEntry> prepared() {
  return {{file_entry("1", 2, 0), nullptr}, {file_entry("2", 1, 7, "1"), std::make_shared<NoRead>()}};
}

TEST(LocalOffers, PreparedFilesAreReadyAtOnce) {
  TransferSession s;
  auto offer = offer_prepared_files(*s.table, prepared(), nullptr);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->transfer_id, "upload-1");
  EXPECT_EQ(offer->entry_count, 2u);
  EXPECT_EQ(offer->total_size_bytes, 7u);
  auto p = s.progress_of("upload-1");
  EXPECT_EQ(p->phase, "waiting");
  EXPECT_EQ(p->total_files, 1u);
  auto again = s.table->lookup_local_offer_entries("upload-1");
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].source, nullptr);
  EXPECT_NE((*again)[1].source, nullptr);

  // A regular file without a source is refused and nothing is registered.
  auto bad = offer_prepared_files(*s.table, {{file_entry("1", 1, 3), nullptr}}, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, 3);
  EXPECT_EQ(bad.error().message, "a regular file has no data source");

  data::DataLease ended;
  ended.cancel();
  EXPECT_FALSE(prepare_copy_offer(ended, prepared(), *s.table, nullptr));
  EXPECT_EQ(s.table->progress_snapshot().size(), 1u);
}

TEST(LocalOffers, DropEntriesTakeTheirSourcesFromTheLookup) {
  auto entries = std::make_shared<const std::vector<pb::FileEntry>>(
      std::vector<pb::FileEntry>{file_entry("1", 2, 0), file_entry("2", 1, 7, "1")});
  int looked_up = 0;
  auto found =
      collect_file_entries(entries, [&](const std::string&) -> base::Result<std::shared_ptr<FileSource>, Status> {
        ++looked_up;
        return std::make_shared<NoRead>();
      });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(looked_up, 1);
  EXPECT_EQ(found->size(), 2u);
  auto failed =
      collect_file_entries(entries, [](const std::string&) -> base::Result<std::shared_ptr<FileSource>, Status> {
        return base::make_unexpected(data::new_status(data::Code::not_found, "gone"));
      });
  EXPECT_EQ(failed.error().message, "gone");
  EXPECT_TRUE(collect_file_entries(nullptr, {})->empty());
}

TEST(LocalOffers, AHandleReleasedUnwaitedCancelsTheOffer) {
  TransferSession s;
  CompletionLog log;
  {
    auto handle = start_local_offer(s.table, PreparedEntries{prepared()}, log.completion());
    EXPECT_EQ(handle.transfer_id(), "upload-1");
  }
  s.settle();
  auto cancel = s.next();
  ASSERT_TRUE(cancel && cancel->has_cancel());
  EXPECT_EQ(cancel->cancel()->transfer_id, "upload-1");
  EXPECT_EQ(log.calls, (std::vector<std::string>{"1 the transfer was cancelled"}));

  // Waited on, the offer stays.
  auto kept = start_local_offer(s.table, PreparedEntries{prepared()}, nullptr);
  auto offer = s.pair.run(LocalOfferHandle::wait(std::move(kept)));
  ASSERT_TRUE(offer.has_value());
  s.settle();
  EXPECT_TRUE(s.table->lookup_local_offer_entries(offer->transfer_id).has_value());
}

struct DropSink final : DragCompletionSink {
  std::vector<std::string> calls;
  void finish(std::uint8_t effect) override { calls.push_back("finish " + std::to_string(effect)); }
  void fail(Status status) override { calls.push_back("fail " + std::to_string(status.code)); }
};

TEST(LocalOffers, DroppedFilesBecomeADragOfferThatSettlesTheDrop) {
  testing::TempTree tree;
  const std::string file = tree.file("a.txt", "dropped");
  TransferSession s;

  // The session accepts the drop and stores the dropped file: the drop gets
  // effect 2 only then.
  auto sink = std::make_shared<DropSink>();
  auto completion = DragCompletion::create(sink, false);
  int failed = 0;
  auto offer =
      s.pair.run(LocalOfferHandle::wait(offer_dropped_files(s.table, {file}, completion, [&] { ++failed; })));
  ASSERT_TRUE(offer.has_value()) << offer.error().message;
  EXPECT_EQ(offer->entry_count, 1u);
  EXPECT_EQ(offer->total_size_bytes, 7u);
  s.send_request(1, offer->transfer_id, {"1"});
  auto granted = s.next();
  ASSERT_TRUE(granted && granted->has_response());
  EXPECT_FALSE(granted->response()->error);
  completion->settle(DropOutcome::accepted, kNoEffectYet, false);
  EXPECT_TRUE(sink->calls.empty());
  s.send_result(offer->transfer_id, {"1"});
  s.settle();
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"finish 2"}));
  EXPECT_EQ(failed, 0);

  // A link among the dropped paths is refused before anything is offered:
  // the drop fails and the drag's end runs.
  auto refused_sink = std::make_shared<DropSink>();
  auto refused = s.pair.run(LocalOfferHandle::wait(offer_dropped_files(
      s.table, {file, tree.link(file, "l")}, DragCompletion::create(refused_sink, false), [&] { ++failed; })));
  ASSERT_FALSE(refused.has_value());
  s.settle();
  ASSERT_EQ(refused_sink->calls.size(), 1u);
  EXPECT_EQ(refused_sink->calls[0].rfind("fail ", 0), 0u) << refused_sink->calls[0];
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace desktop::session::filetransfer
