/*
 * Tests of one Connection driven by hand from the other end. A RawPeer injects packets as the peer
 * would, collects what the connection sends in a sink for each lane, and holds the queue of
 * connection events. Injected packets take effect at once, so events and counters can be read
 * straight after, whereas packets going out are written by tasks and reach the sink only once the
 * TestRuntime has run. Sequence numbers count separately for each channel and start at 1, so a
 * scripted exchange has to number its envelopes without a gap.
 */
#include "virtualdesktop/transport/connection.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/testing/recording.h"
#include "virtualdesktop/transport/testing/stock_environment.h"

namespace virtualdesktop::transport {
namespace {

// Every packet these tests record is also read by stock libprotobuf.
[[maybe_unused]] const auto* const kStock =
    ::testing::AddGlobalTestEnvironment(new testing::StockCheckEnvironment);

using base::testing::TestRuntime;
using testing::close_envelope;
using testing::confirm_envelope;
using testing::data_envelope;
using testing::open_envelope;
using testing::RawPeer;

// The channel types stand for the differences the tests rely on: kSession announces a 262,144-byte
// window, kAgent a 64 KiB one, kInput carries datagrams, kTcp goes to a bulk lane and kContent
// asks for a 4 MiB window.
constexpr std::string_view kSession = "marquen.norla.session.v1";
constexpr std::string_view kAgent = "marquen.norla.sshagent.v1";  // 64 KiB window, metadata lane
constexpr std::string_view kInput = "marquen.norla.virtualdesktop.input.v1";
constexpr std::string_view kTcp = "marquen.norla.portforward.v1.tcp";
constexpr std::string_view kContent = "marquen.norla.filetransfer.v1.content";

// Builds one framed message: the length as a varint, then that many copies of fill. Ten bytes hold
// the longest varint of a 64-bit number. frame(10) is 11 bytes, frame(200) is 202, and frame(0) is
// a single zero byte, which is still a complete, empty message.
base::Bytes frame(std::size_t length, std::uint8_t fill = 0x61) {
  std::vector<std::uint8_t> v;
  std::uint8_t prefix[10];
  v.assign(prefix, prefix + put_varint(prefix, length));
  v.insert(v.end(), length, fill);
  return base::Bytes::from_vector(std::move(v));
}

std::string closed_text(base::Receiver<ConnectionEvent>& events);

// Reads only what is queued and does not wait. Events in front of the close are thrown away,
// incoming channels included, so a test that needs those has to take them first.
std::optional<TransportError> closed_reason(base::Receiver<ConnectionEvent>& events) {
  while (auto e = events.try_recv()) {
    if (auto* c = std::get_if<ConnectionClosed>(&*e)) return c->reason;
  }
  // An empty queue means that no close has been reported so far.
  return std::nullopt;
}

// Turns a missing close into a text of its own, so that a failed comparison shows that the
// connection had not ended.
std::string closed_text(base::Receiver<ConnectionEvent>& events) {
  auto r = closed_reason(events);
  return r ? r->text() : "(still open)";
}

// Takes the next announced channel from the queue without running the runtime, and drops other
// events in front of it. The caller owns the result: letting it go undecided refuses the channel.
IncomingChannel next_incoming(base::Receiver<ConnectionEvent>& events) {
  for (;;) {
    auto e = events.try_recv();
    if (!e) ADD_FAILURE() << "no incoming channel";
    if (auto* in = std::get_if<IncomingChannel>(&*e)) return std::move(*in);
  }
}

// Empties the lane's record in the sink, so a second call returns only what was sent since.
// Packets that are not envelopes are taken out too and lost.
std::vector<tv1::Envelope> envelopes(RawPeer& peer, std::size_t lane) {
  std::vector<tv1::Envelope> out;
  for (auto& p : peer.sink->take_packets(lane)) {
    if (auto* e = std::get_if<tv1::Envelope>(&p.packet)) out.push_back(*e);
  }
  return out;
}

TEST(Connection, OpenSendsItsChannelOpenOnTheMetadataLane) {
  TestRuntime rt;
  auto before = RawPeer::create(rt.executor(), kParticipantRole, {}, false);
  EXPECT_EQ(before.connection->open_channel(kSession).error().text(), "connection closed");
  // The same connection gives another error for an unknown type, so the type is checked before the
  // connection's state.
  EXPECT_EQ(before.connection->open_channel("marquen.norla.nothing.v1").error().text(),
            "protocol violation: unknown channel type");

  auto peer = RawPeer::create(rt.executor());
  auto channel = peer.connection->open_channel(kSession);
  ASSERT_TRUE(channel);
  // Channels opened on this side get even ids from 2 upwards; the peer's ids are odd.
  EXPECT_EQ(channel->id(), 2u);
  rt.run_until_idle();
  auto sent = peer.sink->take(2);
  ASSERT_EQ(sent.size(), 1u);
  // Packet.envelope { channel_id 2, sequence 1, origin_epoch 1,
  //   open { channel_type "marquen.norla.session.v1", max_data 262144 } }
  std::vector<std::uint8_t> expected{0x12, 0x26, 0x08, 0x02, 0x10, 0x01, 0x18, 0x01, 0x22, 0x1E, 0x0A, 0x18};
  // The name is 24 bytes (0x18). With its two bytes of tag and length and the four bytes of
  // max_data, the open body is 30 bytes (0x1E), and six bytes of ids and numbers plus two of
  // header make the envelope 38 (0x26). Another name changes all three lengths.
  expected.insert(expected.end(), kSession.begin(), kSession.end());
  // 262,144 is 16 * 128 * 128, so its varint is two empty groups with the continuation bit and
  // then 0x10. The first 0x10 is the field's tag.
  expected.insert(expected.end(), {0x10, 0x80, 0x80, 0x10});
  EXPECT_EQ(sent[0].to_vector(), expected);
}

TEST(Connection, IdsLanesAndReceiveWindows) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  auto& c = *peer.connection;
  auto a = c.open_channel(kSession), b = c.open_channel(kSession), t = c.open_channel(kTcp);
  EXPECT_EQ(a->id(), 2u);
  EXPECT_EQ(b->id(), 4u);
  EXPECT_EQ(t->id(), 6u);
  // For id 6, 6 >> 1 is 3 and 3 & 3 is 3, which gives lane 8. The mask keeps bulk channels on
  // lanes 5 to 8, and the shift drops the low bit, which is the same for all ids of one side.
  EXPECT_EQ(c.channel_counters(6)->lane, 8u);  // bulk: 5 + ((6 >> 1) & 3)

