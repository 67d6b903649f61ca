/*
 * Takes the remote session's part on the control channel: tests put a local offer into the table,
 * send requests, results, cancels or a broken frame, and check the answers, the progress and the
 * calls to the offer's completion. CompletionLog notes each call as "ok" with the ids or as code
 * and message, so it shows how often the completion ran as well as its outcome. A message that
 * gets an answer is followed by next(); results and cancels get none and need settle() before
 * their effect is checked.
 */
#include "desktop/session/filetransfer/control/transfer_task.h"

#include <gtest/gtest.h>

#include "desktop/session/filetransfer/testing/transfer_session.h"
#include "virtualdesktop/rpc/status.h"

namespace desktop::session::filetransfer {
namespace {

using testing::CompletionLog;
using testing::file_entry;
using testing::TransferSession;

// A directory "1" holding files "2" and "3", and a top-level file "4".
std::vector<pb::FileEntry> tree() {
  // The sizes make a total tell which files it covers: 30 is "2" and "3", 35 is all three files.
  return {file_entry("1", 2, 0), file_entry("2", 1, 10, "1"), file_entry("3", 1, 20, "1"), file_entry("4", 1, 5)};
}

// The code alone is too coarse: an empty selection and a broken part both carry code 3 here.
std::string reason_of(const data::Status& s) { return virtualdesktop::rpc::decode_status_details(s).reason; }

TEST(StartFileTransfers, NeedsBothChannelTypes) {
  data::testing::SessionPair pair;
  // Only one of the two needed types is offered.
  auto started = start_file_transfers(pair.rt.executor(), pair.client, {"marquen.norla.filetransfer.v1"}, "g");
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, nullptr);
  EXPECT_EQ(pair.client->channel_count(), 0u);
}

TEST(TransferTask, GrantsChoicesAndCompletesOnAMatchingResult) {
  TransferSession s;
  CompletionLog log;
  s.offer("upload-1", tree(), &log);

  // The file id is valid, so request id 0 is the only ground for the refusal.
  s.send_request(0, "upload-1", {"1"});
  auto refused = s.next();
  ASSERT_TRUE(refused && refused->has_response());
  EXPECT_EQ(refused->response()->error->message, "the file choice is malformed");

  // Neither this refusal nor the one before uses up the offer; request 8 below is still granted.
  s.send_request(7, "upload-1", {});
  auto empty = s.next();
  EXPECT_EQ(empty->response()->error->code, 3);
  EXPECT_EQ(reason_of(*empty->response()->error), "FILE_SELECTION_EMPTY");

  s.send_request(8, "upload-1", {"1"});
  auto granted = s.next();
  ASSERT_TRUE(granted && granted->has_response());
  EXPECT_EQ(granted->response()->request_id, 8u);
  EXPECT_EQ(granted->response()->file_ids, (std::vector<std::string>{"1"}));
  EXPECT_FALSE(granted->response()->error);
  // The directory's files are servable; the totals follow the choice.
  auto chosen = s.table->with_local_offers([](auto& m) { return m.at("upload-1").chosen; });
  EXPECT_EQ(chosen, (vft::FileIdSet{"1", "2", "3"}));
  EXPECT_EQ(s.progress_of("upload-1")->total_bytes, 30u);

  // Adds to the first choice, so the result below has to account for "4" as well as for the
  // directory and its files.
  s.send_request(9, "upload-1", {"4"});
  EXPECT_FALSE(s.next()->response()->error);

  // The directory "1" has to be reported like a file, since it is among the chosen ids.
  s.send_result("upload-1", {"1", "2", "4"}, {"3"});
  s.settle();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"ok 1 2 4"}));
  auto p = s.progress_of("upload-1");
  EXPECT_EQ(p->phase, "complete");
  EXPECT_EQ(p->skipped_files, 1u);
  // Files "2" and "4" count; the stored directory does not, and "3" is under skipped_files.
  EXPECT_EQ(p->completed_files, 2u);

  // A second result for the same transfer is dropped; a new choice has no offer.
  s.send_result("upload-1", {});
  s.send_request(10, "upload-1", {"1"});
  // With the offer gone there is no manifest to join against, so the request fails in the join,
  // before answer_file_choice could look for the offer. Messages are handled in order, so this
  // answer also proves that the second result was dealt with.
  EXPECT_EQ(s.next()->response()->error->message, "the part has no known manifest");
  EXPECT_EQ(log.calls.size(), 1u);
}

