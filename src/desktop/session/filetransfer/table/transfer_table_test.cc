/*
 * Checks how transfers end and how control messages are cut, by calling the table directly and
 * reading what arrives at the session's end of the channel. Completions are observed through a
 * CompletionLog, phases through the progress snapshot.
 */
#include "desktop/session/filetransfer/table/transfer_table.h"

#include <gtest/gtest.h>

#include "desktop/session/filetransfer/testing/transfer_session.h"

namespace desktop::session::filetransfer {
namespace {

using testing::CompletionLog;
using testing::file_entry;
using testing::TransferSession;

// Stops early at the channel's end or at a message that is no cancel, so a missing notice shows up
// as a shorter list. Nothing past the expected count is read.
std::vector<std::string> cancels_sent(TransferSession& s, std::size_t expected) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < expected; ++i) {
    auto m = s.next();
    if (!m || !m->has_cancel()) break;
    ids.push_back(m->cancel()->transfer_id);
  }
  return ids;
}

TEST(TransferTable, CancelEndsALocalOfferAndTellsTheSessionOnce) {
  TransferSession s;
  CompletionLog log;
  s.offer("upload-1", {file_entry("1", 1, 3)}, &log);
  EXPECT_FALSE(s.table->cancel("nobody"));
  EXPECT_TRUE(s.table->cancel("upload-1"));
  // The first cancel removed the offer from the map, so this one finds nothing to end and must not
  // call the completion again.
  EXPECT_FALSE(s.table->cancel("upload-1"));
  EXPECT_EQ(cancels_sent(s, 1), (std::vector<std::string>{"upload-1"}));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"1 the transfer was cancelled"}));
  EXPECT_EQ(s.progress_of("upload-1")->phase, "cancelled");
  EXPECT_EQ(s.table->lookup_local_offer_entries("upload-1").error().message, "the files are no longer offered");
}

TEST(TransferTable, SupersedingLeavesAChosenOfferAlone) {
  TransferSession s;
  CompletionLog chosen_log, idle_log;
  // offer() returns a reference into the table's map, so this sets the flag on the registered
  // offer itself.
  s.offer("upload-1", {file_entry("1", 1, 3)}, &chosen_log).choice_granted = true;
  s.offer("upload-2", {file_entry("1", 1, 3)}, &idle_log);
  s.table->supersede_copy("upload-1");
  s.table->supersede_copy("upload-2");
  EXPECT_EQ(cancels_sent(s, 1), (std::vector<std::string>{"upload-2"}));
  EXPECT_TRUE(chosen_log.calls.empty());
  EXPECT_EQ(idle_log.calls, (std::vector<std::string>{"1 the copy was superseded"}));
  EXPECT_TRUE(s.table->lookup_local_offer_entries("upload-1").has_value());
}

TEST(TransferTable, CommandsOfAnotherGenerationAreDropped) {
  TransferSession s;
  s.offer("upload-1", {file_entry("1", 1, 3)});
  // The values are dismiss, generation and transfer id; the fixture's table has generation "g1".
  s.table->handle_transfer_command({false, "other", "upload-1"});
  EXPECT_EQ(s.progress_of("upload-1")->phase, "waiting");
  s.table->handle_transfer_command({true, "g1", "upload-1"});  // still running: stays
  s.table->handle_transfer_command({false, "g1", "upload-1"});
  EXPECT_EQ(s.progress_of("upload-1")->phase, "cancelled");
  // The same dismiss had no effect while the transfer was waiting; now that it is cancelled, its
  // progress entry goes.
  s.table->handle_transfer_command({true, "g1", "upload-1"});
  EXPECT_EQ(s.progress_of("upload-1"), std::nullopt);
}

TEST(TransferTable, LongIdListsGoAsSeveralParts) {
  TransferSession s;
  pb::FileTransferMessage m;
  auto& r = m.set_response();
  r.request_id = 3;
  r.transfer_id = "t";
  // The ids run from "id100000" to "id139999", 8 characters each, so the list holds 320000 bytes
  // of id text.
  for (int i = 0; i < 40000; ++i) r.file_ids.push_back("id" + std::to_string(100000 + i));
  // Copied now because the message is moved into the send below.
  const auto ids = r.file_ids;
  ASSERT_TRUE(s.pair.run(serve_file_channel(std::move(m), *s.table)).has_value());
  std::vector<std::string> got;
  for (std::uint64_t part = 0;; ++part) {
    auto next = s.next();
    ASSERT_TRUE(next && next->has_response());
    EXPECT_EQ(next->response()->part_index, part);
    for (auto& id : next->response()->file_ids) got.push_back(id);
    if (next->response()->last_part) {
      // Part indexes start at 0, so a last index of 1 or more proves that the list was cut.
      EXPECT_GE(part, 1u);
      break;
    }
  }
  EXPECT_EQ(got, ids);

  // With the connection closed, even a message that fits in one part must fail, and with the
  // channel's own status.
  s.pair.client->close(transport::TransportError{});
  pb::FileTransferMessage cancel;
  cancel.set_cancel().transfer_id = "t";
  auto failed = s.pair.run(serve_file_channel(std::move(cancel), *s.table));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 14);
  EXPECT_EQ(failed.error().message, "the file channel ended");
}

}  // namespace
}  // namespace desktop::session::filetransfer