  // 4 MiB windows while the 32 MiB pool lasts, then exactly 64 KiB.
  std::vector<Channel> held;
  // The first window is checked while the pool still has room. The loop below then watches the
  // pool itself instead of counting channels, so it does not depend on what the three channels
  // above took from it.
  auto first = c.open_channel(kContent);
  EXPECT_EQ(c.channel_counters(first->id())->receive_window, 4u << 20);
  held.push_back(std::move(*first));
  while (c.window_pool() < kReceiveWindowPool) held.push_back(std::move(*c.open_channel(kContent)));
  // With the pool used up an open still succeeds; it only gets the small window.
  auto last = c.open_channel(kContent);
  EXPECT_EQ(c.channel_counters(last->id())->receive_window, 65536u);
}

TEST(Connection, TheTableHoldsAtMost256Channels) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  std::vector<Channel> held;
  // 255 opens leave one place free. The 256th is made on its own to pin the limit from below, and
  // the 257th is the first to fail.
  for (int i = 0; i < 255; ++i) held.push_back(std::move(*peer.connection->open_channel(kSession)));
  auto last = peer.connection->open_channel(kSession);  // the 256th is still allowed
  ASSERT_TRUE(last);
  EXPECT_EQ(peer.connection->open_channel(kSession).error().text(), "protocol violation: too many channels");
}