TEST(TransferTask, AResultOutsideTheChoiceFails) {
  struct Case {
    std::vector<std::string> choose;  // empty: no choice made
    std::vector<std::string> stored;
    std::optional<data::Status> error;
    std::string completion;
    std::string phase;
  };
  const auto aborted = data::new_status(data::Code::internal, "disk full");
  const auto cancelled = data::new_status(data::Code::cancelled, "user stopped");
  const std::string mismatch = "15 the stored file result does not match the chosen files";
  // The last two cases differ only in the stored id: an error excuses the missing "4", but not the
  // report of "2", which was never granted.
  const std::vector<Case> cases{
      {{"4"}, {"4", "2"}, std::nullopt, mismatch, "failed"},  // an id never granted
      {{"4"}, {}, std::nullopt, mismatch, "failed"},          // a chosen id missing
      {{}, {}, std::nullopt, mismatch, "failed"},             // never chosen
      {{}, {}, cancelled, "1 user stopped", "cancelled"},
      {{"4"}, {}, aborted, "13 disk full", "failed"},
      {{"4"}, {"2"}, aborted, mismatch, "failed"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TransferSession s;
    CompletionLog log;
    s.offer("upload-1", tree(), &log);
    // Without a request choice_granted stays false, which is what makes the empty success in the
    // third case a mismatch.
    if (!cases[i].choose.empty()) {
      s.send_request(1, "upload-1", cases[i].choose);
      ASSERT_FALSE(s.next()->response()->error);
    }
    s.send_result("upload-1", cases[i].stored, {}, cases[i].error);
    s.settle();
    EXPECT_EQ(log.calls, (std::vector<std::string>{cases[i].completion})) << "case " << i;
    EXPECT_EQ(s.progress_of("upload-1")->phase, cases[i].phase) << "case " << i;
  }
}

TEST(TransferTask, APartOutOfOrderEndsTheOfferAndIsAnswered) {
  TransferSession s;
  CompletionLog log;
  s.offer("upload-1", tree(), &log);
  // The last two arguments are the part's index and whether it is the last; the next request jumps
  // from 0 to 2.
  s.send_request(5, "upload-1", {"2"}, 0, false);
  s.send_request(5, "upload-1", {"3"}, 2, true);
  auto answer = s.next();
  ASSERT_TRUE(answer && answer->has_response());
  const auto& r = *answer->response();
  EXPECT_EQ(r.request_id, 5u);
  EXPECT_TRUE(r.file_ids.empty());
  // The broken request gets one answer that is complete in itself, with nothing more to wait for.
  EXPECT_TRUE(r.last_part);
  EXPECT_EQ(r.error->code, 3);
  EXPECT_EQ(r.error->message, "the part order or request header changed");
  EXPECT_EQ(reason_of(*r.error), "FILE_TRANSFER_PART_INVALID");
  // The completion receives the same status as the answer, so both sides learn the same reason.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"3 the part order or request header changed"}));
  EXPECT_EQ(s.progress_of("upload-1")->phase, "failed");
}

TEST(TransferTask, TheSessionsCancelEndsTheOfferAndSkipsEmptyMessages) {
  TransferSession s;
  CompletionLog log;
  s.offer("upload-1", tree(), &log);
  s.send_request(5, "upload-1", {"2"}, 0, false);  // pending, dropped by the cancel
  // An empty message is passed over and must not end the task, or the cancel below would never be
  // read.
  s.send(pb::FileTransferMessage{});
  pb::FileTransferMessage unknown;
  // A cancel for an unknown id must leave "upload-1" alone; the single completion call below shows
  // that it did.
  unknown.set_cancel().transfer_id = "nobody";
  s.send(unknown);
  pb::FileTransferMessage cancel;
  cancel.set_cancel().transfer_id = "upload-1";
  s.send(cancel);
  s.settle();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"1 the session cancelled the transfer"}));
  EXPECT_EQ(s.progress_of("upload-1")->phase, "cancelled");
  EXPECT_TRUE(s.table->is_ended("upload-1"));
}

TEST(TransferTask, AnUndecodableFrameEndsEveryTransfer) {
  TransferSession s;
  CompletionLog log;
  s.offer("upload-1", tree(), &log);
  // A lone key byte of field 1 with a wire type that cannot follow.
  base::BytesMut bad;
  // 0x0f is (1 << 3) | 7, and protobuf defines no wire type 7, so decoding has to fail.
  const std::uint8_t bytes[] = {1, 0x0f};
  bad.append(std::span<const std::uint8_t>(bytes, 2));
  // Written as a raw frame, because the message encoder would not produce such bytes.
  ASSERT_TRUE(s.pair.run(s.control.sender().write_frame(std::move(bad).freeze())).has_value());
  s.settle();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"14 the connection ended"}));
  auto p = s.progress_of("upload-1");
  EXPECT_EQ(p->phase, "failed");
  EXPECT_EQ(p->error, "连接已断开");
  EXPECT_TRUE(s.table->closed());
  // A subscription made after the close reports that no change will follow, instead of waiting for
  // one.
  auto after = s.table->subscribe_progress();
  EXPECT_FALSE(s.pair.run(after.changed()));
}

}  // namespace
}  // namespace desktop::session::filetransfer

namespace desktop::session::filetransfer {
namespace {

TEST(TransferTask, DuringMaintenanceAFirstChoiceIsRefused) {
  TransferSession s;
  s.offer("upload-1", tree());
  // Declared outside the coroutine, because the hold has to last until the answer has come; if it
  // ended with the coroutine, the choice could be granted.
  std::optional<data::MaintenanceHold> hold;
  s.pair.run([](std::optional<data::MaintenanceHold>& into) -> base::Task<void> {
    into.emplace(co_await data::drain_data_operations());
  }(hold));
  // The choice itself is valid, so only the hold can cause the refusal.
  s.send_request(3, "upload-1", {"4"});
  auto answer = s.next();
  ASSERT_TRUE(answer && answer->has_response());
  EXPECT_EQ(answer->response()->error->code, 14);
  EXPECT_EQ(answer->response()->error->message, "the desktop is exiting for maintenance");
  // The operation is asked for before the choice is recorded, so a refused one leaves the offer as
  // it was.
  EXPECT_FALSE(s.table->with_local_offers([](auto& m) { return m.at("upload-1").choice_granted; }));
}

}  // namespace
}  // namespace desktop::session::filetransfer
