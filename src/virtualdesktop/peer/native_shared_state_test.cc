/*
 * Tests the shared state through its public calls, without a real WebRTC stack. The send tests
 * fill lanes to the exact byte and check which message is the first refused, then take or close to
 * see the budget come back. The delivery tests run coroutines on a test runtime and use a full
 * event queue to tell waiting, dropping and closing apart. Sizes are chosen to land on or just
 * beyond a limit, so a changed limit in the code needs new numbers here.
 */
#include "virtualdesktop/peer/native_shared_state.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "base/testing/test_runtime.h"

namespace virtualdesktop::peer {
namespace {

base::Bytes bytes(std::size_t n, std::uint8_t fill = 7) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(n, fill));
}

// A state with every lane open and the owner's end of its event queue. The queue holds four
// events, a number the delivery test depends on to fill it.
struct Fixture {
  Fixture() {
    auto [tx, rx] = base::bounded<PeerConnectionEvent>(4);
    events = std::move(rx);
    state = std::make_shared<NativeSharedState>(std::move(tx));
    // Lanes start closed, and `queue` would refuse everything without this.
    for (std::size_t i = 0; i < kLaneCount; ++i) state->set_lane_open(i, true);
  }
  base::Receiver<PeerConnectionEvent> events;
  std::shared_ptr<NativeSharedState> state;
};

TEST(NativeSharedState, RefusesAsClosed) {
  Fixture f;
  // Lane 14 is out of range; the size is fine, so the lane number alone causes the refusal.
  EXPECT_EQ(f.state->queue(14, bytes(1)), base::make_unexpected(NativeClosed{}));
  EXPECT_EQ(f.state->queue(3, bytes(16513)), base::make_unexpected(NativeClosed{}));
  // 16,512 bytes is the largest message taken by default; the line above is one byte over.
  EXPECT_EQ(f.state->queue(3, bytes(16512)), true);
  f.state->set_lane_open(2, false);
  EXPECT_EQ(f.state->queue(2, bytes(1)), base::make_unexpected(NativeClosed{}));

  // The peer's own smaller limit narrows what a lane takes; 0 means none.
  f.state->limit_message_size(1000);
  EXPECT_EQ(f.state->queue(1, bytes(1001)), base::make_unexpected(NativeClosed{}));
  EXPECT_EQ(f.state->queue(1, bytes(1000)), true);
  f.state->limit_message_size(0);
  EXPECT_EQ(f.state->max_message_size(), kMaxLaneMessage);

  EXPECT_TRUE(f.state->close());
  EXPECT_FALSE(f.state->close());
  // Lane 0 was never closed itself, so this refusal comes from the closed flag.
  EXPECT_EQ(f.state->queue(0, bytes(1)), base::make_unexpected(NativeClosed{}));
}

TEST(NativeSharedState, SharedBudgetKeepsRoomForTheControlLanes) {
  Fixture f;
  // 905,000 bytes waiting on lanes 3-12.
  for (std::size_t i = 0; i < 905; ++i) ASSERT_EQ(f.state->queue(3 + i % 10, bytes(1000)), true);
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 905000u);
  // 905,000 + 16,000 = 921,000 passes the data lanes' ceiling of 917,504, yet the same message
  // fits on lane 0 below.
  EXPECT_EQ(f.state->queue(4, bytes(16000)), false);
  EXPECT_EQ(f.state->queue(0, bytes(16000)), true);
  // 921,000 now; the control lanes go on up to 1 MiB.
  EXPECT_EQ(f.state->queue(12, bytes(1)), false);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(f.state->queue(1 + i % 2, bytes(16000)), true);
  // 921,000 + 7 × 16,000 = 1,033,000.
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 1033000u);
  // This would make 1,049,000, above 1,048,576; the next line queues the 15,576 bytes that fill
  // the budget exactly.
  EXPECT_EQ(f.state->queue(2, bytes(16000)), false);
  EXPECT_EQ(f.state->queue(2, bytes(1048576 - 1033000)), true);
  EXPECT_EQ(f.state->queue(0, bytes(1)), false);
  // The realtime lane counts on its own.
  EXPECT_EQ(f.state->queue(kRealtimeLane, bytes(100)), true);
}