TEST(Connection, DatagramLimits) {
  TestRuntime rt;
  // The third setting bounds a datagram, here at 500 bytes. The limit in force is the smaller of
  // that setting and 1,100, so the second peer, with 4,000, is held to 1,100.
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 65536, 500});
  auto input = peer.connection->open_channel(kInput);
  auto session = peer.connection->open_channel(kSession);
  EXPECT_TRUE(input->send_datagram(base::Bytes::from_vector(std::vector<std::uint8_t>(500))));
  EXPECT_EQ(input->send_datagram(base::Bytes::from_vector(std::vector<std::uint8_t>(501))).error().text(),
            "message too big");
  // A single byte is refused as well: this channel type carries no datagrams, and the error is the
  // same as for one that is too long.
  EXPECT_EQ(session->send_datagram(base::Bytes::copy_from(std::string_view("x"))).error().text(),
            "message too big");

  auto roomy = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 65536, 4000});
  auto in2 = roomy.connection->open_channel(kInput);
  EXPECT_TRUE(in2->send_datagram(base::Bytes::from_vector(std::vector<std::uint8_t>(1100))));
  EXPECT_EQ(in2->send_datagram(base::Bytes::from_vector(std::vector<std::uint8_t>(1101))).error().text(),
            "message too big");
  // This has to run before the path is taken away below. A datagram still queued at that point
  // would be dropped by the lane's task, and the last check would then find nothing in the sink.
  rt.run_until_idle();
  EXPECT_EQ(peer.sink->take(kRealtimeLane).size(), 1u);

  // Without a path the datagram is accepted and goes nowhere.
  roomy.connection->path_lost(1);
  EXPECT_TRUE(in2->send_datagram(base::Bytes::copy_from(std::string_view("y"))));
  rt.run_until_idle();
  EXPECT_EQ(roomy.sink->take(kRealtimeLane).size(), 1u);  // only the one sent before
}

TEST(Connection, TryReceiveDatagramTakesWhatQueuedWithoutWaiting) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  auto input = peer.connection->open_channel(kInput);
  auto session = peer.connection->open_channel(kSession);
  // Plays a datagram from the peer whose single byte is its number, so the receiving side can tell
  // which ones were kept and in what order.
  const auto from_peer = [&](std::uint64_t channel, std::uint8_t n) {
    tv1::Datagram d;
    d.channel_id = channel;
    d.data = base::Bytes::from_vector({n});
    tv1::Packet p;
    p.set_datagram(std::move(d));
    peer.inject(kRealtimeLane, std::move(p));
  };
  EXPECT_FALSE(input->try_receive_datagram());
  // 40 datagrams meet a queue of 32. The newest are dropped, not the oldest, so 0 to 31 remain and
  // 32 to 39 are gone.
  for (std::uint8_t n = 0; n < 40; ++n) from_peer(input->id(), n);
  from_peer(session->id(), 99);
  for (std::uint8_t n = 0; n < 32; ++n) {
    auto d = input->try_receive_datagram();
    ASSERT_TRUE(d) << "the queue keeps the first 32: " << int(n);
    EXPECT_EQ(d->to_vector(), std::vector<std::uint8_t>{n});
  }
  EXPECT_FALSE(input->try_receive_datagram()) << "the rest were dropped";
  EXPECT_FALSE(session->try_receive_datagram()) << "a type without datagrams";

  // The queue was drained above, so it has room again: the overflow cost only the datagrams that
  // did not fit.
  from_peer(input->id(), 41);
  peer.connection->close(TransportError::connection_closed());
  auto d = input->try_receive_datagram();
  ASSERT_TRUE(d) << "what queued before the end is still taken";
  EXPECT_EQ(d->to_vector(), std::vector<std::uint8_t>{41});
  // Empty and ended look the same here, which is why the next line asks the waiting receive.
  EXPECT_FALSE(input->try_receive_datagram());
  EXPECT_FALSE(*rt.run(input->receive_datagram())) << "the end is told by the waiting receive";
}

