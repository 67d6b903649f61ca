// The write path, the connection's background tasks and path changes,
// against a peer played by the test.

#include <gtest/gtest.h>

#include "base/race.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/testing/recording.h"

namespace virtualdesktop::transport {
namespace {

using base::testing::TestRuntime;
using testing::confirm_envelope;
using testing::credit_envelope;
using testing::data_envelope;
using testing::open_envelope;
using testing::RawPeer;

constexpr std::string_view kTcp = "marquen.norla.portforward.v1.tcp";  // bulk
constexpr std::string_view kInput = "marquen.norla.virtualdesktop.input.v1";
constexpr std::string_view kAgent = "marquen.norla.sshagent.v1";

// Only the interleaving and receipt tests choose their own fill. The others count bytes and keep
// the default value.
base::Bytes bytes(std::size_t n, std::uint8_t fill = 0x33) {
  return base::Bytes::from_vector(std::vector<std::uint8_t>(n, fill));
}

// Sizes of the data envelopes recorded on a lane.
std::vector<std::size_t> data_chunks(RawPeer& peer, std::size_t lane) {
  // Taking the packets empties the lane's record, so a second call reports just what was sent
  // since the first. Opens, closes and other envelopes without data are taken too but leave no
  // entry.
  std::vector<std::size_t> out;
  for (auto& p : peer.sink->take_packets(lane)) {
    if (auto* e = std::get_if<tv1::Envelope>(&p.packet); e && e->data()) out.push_back(e->data()->size());
  }
  return out;
}

std::string closed_text(base::Receiver<ConnectionEvent>& events);

// Drains the event queue, so other events waiting there are lost to later calls. With no
// ConnectionClosed among them the result is empty.
std::optional<TransportError> closed_reason(base::Receiver<ConnectionEvent>& events) {
  std::optional<TransportError> out;
  while (auto e = events.try_recv()) {
    if (auto* c = std::get_if<ConnectionClosed>(&*e)) out = c->reason;
  }
  return out;
}

// An absent reason becomes a fixed text, so a failed comparison prints what happened instead of
// reading an empty optional. It consumes the events just as closed_reason does.
std::string closed_text(base::Receiver<ConnectionEvent>& events) {
  auto r = closed_reason(events);
  return r ? r->text() : "(still open)";
}

TEST(DataPath, FramesAreCutIntoChunksOfAtMost16256Bytes) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 1 << 20, 1100});
  auto channel = peer.connection->open_channel(kTcp);
  const std::size_t lane = channel->connection()->channel_counters(channel->id())->lane;
  rt.run_until_idle();
  (void)peer.sink->take(lane);
  ASSERT_TRUE(*rt.run(channel->write_frame(bytes(16256))));
  // One byte over the limit gives a full chunk and a chunk of 1. The empty frame after it succeeds
  // but adds no data envelope, so the three writes leave three chunks.
  ASSERT_TRUE(*rt.run(channel->write_frame(bytes(16257))));
  ASSERT_TRUE(*rt.run(channel->write_frame(base::Bytes())));
  rt.run_until_idle();
  EXPECT_EQ(data_chunks(peer, lane), (std::vector<std::size_t>{16256, 16256, 1}));
}

// A channel the peer opened with a window of 41,000 bytes.
Channel peer_opened_bulk(TestRuntime& rt, RawPeer& peer, std::uint64_t window) {
  // Nothing runs between this call and the loop below, so inject itself has to queue the
  // IncomingChannel event; without it the optional would be empty at accept().
  peer.inject(5, open_envelope(1, 1, kTcp, window));  // bulk: lane 5 + ((1 >> 1) & 3)
  std::optional<IncomingChannel> in;
  while (auto e = peer.events.try_recv()) {
    if (auto* i = std::get_if<IncomingChannel>(&*e)) in.emplace(std::move(*i));
  }
  auto ch = in->accept();
  // Lets what accepting the channel queued go out, so that the take after it leaves lane 5 empty
  // and tests see just their own sends.
  rt.run_until_idle();
  (void)peer.sink->take(5);
  return std::move(*ch);
}

