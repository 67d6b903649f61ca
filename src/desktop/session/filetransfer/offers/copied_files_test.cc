#include "desktop/session/filetransfer/offers/copied_files.h"

#include <gtest/gtest.h>

#include "desktop/session/filetransfer/preparation/testing/temp_tree.h"
#include "desktop/session/filetransfer/testing/transfer_session.h"

namespace desktop::session::filetransfer {
namespace {

using testing::TransferSession;

TEST(CopiedFiles, OneOfferPerReadAndTheUnchosenEndWithTheContent) {
  testing::TempTree tree;
  TransferSession s;
  auto copies = table_copy_offers(s.table);
  data::DataLease content;
  auto files = s.pair.run(copies->offer_copied_files({tree.file("d/a.txt", "aa"), tree.file("b.txt", "bbb")}, content));
  ASSERT_TRUE(files.has_value()) << files.error().message;
  const auto announced = (*files)->announced();
  EXPECT_EQ(announced.transfer_id, "upload-1");
  EXPECT_EQ(announced.entry_count, 2u);
  EXPECT_EQ(announced.total_size_bytes, 5u);

  // A second read of the content's files gets its own offer of the same files.
  auto again = (*files)->offer_again(content);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->transfer_id, "upload-2");
  EXPECT_EQ(again->total_size_bytes, 5u);

  // The session chose from the second; releasing the content cancels only
  // the first.
  s.send_request(1, "upload-2", {"1"});
  auto granted = s.next();
  ASSERT_TRUE(granted && granted->has_response());
  (*files)->withdraw();
  s.settle();
  auto cancel = s.next();
  ASSERT_TRUE(cancel && cancel->has_cancel());
  EXPECT_EQ(cancel->cancel()->transfer_id, "upload-1");
  EXPECT_TRUE(s.table->lookup_local_offer_entries("upload-2").has_value());

  // However often the session asks, one content holds a bounded number of
  // offers.
  std::size_t made = 2;
  while ((*files)->offer_again(content)) ++made;
  EXPECT_EQ(made, 32u);
  EXPECT_EQ((*files)->offer_again(content).error().code, 8);

  content.cancel();
  auto late = (*files)->offer_again(content);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, 10);
  EXPECT_EQ(late.error().message, "the offer ended");
}

TEST(CopiedFiles, RefusedCopiesOfferNothing) {
  testing::TempTree tree;
  const std::string file = tree.file("a", "a");
  const std::string fifo = tree.fifo("p");
  TransferSession s;
  auto copies = table_copy_offers(s.table);

  // A special file among the copied paths fails the whole copy.
  auto special = s.pair.run(copies->offer_copied_files({file, fifo}, data::DataLease()));
  ASSERT_FALSE(special.has_value());
  EXPECT_NE(special.error().code, 0);
  // Content released before its files were prepared.
  data::DataLease released;
  released.cancel();
  auto superseded = s.pair.run(copies->offer_copied_files({file}, released));
  ASSERT_FALSE(superseded.has_value());
  EXPECT_EQ(superseded.error().message, "the copy was superseded");
  // Its offer ends too, even when its preparation finished as the wait lost.
  s.settle();
  EXPECT_FALSE(s.table->lookup_local_offer_entries("upload-2").has_value());
  // The table gone: no file transfers any more.
  auto gone = table_copy_offers(std::make_shared<TransferSession>()->table);
  auto refused = s.pair.run(gone->offer_copied_files({file}, data::DataLease()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "the session offers no file transfers");
}

}  // namespace
}  // namespace desktop::session::filetransfer
