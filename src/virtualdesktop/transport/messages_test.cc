/*
 * Exercises send_message and receive_decoded on a real connection whose far end is driven by hand.
 * One test opens channels, sends Datagrams one byte either side of the size limit and counts the
 * bytes that reach the peer's sink. The other injects raw envelopes, accepts the channel they open
 * and reads until it ends.
 */
#include "virtualdesktop/transport/messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/testing/recording.h"

namespace virtualdesktop::transport {
namespace {

using base::testing::TestRuntime;
using testing::data_envelope;
using testing::open_envelope;
using testing::RawPeer;

constexpr std::string_view kSession = "marquen.norla.session.v1";  // 256 KiB messages

tv1::Datagram carrying(std::size_t n) {
  tv1::Datagram d;
  d.data = base::Bytes::from_vector(std::vector<std::uint8_t>(n, 0x44));
  return d;
}

// Adds up the data bytes of the envelopes taken from one lane, passing over other packets. The sum
// counts frame bytes, so a message's length prefix is part of it.
std::size_t written(RawPeer& peer, std::size_t lane) {
  std::size_t n = 0;
  for (auto& p : peer.sink->take_packets(lane)) {
    if (auto* e = std::get_if<tv1::Envelope>(&p.packet); e && e->data()) n += e->data()->size();
  }
  return n;
}

TEST(Messages, TheSenderKeepsToTheSmallerOfThePeersAndTheTypesLimit) {
  TestRuntime rt;
  // The peer accepts 1 MiB, the session type's reader only 256 KiB: a larger
  // message fails here instead of making the peer close the connection.
  auto peer = RawPeer::create(rt.executor(), kParticipantRole, {1 << 20, 1 << 20, 1100});
  auto channel = peer.connection->open_channel(kSession);
  rt.run_until_idle();
  (void)peer.sink->take(2);
  // One tag byte and three length bytes go in front of the 262,140 data bytes, which makes exactly
  // 256 KiB; one more data byte breaks the limit.
  ASSERT_EQ(carrying(262140).encoded_len(), 262144u);
  EXPECT_TRUE(*rt.run(send_message(channel->sender(), carrying(262140))));
  EXPECT_EQ(rt.run(send_message(channel->sender(), carrying(262141)))->error().text(), "message too big");
  rt.run_until_idle();
  EXPECT_EQ(written(peer, 2), 262144u + 3);

  // Here the peer's 1000 bytes are the smaller limit. 997 data bytes need a two-byte length, so 1
  // + 2 + 997 just fits.
  auto small = RawPeer::create(rt.executor(), kParticipantRole, {1000, 1 << 20, 1100});
  auto ch2 = small.connection->open_channel(kSession);
  ASSERT_EQ(carrying(997).encoded_len(), 1000u);
  EXPECT_TRUE(*rt.run(send_message(ch2->sender(), carrying(997))));
  EXPECT_EQ(rt.run(send_message(ch2->sender(), carrying(998)))->error().text(), "message too big");
}

TEST(Messages, ReceiveDecodedGivesMessagesEndsAndDecodeErrors) {
  TestRuntime rt;
  auto peer = RawPeer::create(rt.executor());
  peer.inject(2, open_envelope(1, 1, "marquen.norla.sshagent.v1"));
  std::optional<IncomingChannel> incoming;
  while (auto e = peer.events.try_recv()) {
    if (auto* in = std::get_if<IncomingChannel>(&*e)) incoming.emplace(std::move(*in));
  }
  auto channel = incoming->accept();
  // An empty frame, a Packet whose envelope is cut short, then a clean close.
  peer.inject(2, data_envelope(1, 2, base::Bytes::from_vector({0x00, 0x03, 0x12, 0x01, 0x08})));
  peer.inject(2, testing::close_envelope(1, 3, ErrorCode::NoError));

  // An empty frame is a message with no field set, which must stay distinct from the end of the
  // channel.
  auto empty = *rt.run(receive_decoded<tv1::Packet>(channel->receiver()));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->packet_case(), tv1::Packet::PacketCase::kNotSet);

  auto bad = *rt.run(receive_decoded<tv1::Packet>(channel->receiver()));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("malformed message: failed to decode Protobuf message: "
                                                        "Envelope.channel_id: Packet.packet: "));
  // The malformed frame was consumed, so this call reaches the close: success without a message.
  auto end = *rt.run(receive_decoded<tv1::Packet>(channel->receiver()));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace virtualdesktop::transport
