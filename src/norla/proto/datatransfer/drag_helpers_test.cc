/*
 * Tests the rules for beginning an agent's drag, the client's failure statuses, the status table
 * and the replacing of queued positions. Most cases start from a value that passes and change one
 * thing, so a refusal can be traced to that one rule. The status table test is a sequence instead,
 * where each step relies on what the earlier ones kept.
 */
#include "norla/proto/datatransfer/drag_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace norla::proto::datatransfer {
namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

// The pending request and good() agree on request 4, window 9 and input sequence 30; a test that
// changes one side has to keep the other values matching.
class DragToBeginTest : public ::testing::Test {
 protected:
  v1::DragSourceRequest pending{.request_id = 4, .source_window_id = 9, .input_seq = 30};

  v1::DragSourceResponse response_with(v1::DragStart start, std::uint64_t request_id = 4) {
    v1::DragSourceResponse r;
    r.request_id = request_id;
    r.set_start(std::move(start));
    return r;
  }
  v1::DragStart good() {
    v1::DragStart s;
    s.drag_id = "d1";
    s.source_window_id = 9;
    s.input_seq = 30;
    s.mime_types = {"text/plain"};
    // Copy stands second on purpose of the check: it has to be found beyond the first entry.
    s.actions = {v1::DragAction::Move, v1::DragAction::Copy};
    return s;
  }
};

TEST_F(DragToBeginTest, RequirementsOfTheAgentsDrag) {
  // The response is a temporary that lives until the end of this statement, so the returned
  // pointer may be compared with nullptr but not stored.
  EXPECT_NE(drag_to_begin(pending, response_with(good())), nullptr);

  auto other_request = response_with(good(), 5);
  EXPECT_FALSE(answers(pending, other_request));
  EXPECT_EQ(drag_to_begin(pending, other_request), nullptr);

  // Starting again from good() before each change keeps the earlier defect from causing the next
  // refusal.
  auto s = good();
  s.source_window_id = 8;
  EXPECT_EQ(drag_to_begin(pending, response_with(s)), nullptr);
  s = good();
  s.input_seq = 29;
  EXPECT_EQ(drag_to_begin(pending, response_with(s)), nullptr);
  s = good();
  s.drag_id.clear();
  EXPECT_EQ(drag_to_begin(pending, response_with(s)), nullptr);
  s = good();
  s.actions = {v1::DragAction::Move, v1::DragAction::Link};
  EXPECT_EQ(drag_to_begin(pending, response_with(s)), nullptr);

  // Nothing offered unless files are: a flag or a non-empty file offer.
  s = good();
  // From here the cases build on the same start without formats: an offer of 0 entries is refused,
  // 2 entries pass, and the flag alone passes once the offer is removed.
  s.mime_types.clear();
  EXPECT_EQ(drag_to_begin(pending, response_with(s)), nullptr);
  s.file_offer = marquen::norla::filetransfer::v1::FileTransferOffer{};
  EXPECT_EQ(drag_to_begin(pending, response_with(s)), nullptr);
  s.file_offer->entry_count = 2;
  EXPECT_NE(drag_to_begin(pending, response_with(s)), nullptr);
  s.file_offer.reset();
  s.files_available = true;
  EXPECT_NE(drag_to_begin(pending, response_with(s)), nullptr);

  // A refusal still answers request 4 and so ends it, although there is no drag to begin.
  v1::DragSourceResponse refused;
  refused.request_id = 4;
  refused.set_error({});
  EXPECT_TRUE(answers(pending, refused));
  EXPECT_EQ(drag_to_begin(pending, refused), nullptr);
}

TEST(DragHelpersTest, ClientStatuses) {
  struct Case {
    v1::DragClientMessage msg;
    std::int32_t code;
    std::string text;
  };
  const Case cases[] = {
      {press_ended_response("d"), 1, "the press ended before the drag came"},
      {file_drop_cancel("d", FileDropFailure::transfer_ended), 10,
       "the file transfer ended before the drop"},
      {file_drop_cancel("d", FileDropFailure::not_accepted), 9,
       "the target did not accept the files"},
      {file_drop_cancel("d", FileDropFailure::channel_ended), 14, "the drag channel ended"},
  };
  for (const auto& c : cases) {
    // Each message holds either a start response or a cancel, and the error is taken from the one
    // that is set.
    const ::google::rpc::Status* error = c.msg.start_response()
                                             ? &*c.msg.start_response()->error
                                             : &*c.msg.cancel()->error;
    EXPECT_EQ(error->code, c.code);
    EXPECT_EQ(error->message, c.text);
    EXPECT_TRUE(error->details.empty());
  }
  // Request id 0 is a default and is not written, but the cancel itself is: 0x12 is field 2,
  // length-delimited (2 * 8 + 2), followed by length 0.
  v1::DragClientMessage cancel0;
  cancel0.set_source_cancel(v1::DragSourceCancel{.request_id = 0});
  EXPECT_EQ(bytes_of(cancel0.encode()), (Bytes{0x12, 0x00}));
}

TEST(DragHelpersTest, StatusKeeperIgnoresOlderAndUnknownDrags) {
  DragStatusKeeper keeper;
  keeper.track("d");
  // "x" was never tracked, so its status is refused and leaves no entry.
  EXPECT_FALSE(keeper.offer(v1::DragStatus{.drag_id = "x", .sequence = 1}));
  EXPECT_EQ(keeper.latest("x"), nullptr);
  EXPECT_EQ(keeper.latest("d"), nullptr);
  EXPECT_TRUE(keeper.offer(v1::DragStatus{.drag_id = "d", .sequence = 7, .accepted = false}));
  // Sequence 5 comes after 7 and is dropped, so the kept status still says not accepted.
  EXPECT_FALSE(keeper.offer(v1::DragStatus{.drag_id = "d", .sequence = 5, .accepted = true}));
  EXPECT_FALSE(keeper.latest("d")->accepted);
  // An equal sequence replaces the kept status, which the changed flag makes visible.
  EXPECT_TRUE(keeper.offer(v1::DragStatus{.drag_id = "d", .sequence = 7, .accepted = true}));
  EXPECT_TRUE(keeper.latest("d")->accepted);
  keeper.forget("d");
  // Even a higher sequence is refused after forget(), because the drag is no longer tracked.
  EXPECT_FALSE(keeper.offer(v1::DragStatus{.drag_id = "d", .sequence = 8}));
}

TEST(DragHelpersTest, PositionCoalescing) {
  v1::DragPosition waiting{.drag_id = "d", .target_id = "t", .x = 1, .y = 1, .resize_counter = 2,
                           .sequence = 3, .proposed_action = v1::DragAction::Copy};
  // Sequence 4 against 3 with a new x may replace. The later variants copy this one, so their
  // sequence is high enough and only the changed field can refuse them.
  auto newer = waiting;
  newer.sequence = 4;
  newer.x = 50;
  EXPECT_TRUE(replaces(waiting, newer));
  // An unchanged copy has the same sequence, 3, and equal is not newer.
  auto older = waiting;
  EXPECT_FALSE(replaces(waiting, older));
  auto other_action = newer;
  other_action.proposed_action = v1::DragAction::Move;
  EXPECT_FALSE(replaces(waiting, other_action));
  auto other_target = newer;
  other_target.target_id = "u";
  EXPECT_FALSE(replaces(waiting, other_target));
  auto resized = newer;
  resized.resize_counter = 3;
  EXPECT_FALSE(replaces(waiting, resized));
}

}  // namespace
}  // namespace norla::proto::datatransfer