// Each block ends the life of a handle, and that sends the close. Channel 2 has only been
// confirmed by the peer, so it ends with Cancelled; channel 4 has already had the peer's NoError
// and answers with the same.
TEST(Connection, ReleasingAHandleClosesWithNoErrorOnlyAfterThePeersClose) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  {
    auto early = peer.connection->open_channel(kSession);
    peer.inject(2, confirm_envelope(2, 1, 0));
  }
  {
    auto late = peer.connection->open_channel(kSession);
    peer.inject(2, confirm_envelope(4, 1, 0));
    peer.inject(2, close_envelope(4, 2, ErrorCode::NoError));
  }
  rt.run_until_idle();
  std::vector<std::pair<std::uint64_t, ErrorCode>> closes;
  for (auto& e : envelopes(peer, 2)) {
    // The two opens were recorded on this lane as well; they have no close part and are passed
    // over.
    if (e.close()) closes.emplace_back(e.channel_id, e.close()->error_code);
  }
  EXPECT_EQ(closes, (std::vector<std::pair<std::uint64_t, ErrorCode>>{{2, ErrorCode::Cancelled},
                                                                       {4, ErrorCode::NoError}}));
  EXPECT_EQ(peer.connection->channel_count(), 1u);  // 2 waits for the peer's close; 4 is retired
}

TEST(Connection, IncomingChannelsAreRefusedWhenLeftUndecided) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  peer.inject(2, open_envelope(3, 1, "marquen.norla.future.v1"));
  // Data on the unknown type before its refusal is counted and dropped.
  peer.inject(2, data_envelope(3, 2, frame(100)));
  {
    auto known = next_incoming(peer.events);
    // Declared after known and therefore destroyed before it. Both its failed accept and its
    // destructor come ahead of known's, which is why the refusal of 3 is expected before that of
    // 1.
    auto unknown = next_incoming(peer.events);
    EXPECT_EQ(known.channel_type(), kAgent);
    EXPECT_EQ(unknown.accept().error().text(), "protocol violation: unknown channel type");
  }
  rt.run_until_idle();
  std::vector<std::pair<std::uint64_t, OpenFailureReason>> refusals;
  for (auto& e : envelopes(peer, 2)) {
    if (e.refusal()) refusals.emplace_back(e.channel_id, e.refusal()->reason);
  }
  EXPECT_EQ(refusals, (std::vector<std::pair<std::uint64_t, OpenFailureReason>>{
                          {3, OpenFailureReason::UnknownChannelType},
                          {1, OpenFailureReason::AdministrativelyProhibited}}));
  EXPECT_FALSE(peer.connection->is_closed());
  // A refusal frees the place in the table at once, unlike a close, which waits for the peer's.
  EXPECT_EQ(peer.connection->channel_count(), 0u);
}

TEST(Connection, PacketsThatArriveTogetherAreTakenInOrderUntilARefusal) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  std::vector<Connection::ArrivedPacket> batch;
  const auto add = [&](tv1::Envelope e) {
    Connection::ArrivedPacket p{2, {}};
    // The batch goes straight to receive_packets, so the epoch is filled in here by hand.
    e.origin_epoch = peer.epoch;
    p.packet.set_envelope(std::move(e));
    batch.push_back(std::move(p));
  };
  add(open_envelope(1, 1, kAgent));  // announced before the data behind it is taken
  add(data_envelope(1, 2, frame(10)));
  add(data_envelope(1, 3, frame(20)));
  // After sequence 3 the connection expects 4, so 5 closes it. The 4 behind it would have fitted,
  // but comes too late in the batch to be looked at.
  add(data_envelope(1, 5, frame(30)));  // a gap: the rest is not taken
  add(data_envelope(1, 4, frame(40)));
  peer.connection->receive_packets(peer.epoch, batch);
  auto first = peer.events.try_recv();
  ASSERT_TRUE(first && std::holds_alternative<IncomingChannel>(*first));
  EXPECT_EQ(closed_text(peer.events), "protocol violation: envelope gap");
  // Only the two envelopes before the gap count: 11 + 21 = 32 bytes with their one-byte prefixes.
  EXPECT_EQ(peer.connection->channel_counters(1)->received, framed_length(10) + framed_length(20));
}