// Credit is a running total for the channel, not an increment. The window of 41,000 minus the
// first 40,000 leaves 1,000. Raising the total to 61,000 allows 20,000 more, cut as 16,256 +
// 3,744. By then 21,000 of the second frame are out and 19,000 still wait.
TEST(DataPath, SendsWaitForCredit) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  auto channel = peer_opened_bulk(rt, peer, 41000);
  ASSERT_TRUE(*rt.run(channel.write_frame(bytes(40000))));
  rt.run_until_idle();
  EXPECT_EQ(data_chunks(peer, 5), (std::vector<std::size_t>{16256, 16256, 7488}));
  // 1,000 bytes of credit left: the next frame sends that much and waits.
  auto send = rt.spawn(channel.write_frame(bytes(40000)));
  rt.run_until_idle();
  EXPECT_FALSE(send.is_finished());
  // Sequence 2, because the peer's open of this channel was its sequence 1.
  peer.inject(5, credit_envelope(1, 2, 41000 + 20000));
  rt.run_until_idle();
  EXPECT_FALSE(send.is_finished());
  EXPECT_EQ(data_chunks(peer, 5), (std::vector<std::size_t>{1000, 16256, 3744}));

  // Closing the channel here ends the waiting send.
  channel.close(ErrorCode::NoError);
  auto result = rt.run(send.join());
  EXPECT_EQ((*result)->error().text(), "channel closed");
}

TEST(DataPath, AFrameLargerThanThePeersWindowIsRefusedUnsent) {
  // The peer gives credit back for whole messages only, so such a frame
  // could never be finished.
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  auto channel = peer_opened_bulk(rt, peer, 41000);
  EXPECT_EQ(rt.run(channel.write_frame(bytes(41001)))->error().text(), "message too big");
  // A frame of exactly the window passes, which also shows that the refused one used up no credit.
  EXPECT_TRUE(*rt.run(channel.write_frame(bytes(41000))));

  // Before the confirmation tells the window, a frame the initial credit
  // does not cover waits for it instead of starting.
  auto own = peer.connection->open_channel(kTcp);
  const std::size_t lane = peer.connection->channel_counters(own->id())->lane;
  auto send = rt.spawn(own->write_frame(bytes(70000)));
  rt.run_until_idle();
  EXPECT_EQ(peer.connection->channel_counters(own->id())->sent, 0u);
  // The confirmation is the first envelope the peer sends on this channel, hence sequence 1. Its
  // window of 1,048,576 covers the 70,000 bytes, so the frame can go out whole.
  peer.inject(lane, confirm_envelope(own->id(), 1, 1 << 20));
  rt.run_until_idle();
  EXPECT_TRUE(send.is_finished());
}

// The first channel's 3 MiB frame fills a budget that the second bulk channel shares, so even 100
// bytes wait there, while the input channel is not held by it. The peer confirms none of these
// channels, so the large frame goes out on the initial credit alone.
TEST(DataPath, BulkClassesShareTheSecondaryBudget) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 8 << 20, 1100});
  auto bulk = peer.connection->open_channel(kTcp);
  auto bulk2 = peer.connection->open_channel(kTcp);
  auto input = peer.connection->open_channel(kInput);
  ASSERT_TRUE(*rt.run(bulk->write_frame(bytes(3 << 20))));  // unacknowledged from here on
  auto waits = rt.spawn(bulk2->write_frame(bytes(100)));
  auto goes = rt.spawn(input->write_frame(bytes(100)));
  rt.run_until_idle();
  EXPECT_FALSE(waits.is_finished());
  EXPECT_TRUE(goes.is_finished());

  // Closing the connection fails the send that waits for budget, unadmitted.
  peer.connection->close(TransportError::connection_closed());
  auto result = rt.run(waits.join());
  EXPECT_EQ((*result)->error().text(), "connection lost");
  // A counter still at 0 shows that the failed send was never counted as sent, not even in part.
  EXPECT_EQ(peer.connection->channel_counters(bulk2->id())->sent, 0u);
}