TEST(NativeSharedState, RealtimeLaneBudget) {
  Fixture f;
  // 4 × 16,384 = 65,536 bytes, the whole realtime budget, so a single further byte is refused.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(f.state->queue(kRealtimeLane, bytes(16384)), true);
  EXPECT_EQ(f.state->queued_bytes_of_realtime_lane(), 65536u);
  EXPECT_EQ(f.state->queue(kRealtimeLane, bytes(1)), false);
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 0u);
  EXPECT_EQ(f.state->queue(5, bytes(1)), true);
}

TEST(NativeSharedState, TakingFreesBudgetAndReportsTheOverflowOnce) {
  Fixture f;
  for (int i = 0; i < 56; ++i) ASSERT_EQ(f.state->queue(5, bytes(16384)), true);  // 917,504
  // Refused on lane 6 although lane 5 holds all the bytes: the budget is shared, and so is the
  // overflow flag that the take on lane 5 reports.
  EXPECT_EQ(f.state->queue(6, bytes(1)), false);

  auto t = f.state->take(5, 40000);
  EXPECT_EQ(t.messages.size(), 2u);  // the second still fits, a third would not
  EXPECT_TRUE(t.overflow);
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 917504u - 2 * 16384);
  // A limit of 0 still removes one message, leaving 53 of the 56 and room for lane 6 again.
  EXPECT_FALSE(f.state->take(5, 0).overflow);
  EXPECT_EQ(f.state->queue(6, bytes(1)), true);

  // A taker finds at least one message, however small its limit.
  EXPECT_EQ(f.state->take(5, 0).messages.size(), 1u);
  EXPECT_TRUE(f.state->take(7, 1 << 20).messages.empty());
}

TEST(NativeSharedState, TheSenderStartsOncePerIdleSpellOfALane) {
  Fixture f;
  std::vector<std::size_t> started;
  // The callback only records the lane and takes nothing, so the test decides when a busy spell
  // ends.
  f.state->set_sender([&](std::size_t lane) { started.push_back(lane); });
  for (int i = 0; i < 3; ++i) ASSERT_EQ(f.state->queue(3, bytes(10)), true);
  ASSERT_EQ(f.state->queue(4, bytes(10)), true);
  EXPECT_EQ(started, (std::vector<std::size_t>{3, 4}));

  // Busy until a take finds the lane empty, even with nothing left after a take.
  EXPECT_EQ(f.state->take(3, 1 << 20).messages.size(), 3u);
  ASSERT_EQ(f.state->queue(3, bytes(10)), true);
  EXPECT_EQ(f.state->take(3, 1 << 20).messages.size(), 1u);
  // The last take returned a message, so the lane still counts as busy and the message queued
  // after the first take started nothing.
  EXPECT_EQ(started.size(), 2u);
  EXPECT_TRUE(f.state->take(3, 1 << 20).messages.empty());
  ASSERT_EQ(f.state->queue(3, bytes(10)), true);
  EXPECT_EQ(started, (std::vector<std::size_t>{3, 4, 3}));
  // A message the lane refuses starts nothing.
  f.state->set_lane_open(5, false);
  EXPECT_FALSE(f.state->queue(5, bytes(10)).has_value());
  EXPECT_EQ(started.size(), 3u);
}

TEST(NativeSharedState, AMessageInTwoPartsCountsWholeAndKeepsBothParts) {
  Fixture f;
  const std::array<std::uint8_t, 3> head{1, 2, 3};
  // The parts together are held to the lane's limit and its budget.
  EXPECT_EQ(f.state->queue(3, LaneMessage(head, bytes(16510))), base::make_unexpected(NativeClosed{}));
  ASSERT_EQ(f.state->queue(3, LaneMessage(head, bytes(16509))), true);
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 16512u);

  auto t = f.state->take(3, 0);
  ASSERT_EQ(t.messages.size(), 1u);
  const LaneMessage& m = t.messages.front();
  EXPECT_EQ(std::vector<std::uint8_t>(m.prefix().begin(), m.prefix().end()),
            std::vector<std::uint8_t>(head.begin(), head.end()));
  EXPECT_EQ(m.body, bytes(16509));
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 0u);
}

TEST(NativeSharedState, AClosedLaneLetsGoOfWhatWaited) {
  Fixture f;
  // 50 × 16,384 = 819,200 bytes, all of which must leave the shared total when the lane closes.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(f.state->queue(8, bytes(16384)), true);
  f.state->set_lane_open(8, false);
  EXPECT_EQ(f.state->queued_bytes_of_lanes_0_to_12(), 0u);
  EXPECT_TRUE(f.state->take(8, 1 << 20).messages.empty());
  EXPECT_EQ(f.state->queue(9, bytes(16384)), true);
}