TEST(Connection, PeerChannelIdsAreUsedOnce) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  auto open = [&](std::uint64_t id) { peer.inject(2, open_envelope(id, 1, kAgent)); };
  // The first eight odd ids, shuffled: the peer may open its channels in any order as long as none
  // is used twice.
  for (std::uint64_t id : {7, 9, 13, 5, 1, 3, 11, 15}) open(id);
  EXPECT_FALSE(peer.connection->is_closed());
  // A repeated envelope is only a repeat; a new open of an id already used is not.
  peer.inject(2, open_envelope(9, 1, kAgent));
  EXPECT_FALSE(peer.connection->is_closed());
  // Sequence 2 is the next one due on channel 9, so this is not taken for a repeat and reaches the
  // check of the id.
  peer.inject(2, open_envelope(9, 2, kAgent));
  EXPECT_EQ(closed_text(peer.events), "protocol violation: channel id");
}

// Each case gets a runtime and a peer of its own, because the close it provokes ends the
// connection. The last packet of a case is the offending one, and the expected text names the
// exact check that has to catch it.
TEST(Connection, InconsistentPeerPacketsCloseTheConnection) {
  struct Case {
    const char* detail;
    std::function<void(RawPeer&)> send;
  };
  auto packet_of = [](std::uint64_t id, base::Bytes data) {
    tv1::Datagram d;
    d.channel_id = id;
    d.data = std::move(data);
    tv1::Packet p;
    p.set_datagram(std::move(d));
    return p;
  };
  const std::vector<Case> cases = {
      {"packet on the wrong data channel", [](RawPeer& p) { p.inject(0, open_envelope(1, 1, kAgent)); }},
      {"packet on the wrong data channel",
       [&](RawPeer& p) { p.inject(5, packet_of(1, base::Bytes::copy_from(std::string_view("x")))); }},
      {"datagram too big",
       [&](RawPeer& p) {
         // One byte over the 1,100 limit. Channel 1 has not been opened, so the size alone is
         // enough to refuse the packet.
         p.inject(13, packet_of(1, base::Bytes::from_vector(std::vector<std::uint8_t>(1101))));
       }},
      {"empty envelope",
       [](RawPeer& p) {
         tv1::Envelope e;
         e.channel_id = 1;
         e.sequence = 1;
         p.inject(2, e);
       }},
      {"channel id", [](RawPeer& p) { p.inject(2, open_envelope(2, 1, kAgent)); }},
      {"channel on the wrong lane", [](RawPeer& p) { p.inject(3, open_envelope(1, 1, kAgent)); }},
      {"envelope gap", [](RawPeer& p) { p.inject(2, open_envelope(1, 2, kAgent)); }},
      {"credit",
       [](RawPeer& p) {
         p.inject(2, open_envelope(1, 1, kAgent));
         // One byte more than the 64 KiB window. Each zero byte is a complete empty frame, so
         // nothing but the credit is wrong with the data.
         p.inject(2, data_envelope(1, 2, base::Bytes::from_vector(std::vector<std::uint8_t>(65537))));
       }},
      {"message too big",
       [](RawPeer& p) {
         p.inject(2, open_envelope(1, 1, kAgent));  // 64 KiB messages at most
         // The prefix reads 1 + 0 * 128 + 4 * 16,384 = 65,537, one over the limit. No body
         // follows, so the length has to be refused from the prefix alone.
         p.inject(2, data_envelope(1, 2, base::Bytes::from_vector({0x81, 0x80, 0x04})));
       }},
      {"truncated",
       [](RawPeer& p) {
         p.inject(2, open_envelope(1, 1, kAgent));
         // Five of the frame's 11 bytes: the prefix and four of the ten it promises. That is no
         // error by itself; the close that follows makes it one, since the rest can no longer
         // come.
         p.inject(2, data_envelope(1, 2, frame(10).slice(0, 5)));
         p.inject(2, close_envelope(1, 3, ErrorCode::NoError));
       }},
      {"confirmation",
       [](RawPeer& p) {
         auto ch = p.connection->open_channel(kSession);
         p.inject(2, confirm_envelope(2, 1, 0));
         p.inject(2, confirm_envelope(2, 2, 0));
       }},
      {"credit beyond what was sent",
       [](RawPeer& p) {
         auto ch = p.connection->open_channel(kSession);
         p.inject(2, confirm_envelope(2, 1, 1000));
         p.inject(2, testing::credit_envelope(2, 2, 1000));  // sent + window: accepted
         // Credit is a running total, not an increment. Nothing has been sent and the window is
         // 1,000, so 1,000 is the highest total the peer can name.
         p.inject(2, testing::credit_envelope(2, 3, 1001));
       }},
      {"receipt",
       [](RawPeer& p) {
         tv1::Packet packet;
         tv1::Checkpoint cp;
         cp.epoch = 1;
         cp.instance_id = base::Bytes::copy_from(std::string_view("another-instance"));
         packet.set_checkpoint(cp);
         p.inject(0, packet);
       }},
  };
  for (const auto& c : cases) {
    TestRuntime rt;
    auto peer = RawPeer::create(rt.executor());
    c.send(peer);
    auto reason = closed_reason(peer.events);
    ASSERT_TRUE(reason) << c.detail;
    EXPECT_EQ(reason->text(), std::string("protocol violation: ") + c.detail);
  }
}