TEST(DataPath, CreditReturnsTheBudget) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 8 << 20, 1100});
  auto bulk = peer.connection->open_channel(kTcp);
  // Channel 2 is the first one this side opens; the channels opened by the peer in these tests
  // have id 1.
  const std::size_t lane = peer.connection->channel_counters(2)->lane;
  peer.inject(lane, confirm_envelope(2, 1, 8 << 20));
  ASSERT_TRUE(*rt.run(bulk->write_frame(bytes(3 << 20))));
  // Flow control is not what holds this send: 3 MiB + 100 bytes is well below the confirmed 8 MiB.
  // The shared budget is, and it is full.
  auto next = rt.spawn(bulk->write_frame(bytes(100)));
  rt.run_until_idle();
  EXPECT_FALSE(next.is_finished());
  // The peer consumed the first 16,256 bytes: its credit says so.
  peer.inject(lane, credit_envelope(2, 2, (8 << 20) + 16256));
  rt.run_until_idle();
  EXPECT_TRUE(next.is_finished());
}

TEST(DataPath, AnAbandonedFrameEndsTheChannel) {
  // After the first chunk of a frame went out, the peer would read whatever
  // comes next as the rest of it; the channel is failed and closed instead.
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  auto channel = peer_opened_bulk(rt, peer, 65536);
  // Uses 49,280 of the 65,536 bytes, leaving credit for exactly one chunk of 16,256. The next
  // frame therefore sends its first chunk and then waits, which is the state this test needs
  // before it stops the task.
  ASSERT_TRUE(*rt.run(channel.write_frame(bytes(65536 - 16256))));
  auto send = rt.spawn(channel.write_frame(bytes(40000)));
  rt.run_until_idle();
  EXPECT_EQ(peer.connection->channel_counters(1)->sent, 65536u);
  send.stop();
  rt.run_until_idle();
  EXPECT_EQ(rt.run(channel.write_frame(bytes(10)))->error().text(), "channel closed");
  bool cancelled = false;
  // The record also holds the data chunks sent earlier, so the loop looks for the close envelope.
  // If none was sent, the flag stays false and the test fails.
  for (auto& p : peer.sink->take_packets(5)) {
    if (auto* e = std::get_if<tv1::Envelope>(&p.packet); e && e->close()) {
      cancelled = e->close()->error_code == ErrorCode::Cancelled;
    }
  }
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(peer.connection->is_closed());
}

// Two frames of 30,000 bytes exceed the window of 40,000, so a send has to pause for credit while
// the other is pending. That pause is where a second sender could slip its bytes in. The received
// stream must still be one whole frame followed by the other, in the order they were spawned.
TEST(DataPath, ConcurrentSendsOnOneChannelDoNotInterleave) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 20000, 1100});
  auto channel = peer.connection->open_channel(kTcp);
  const std::size_t lane = peer.connection->channel_counters(2)->lane;
  peer.inject(lane, confirm_envelope(2, 1, 40000));
  auto a = rt.spawn(channel->write_frame(bytes(30000, 0xAA)));
  auto b = rt.spawn(channel->write_frame(bytes(30000, 0xBB)));
  // The confirmation took sequence 1, so credits count from 2. The upper bound ends the loop if a
  // send gets stuck, and the size check below then fails.
  for (std::uint64_t seq = 2; seq < 100 && !(a.is_finished() && b.is_finished()); ++seq) {
    rt.run_until_idle();
    // Grants 40,000 beyond what has been sent, as if the peer had consumed all of it.
    peer.inject(lane, credit_envelope(2, seq, peer.connection->channel_counters(2)->sent + 40000));
  }
  rt.run_until_idle();
  std::vector<std::uint8_t> stream;
  for (auto& p : peer.sink->take_packets(lane)) {
    if (auto* e = std::get_if<tv1::Envelope>(&p.packet); e && e->data()) {
      stream.insert(stream.end(), e->data()->begin(), e->data()->end());
    }
  }
  ASSERT_EQ(stream.size(), 60000u);
  std::vector<std::uint8_t> expected(30000, 0xAA);
  expected.insert(expected.end(), 30000, 0xBB);
  EXPECT_EQ(stream, expected);
}

