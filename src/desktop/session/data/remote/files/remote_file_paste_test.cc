// Pastes of a session's copied files, against the file-offering agent.

#include "desktop/session/data/remote/files/remote_file_paste.h"

#include <gtest/gtest.h>

#include "desktop/session/filetransfer/download/content_download.h"
#include "desktop/session/filetransfer/download/testing/download_fixture.h"

namespace desktop::session::data::remote_files {
namespace {

namespace ft = virtualdesktop::filetransfer;

struct PasteFixture : dl::testing::DownloadFixture {
  std::shared_ptr<dl::RemoteOffer> offer;
  std::shared_ptr<CopySource> source = std::make_shared<CopySource>();
  std::shared_ptr<RemoteFilePaste> paste;
  PasteFixture() {
    agent.add_file("a", "", "a.txt", "alpha");
    agent.add_file("b", "", "b.txt", "beta");
    start();
    offer = register_offer();
    auto copied = ft::FileManifest::build(agent.offer(), agent.entries(), ft::kNoEntryLimit);
    EXPECT_TRUE(copied);
    // The copy's own manifest is bound to the offer by its maker.
    EXPECT_TRUE(dl::bind_copied_manifest(*offer, *copied, nullptr));
    paste = RemoteFilePaste::create(pair.rt.executor(), source, *copied, offer);
  }
};

TEST(RemoteFilePasteTest, AcceptedWithNamesTheTransferCompletesWithTheSkippedOnes) {
  PasteFixture f;
  auto files = RemoteFileSource::for_paste(f.source, f.paste);
  ASSERT_TRUE(f.run(files->prepare_files()));
  EXPECT_EQ(f.agent.seen().manifest_reads, 0u);  // the copy's manifest was bound
  auto reader = files->open_file("a");
  ASSERT_TRUE(reader);
  auto stored = f.run(dl::download_file(reader->file()));
  ASSERT_TRUE(stored);
  files->answer_delivery_skipping(true, {"b"});
  for (int i = 0; i < 50 && f.agent.seen().results.empty(); ++i) f.settle();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].file_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(seen.results[0].skipped_file_ids, (std::vector<std::string>{"b"}));
  auto unknown = files->open_file("zzz");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "the file was not copied");
}

TEST(RemoteFilePasteTest, OnlyTheFirstDeliveryHoldsTheOffer) {
  PasteFixture f;
  auto first = f.paste->begin_delivery();
  auto second = f.paste->begin_delivery();
  EXPECT_TRUE(first->has_offer());
  EXPECT_FALSE(second->has_offer());
  auto nothing = second->open_file("a");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().code, 9);

  // Declining the second ends only its own lease.
  second->answer_delivery(false);
  auto ended = second->open_file("a");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().code, 1);
  EXPECT_EQ(ended.error().message, "this file paste ended");
  f.settle();
  EXPECT_TRUE(f.agent.seen().cancels.empty());
  EXPECT_TRUE(f.offer->lease().is_active());

  // Declining the first cancels the transfer and tells the session.
  first->answer_delivery(false);
  f.settle();
  EXPECT_EQ(f.agent.seen().cancels, (std::vector<std::string>{"t1"}));
  EXPECT_FALSE(f.offer->lease().is_active());
}

TEST(RemoteFilePasteTest, AFailedDeliveryIsReportedOnceAndAnswersLaterOpens) {
  PasteFixture f;
  auto delivery = f.paste->begin_delivery();
  delivery->fail_delivery(new_status(Code::internal, "the target could not write"));
  delivery->fail_delivery(new_status(Code::internal, "again"));
  for (int i = 0; i < 50 && f.agent.seen().results.empty(); ++i) f.settle();
  f.settle();
  auto seen = f.agent.seen();
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_EQ(seen.results[0].error->message, "the target could not write");
  auto opened = delivery->open_file("a");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "the target could not write");
}

TEST(RemoteFilePasteTest, ADeliveryOfAnEndedCopyStartsEnded) {
  PasteFixture f;
  f.source->lease.cancel();
  auto delivery = f.paste->begin_delivery();
  auto prepared = f.run(delivery->prepare_files());
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().message, "this file paste ended");
}

}  // namespace
}  // namespace desktop::session::data::remote_files