TEST(Connection, PacketsArrivingAfterTheCloseAreDroppedWithoutARefusal) {
  TestRuntime rt;
  base::testing::LogCapture logs(base::log::Level::warn);
  auto peer = RawPeer::create(rt.executor());
  peer.connection->close(TransportError::connection_closed());
  peer.inject(2, open_envelope(1, 1, kAgent));
  tv1::Packet packet;
  tv1::Checkpoint cp;
  cp.epoch = peer.epoch;
  packet.set_checkpoint(cp);
  peer.inject(0, packet);
  // Peers may still have packets under way when a connection ends, so dropping them must not fill
  // the log with warnings.
  EXPECT_EQ(logs.count("connection packet refused"), 0u);
  EXPECT_EQ(closed_text(peer.events), TransportError::connection_closed().text());
}

TEST(Connection, ReceivedMessagesGiveBackTheirFramedLength) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  auto channel = next_incoming(peer.events).accept();
  ASSERT_TRUE(channel);
  std::uint64_t seq = 1;
  std::uint64_t consumed = 0;
  // The lengths cover both prefix sizes: 200 gives back 202 bytes, 127, the longest with a
  // one-byte prefix, gives back 128, and an empty message still gives back 1.
  for (std::size_t length : {200, 127, 0}) {
    peer.inject(2, data_envelope(1, ++seq, frame(length)));
    auto got = rt.run(channel->receive_message());
    // Three layers: what the runtime returned, the result of the receive, and the message, which
    // is missing when the channel has ended cleanly.
    ASSERT_TRUE(got && *got && **got);
    EXPECT_EQ((**got)->size(), length);
    const std::uint64_t now = peer.connection->channel_counters(1)->consumed;
    EXPECT_EQ(now - consumed, framed_length(length));
    consumed = now;
  }
}