TEST(DataPath, RetentionFullWaitsForTheReceipt) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 16 << 20, 1100});
  auto channel = peer.connection->open_channel(kInput);  // only the 4 MiB budget applies
  const std::size_t lane = peer.connection->channel_counters(2)->lane;
  peer.inject(lane, confirm_envelope(2, 1, 16 << 20));
  // Credit keeps the byte budget free; only retention can hold the send.
  auto send = rt.spawn(channel->write_frame(bytes(5 << 20)));
  std::uint64_t seq = 2;
  // 5 MiB makes 323 chunks of at most 16,256 bytes, so 400 rounds would be enough even at one
  // chunk a round. A send still unfinished afterwards is really held, not merely slow.
  for (int i = 0; i < 400 && !send.is_finished(); ++i) {
    rt.run_until_idle();
    const auto sent = peer.connection->channel_counters(2)->sent;
    peer.inject(lane, credit_envelope(2, seq++, sent + (16 << 20)));  // everything sent was consumed
  }
  EXPECT_FALSE(send.is_finished());
  const auto held = peer.connection->channel_counters(2)->sent;
  EXPECT_LT(held, 5u << 20);
  // A receipt for everything sent so far frees the retention.
  tv1::Checkpoint receipt;
  receipt.epoch = 1;
  receipt.instance_id = peer.peer_instance;
  // The cursor names the last sequence received on channel 2. The open took sequence 1 and each
  // full chunk one more: after three chunks, 48,768 / 16,256 + 1 = 4.
  receipt.cursors.push_back(tv1::ChannelCursor{2, held / 16256 + 1});
  tv1::Packet packet;
  packet.set_checkpoint(receipt);
  peer.inject(0, packet);
  rt.run_until_idle();
  EXPECT_GT(peer.connection->channel_counters(2)->sent, held);
}

TEST(ConnectionTasks, DatagramsOlderThan250MillisecondsAreDropped) {
  // The middle case pins the boundary: a datagram aged exactly 250 ms is still sent.
  struct Case {
    int age_ms;
    bool sent;
  } cases[] = {{200, true}, {250, true}, {300, false}};
  for (auto c : cases) {
    TestRuntime rt;
    auto peer = RawPeer::create(rt.executor());
    auto input = peer.connection->open_channel(kInput);
    // Gets the open out of the way first, so the datagram is what waits when the clock jumps.
    rt.run_until_idle();
    ASSERT_TRUE(input->send_datagram(bytes(10)));
    rt.clock().set_now(rt.clock().now() + std::chrono::milliseconds(c.age_ms));  // before the lane task runs
    rt.run_until_idle();
    EXPECT_EQ(peer.sink->take(kRealtimeLane).size(), c.sent ? 1u : 0u) << c.age_ms;
  }
}

TEST(ConnectionTasks, OneReceiptCoversABurst) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  // The envelopes are injected without running the tasks in between, so all ten sequences have
  // arrived before the receipt task gets a turn. The lone 0 byte is a varint length of zero, that
  // is, a complete empty frame.
  for (std::uint64_t s = 2; s <= 10; ++s) peer.inject(2, data_envelope(1, s, bytes(1, 0)));
  rt.run_until_idle();
  auto receipts = peer.sink->take_packets(0);
  ASSERT_EQ(receipts.size(), 1u);
  const auto* cp = receipts[0].checkpoint();
  ASSERT_TRUE(cp);
  ASSERT_EQ(cp->cursors.size(), 1u);
  EXPECT_EQ(cp->cursors[0].sequence, 10u);
  EXPECT_EQ(cp->epoch, 1u);

  // The next burst wakes the task again and gets a receipt of its own.
  for (std::uint64_t s = 11; s <= 12; ++s) peer.inject(2, data_envelope(1, s, bytes(1, 0)));
  rt.run_until_idle();
  receipts = peer.sink->take_packets(0);
  ASSERT_EQ(receipts.size(), 1u);
  ASSERT_TRUE(receipts[0].checkpoint());
  EXPECT_EQ(receipts[0].checkpoint()->cursors.at(0).sequence, 12u);
}

TEST(ConnectionTasks, AFailedSendLosesThePathAndNoNewPathClosesAfter40Seconds) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.sink->set_failing(true);
  // Opening a channel gives the connection something to send, and the failure of that send is what
  // loses the path.
  auto channel = peer.connection->open_channel(kAgent);
  rt.run_until_idle();
  EXPECT_FALSE(peer.connection->is_closed());
  // The connection is now ready for the path that follows epoch 1. The steps of 39 and 1 seconds
  // below then bracket the deadline.
  EXPECT_TRUE(peer.connection->check_path_state(2));
  rt.advance(std::chrono::seconds(39));
  EXPECT_FALSE(peer.connection->is_closed());
  rt.advance(std::chrono::seconds(1));
  EXPECT_EQ(closed_text(peer.events), "protocol violation: no path");
}