TEST(NativeSharedState, DeliveryWaitsDropsOrEnds) {
  base::testing::TestRuntime rt;
  Fixture f;
  auto lane_open = [](std::size_t lane) { return PeerConnectionEvent{PeerConnectionEvent::LaneOpen{lane}}; };
  // Four events fill the queue, so each of these deliveries finishes without waiting.
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(rt.run(f.state->deliver(lane_open(i))));
  // The owner's queue is full: a droppable event is lost, another waits.
  ASSERT_TRUE(rt.run(f.state->deliver(lane_open(10), true)));
  auto waiting = rt.spawn(f.state->deliver(lane_open(11)));
  rt.run_until_idle();
  EXPECT_FALSE(waiting.is_finished());
  // Receives the event for lane 0, which makes room for the waiting one.
  ASSERT_TRUE(f.events.try_recv());
  rt.run_until_idle();
  EXPECT_TRUE(waiting.is_finished());
  std::vector<std::size_t> seen;
  while (auto e = f.events.try_recv()) seen.push_back(std::get<PeerConnectionEvent::LaneOpen>(e->kind).lane);
  // 0 was received above and 10 was dropped; 11 comes last because it entered only once there was
  // room.
  EXPECT_EQ(seen, (std::vector<std::size_t>{1, 2, 3, 11}));

  // A waiting delivery ends with the close, and the owner's queue ends.
  for (std::size_t i = 0; i < 4; ++i) ASSERT_TRUE(rt.run(f.state->deliver(lane_open(i))));
  auto stuck = rt.spawn(f.state->deliver(lane_open(12)));
  rt.run_until_idle();
  EXPECT_FALSE(stuck.is_finished());
  f.state->close();
  rt.run_until_idle();
  EXPECT_TRUE(stuck.is_finished());
  int left = 0;
  while (f.events.try_recv()) ++left;
  // The event for lane 12 never got in, while the four queued before the close can still be
  // received.
  EXPECT_EQ(left, 4);
  // Closed rather than empty: no sender is left, neither the state's own nor the copy held by the
  // stuck delivery.
  EXPECT_EQ(f.events.try_recv().error(), base::TryRecvError::closed);
  // Delivering after the close completes at once and sends nothing.
  ASSERT_TRUE(rt.run(f.state->deliver(lane_open(0))));
}

TEST(NativeSharedState, AnOwnerThatLetGoClosesTheState) {
  base::testing::TestRuntime rt;
  Fixture f;
  // Replacing the receiver destroys the old one, which is how an owner lets go.
  f.events = {};
  // The state learns of it only when a delivery fails, so one event is needed to close it.
  ASSERT_TRUE(rt.run(f.state->deliver({PeerConnectionEvent::PathWake{}})));
  EXPECT_TRUE(f.state->closed());
}

TEST(NativeSharedState, ReceiveBacklogIsBounded) {
  Fixture f;
  using A = NativeSharedState::Admission;
  // Exactly one budget's worth is still admitted; the next byte is dropped.
  EXPECT_EQ(f.state->admit_received(kRealtimeLane, 65536), A::admit);
  EXPECT_EQ(f.state->admit_received(kRealtimeLane, 1), A::drop);
  f.state->release_received(kRealtimeLane, 65536);
  EXPECT_EQ(f.state->admit_received(kRealtimeLane, 1), A::admit);

  std::size_t admitted = 0;
  while (f.state->admit_received(5, 16512) == A::admit) ++admitted;
  // 67,108,864 / 16,512 gives 4,064 whole messages, with 4,096 bytes to spare.
  EXPECT_EQ(admitted, kMaxReceiveBacklog / 16512);
  // Lane 0 draws on the same backlog as lane 5, and the spare bytes are too few.
  EXPECT_EQ(f.state->admit_received(0, 16512), A::overrun);
  f.state->release_received(5, 16512);
  // Releasing one message is enough only because both refused calls took back what they had added.
  EXPECT_EQ(f.state->admit_received(0, 16512), A::admit);
}

}  // namespace
}  // namespace virtualdesktop::peer