TEST(Connection, CreditIsAnnouncedInQuarterWindowSteps) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  auto channel = next_incoming(peer.events).accept();
  rt.run_until_idle();
  (void)peer.sink->take(2);  // the confirmation
  // A quarter of the 64 KiB window is 16,384 bytes, so this frame stays one byte short of a step.
  // It is split at 9,000 bytes so that it also has to be put together from two envelopes.
  auto f = frame(16381).to_vector();  // 16,383 bytes with its prefix
  peer.inject(2, data_envelope(1, 2, base::Bytes::copy_from(std::span(f).subspan(0, 9000))));
  peer.inject(2, data_envelope(1, 3, base::Bytes::copy_from(std::span(f).subspan(9000))));
  (void)rt.run(channel->receive_message());
  rt.run_until_idle();
  EXPECT_TRUE(envelopes(peer, 2).empty());
  // The single byte of an empty frame brings the consumed total to 16,384, which completes the
  // step and sends the credit.
  peer.inject(2, data_envelope(1, 4, frame(0)));
  (void)rt.run(channel->receive_message());
  rt.run_until_idle();
  auto sent = envelopes(peer, 2);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].credit());
  EXPECT_EQ(*sent[0].credit(), 65536u + 16384u);
}

TEST(Connection, PeerClosesReachTheReceiver) {
  struct Case {
    ErrorCode code;
    std::optional<std::string> error;  // after the queued message; nothing means a clean end
  } cases[] = {
      {ErrorCode::NoError, std::nullopt},
      {ErrorCode::FlowControlError, "the peer closed the channel with FlowControlError"},
      {static_cast<ErrorCode>(9), "the peer closed the channel with InternalError"},
  };
  for (const auto& c : cases) {
    TestRuntime rt;
    auto peer = RawPeer::create(rt.executor());
    peer.inject(2, open_envelope(1, 1, kAgent));
    auto channel = next_incoming(peer.events).accept();
    peer.inject(2, data_envelope(1, 2, frame(3)));
    peer.inject(2, close_envelope(1, 3, c.code));
    peer.inject(2, close_envelope(1, 4, ErrorCode::Cancelled));  // a second close is ignored
    auto first = rt.run(channel->receive_message());
    ASSERT_TRUE(**first);
    EXPECT_EQ((**first)->size(), 3u);
    // The close was already in when the first message was taken, yet it shows only now: queued
    // messages come before the end.
    auto second = *rt.run(channel->receive_message());
    if (c.error) {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().text(), *c.error);
    } else {
      ASSERT_TRUE(second);
      EXPECT_FALSE(*second);
    }
    // An error is reported once; after that the channel reads as cleanly ended.
    auto end = *rt.run(channel->receive_message());
    EXPECT_TRUE(end && !*end);
    // An unknown code such as 9 is turned into InternalError here too, so the sender and the
    // receiver agree on why the channel ended.
    const ErrorCode expected = c.code == ErrorCode::NoError ? ErrorCode::NoError
                               : c.code == ErrorCode::FlowControlError ? ErrorCode::FlowControlError
                                                                        : ErrorCode::InternalError;
    EXPECT_EQ(*rt.run(channel->sender().wait_ended()), expected);
    EXPECT_FALSE(peer.connection->is_closed());
  }
}

TEST(Connection, ClosingFailsEveryChannelAfterItsQueuedMessages) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  auto channel = next_incoming(peer.events).accept();
  peer.inject(2, data_envelope(1, 2, frame(4)));
  peer.connection->close(TransportError::webrtc("gone"));
  EXPECT_EQ(closed_text(peer.events), "WebRTC: gone");
  EXPECT_TRUE(**rt.run(channel->receive_message()));
  // Channels report the loss in general words; the particular reason, "WebRTC: gone", is given
  // only in the connection's own event. As with a peer's close, the receiver gets the error once
  // and then a clean end, while writing fails too.
  EXPECT_EQ(rt.run(channel->receive_message())->error().text(), "connection lost");
  EXPECT_FALSE(**rt.run(channel->receive_message()));
  EXPECT_EQ(rt.run(channel->write_frame(frame(1)))->error().text(), "connection lost");
  EXPECT_EQ(channel->send_datagram(base::Bytes()).error().text(), "connection lost");
  EXPECT_EQ(rt.run(peer.connection->wait_established())->error().text(), "connection closed");
  EXPECT_EQ(*rt.run(channel->sender().wait_ended()), ErrorCode::Cancelled);
}