// The path is lost at 0 s and replaced at 10 s. At 40 s the timer of the loss fires but no longer
// applies. The migration has its own 40 seconds from the attach, so the connection closes at 50 s,
// with a different reason than when no path came.
TEST(ConnectionTasks, AMigrationThatDoesNotSettleClosesAfter40Seconds) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.connection->path_lost(1);
  rt.advance(std::chrono::seconds(10));
  ASSERT_TRUE(peer.attach_path(2, {1 << 20, 65536, 1100}));
  rt.advance(std::chrono::seconds(30));  // the first timer finds the counter moved on
  EXPECT_FALSE(peer.connection->is_closed());
  rt.advance(std::chrono::seconds(10));
  EXPECT_EQ(closed_text(peer.events), "protocol violation: migration");
}

// The connection starts without a path here, so epoch 1 is the only one acceptable at first, and 3
// is refused. Once 1 is installed, 2 is next and 3 is still too far ahead.
TEST(Paths, InstallingChecksEpochAndInstance) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {}, false);
  EXPECT_EQ(peer.attach_path(3, {1 << 20, 65536, 1100}).error().text(), "protocol violation: path epoch");
  ASSERT_TRUE(peer.attach_path(1, {1 << 20, 65536, 1100}));
  EXPECT_TRUE(peer.connection->check_path_state(2));
  EXPECT_FALSE(peer.connection->check_path_state(3));
  // Epoch 2 would be accepted, so the changed instance is the sole ground for the refusal. The
  // installed path stays in place, as its epoch shows.
  peer.peer_instance = base::Bytes::copy_from(std::string_view("restarted-peer!!"));
  EXPECT_EQ(peer.attach_path(2, {1 << 20, 65536, 1100}).error().text(), "protocol violation: owner lost");
  EXPECT_EQ(peer.path->epoch(), 1u);
  // A late loss report of an older path changes nothing.
  peer.connection->path_lost(7);
  // The captures live in the lambda object, not in the coroutine. That object lasts until the end
  // of this full expression, and run() finishes the task within it. The timeout turns a wait that
  // never ends into a failure.
  EXPECT_TRUE(*rt.run([&]() -> base::Task<bool> {
    auto r = co_await base::timeout(std::chrono::seconds(1), peer.connection->wait_established());
    co_return r.has_value();
  }()));
}

TEST(Paths, ARefusedStepClosesTheConnection) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  tv1::Checkpoint cp;
  cp.epoch = 2;
  cp.instance_id = peer.peer_instance;
  // The instance matches, but no migration is under way, so a commit has nothing to complete.
  peer.connection->apply_migration_step({ContinuityStepKind::commit, cp});
  EXPECT_EQ(closed_text(peer.events), "protocol violation: migration");
}

TEST(Paths, WhileTheLeaseHasLapsedNothingIsOffered) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.path->set_lease_lapsed();
  auto input = peer.connection->open_channel(kInput);
  ASSERT_TRUE(input->send_datagram(bytes(5)));
  rt.run_until_idle();
  // Counts attempts, not accepted packets: the lanes must not even try the sink during the lapse.
  EXPECT_EQ(peer.sink->offers(), 0u);
  EXPECT_TRUE(peer.path->clear_lease_lapsed());
  rt.run_until_idle();
  EXPECT_EQ(peer.sink->take(1).size(), 1u);               // the waiting open goes out
  EXPECT_EQ(peer.sink->take(kRealtimeLane).size(), 0u);  // the datagram was dropped
  // A full lane is offered again on the next wake-up.
  peer.sink->set_full(true);
  // This open meets a full sink and has to stay queued. Exactly one packet after the wake-up shows
  // that it was neither lost nor sent twice.
  auto second = peer.connection->open_channel(kInput);
  rt.run_until_idle();
  peer.sink->set_full(false);
  peer.path->wake();
  rt.run_until_idle();
  EXPECT_EQ(peer.sink->take(1).size(), 1u);
}

}  // namespace
}  // namespace virtualdesktop::transport