TEST(Connection, AFullMessageQueueHoldsBackInsteadOfClosing) {
  // 6,000 two-byte frames fit the 64 KiB credit but not the 4,096-entry
  // queue: they wait in the channel until the receiver takes them.
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  auto channel = next_incoming(peer.events).accept();
  std::vector<std::uint8_t> frames;
  for (int i = 0; i < 6000; ++i) {
    frames.push_back(1);
    // The payload is the frame's index modulo 256, so a frame lost or moved on its way from the
    // channel into the queue shows up in the comparison below.
    frames.push_back(static_cast<std::uint8_t>(i));
  }
  peer.inject(2, data_envelope(1, 2, base::Bytes::from_vector(frames)));
  // The close arrives while messages are still held back. It must not overtake them, so the clean
  // end may only come after all 6,000.
  peer.inject(2, close_envelope(1, 3, ErrorCode::NoError));
  EXPECT_FALSE(peer.connection->is_closed());
  for (int i = 0; i < 6000; ++i) {
    auto got = *rt.run(channel->receive_message());
    ASSERT_TRUE(got && *got) << i;
    ASSERT_EQ((**got)[0], static_cast<std::uint8_t>(i));
  }
  EXPECT_FALSE(**rt.run(channel->receive_message()));
}

TEST(Connection, DeferredCreditIsOwedUntilReleased) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  auto channel = next_incoming(peer.events).accept();
  // Frames of 20, 30 and 40 bytes, numbered from 2 because the open was 1.
  for (std::uint64_t s = 2; s <= 4; ++s) peer.inject(2, data_envelope(1, s, frame(10 * s)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(**rt.run(channel->receiver().receive_queued_message()));
  EXPECT_EQ(peer.connection->channel_counters(1)->consumed, 0u);
  channel->receiver().release_next_received_credit();
  channel->receiver().release_next_received_credit();
  // Credit is released in the order of receipt: 21 + 31 = 52 bytes. The 41 of the third message
  // are still owed.
  EXPECT_EQ(peer.connection->channel_counters(1)->consumed, framed_length(20) + framed_length(30));
}

TEST(Connection, WaitsOnChannels) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, kAgent));
  peer.inject(2, data_envelope(1, 2, frame(6, 0x42)));
  auto incoming = next_incoming(peer.events);
  // Looks at the first message without using it up: the same bytes are received again after the
  // accept.
  auto first = rt.run(incoming.wait_first_message());
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->size(), 6u);
  auto accepted = incoming.accept();
  EXPECT_TRUE(*rt.run(accepted->sender().wait_answered()));
  EXPECT_EQ(**rt.run(accepted->receive_message()), **first);

  auto refused = peer.connection->open_channel(kSession);
  auto waiting = rt.spawn(refused->sender().wait_answered());
  // Lets the task reach its wait, so that the refusal has to wake it rather than being found
  // already there.
  rt.run_until_idle();
  EXPECT_FALSE(waiting.is_finished());
  tv1::Envelope refusal;
  refusal.channel_id = 2;
  refusal.sequence = 1;
  tv1::ChannelOpenFailure f;
  f.reason = OpenFailureReason::ResourceShortage;
  refusal.set_refusal(f);
  peer.inject(2, refusal);
  auto result = rt.run(waiting.join());
  ASSERT_TRUE(result);
  // Refused while the channel is in the table, Closed once it is retired.
  const std::string text = (*result)->error().text();
  EXPECT_TRUE(text == "the peer refused the channel: ResourceShortage" || text == "channel closed") << text;
}

}  // namespace
}  // namespace virtualdesktop::transport
