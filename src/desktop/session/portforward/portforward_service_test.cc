// The channels the machine opens for remote forwards: how long they wait for
// their open message and for a forward being created.

#include "desktop/session/portforward/portforward_service.h"

#include <gtest/gtest.h>

#include "desktop/session/portforward/testing_fixture.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {
namespace {

using namespace std::chrono_literals;
using base::testing::TestRuntime;
using testing::ForwardingPair;
using testing::make_spec;
namespace transport = virtualdesktop::transport;

struct Opened {
  base::JoinHandle<bool> answered;  // true: accepted
};

// Opens a UDP connection channel from the machine's side for `id` and waits
// for the participant's answer; with no id, sends nothing at all.
Opened open_udp_from_machine(ForwardingPair& pair, std::optional<std::uint64_t> id) {
  auto channel = *pair.agent->open_channel("marquen.norla.portforward.v1.udp");
  // The values go in as parameters because the lambda object is gone before the task finishes,
  // while parameters live in the coroutine's frame.
  return Opened{pair.rt.spawn([](transport::Channel c, std::optional<std::uint64_t> forward_id) -> base::Task<bool> {
    if (forward_id) {
      pfv1::UdpOpen m;
      m.forward_id = *forward_id;
      (void)co_await transport::send_message(c.sender(), m);
    }
    // A refusal and a channel dropped unanswered both give false here, so the tests go by when the
    // answer comes.
    co_return (co_await c.sender().wait_answered()).has_value();
  }(std::move(channel), id))};
}

// Checks both ways the wait can end: a forward that turns up during the creation is served, one
// that does not is refused once 40 seconds are over. `creating` is set by hand for the first
// channel and by the manager for the second.
TEST(RemoteForwardChannel, WaitsForAForwardBeingCreatedAtMostFortySeconds) {
  TestRuntime rt;
  ForwardingPair pair(rt, {.answer_create = false});
  auto& shared = *pair.forwarding->shared();

  // Served once the forward is in the table, while the creation goes on.
  shared.creating.send(true);
  auto served = open_udp_from_machine(pair, 7);
  rt.advance(10s);
  EXPECT_FALSE(served.answered.is_finished());
  {
    // The entry goes in before the flag falls, since the service looks just once more after that.
    // The lock is let go before the runtime runs the service again.
    std::lock_guard lock(shared.mu);
    shared.forwards.insert_or_assign(7, ForwardEntry{make_spec(pfv1::ForwardDirection::Remote,
                                                               pfv1::ForwardProtocol::Udp, "0.0.0.0", 53,
                                                               "127.0.0.1", 53)});
  }
  shared.creating.send(false);
  rt.run_until_idle();
  ASSERT_TRUE(served.answered.is_finished());
  // Nothing needs to listen on port 53: connecting a UDP socket sends no packet, so the channel is
  // accepted all the same.
  EXPECT_TRUE(rt.run(served.answered.join())->value());

  // Refused once the manager's creation is given up with no such forward.
  pair.forwarding->set_wanted({make_spec(pfv1::ForwardDirection::Remote, pfv1::ForwardProtocol::Tcp, "0.0.0.0", 80,
                                         "127.0.0.1", 80)});
  rt.run_until_idle();
  ASSERT_TRUE(shared.creating.get());
  auto refused = open_udp_from_machine(pair, 8);
  // 39 and then 41 seconds lie on either side of the 40 second limit.
  rt.advance(39s);
  EXPECT_FALSE(refused.answered.is_finished());
  rt.advance(2s);
  ASSERT_TRUE(refused.answered.is_finished());
  EXPECT_FALSE(rt.run(refused.answered.join())->value());
}

TEST(RemoteForwardChannel, AChannelWithoutItsOpenMessageIsDroppedAfterFifteenSeconds) {
  TestRuntime rt;
  ForwardingPair pair(rt);
  auto silent = open_udp_from_machine(pair, std::nullopt);
  // 14 and then 16 seconds lie on either side of the 15 second limit for the open message.
  rt.advance(14s);
  EXPECT_FALSE(silent.answered.is_finished());
  rt.advance(2s);
  ASSERT_TRUE(silent.answered.is_finished());
  EXPECT_FALSE(rt.run(silent.answered.join())->value());
}

TEST(PortForwardControl, PassesOnEachForwardUntilAMessageDoesNotDecode) {
  namespace tt = virtualdesktop::transport::testing;
  TestRuntime rt;
  auto [near, near_events] = tt::make_connection(rt.executor(), transport::kParticipantRole);
  auto [far, far_events] = tt::make_connection(rt.executor(), transport::kAnsweringRole);
  auto link = *tt::LoopbackLink::connect(rt.executor(), near, far, 1);
  std::vector<std::uint64_t> seen;
  // The reader's task writes to `seen` through this reference, so the vector must outlive it.
  auto events = std::make_shared<const std::function<void(SessionEvent)>>([&](SessionEvent e) {
    seen.push_back(std::get<session_event::ForwardUpdated>(e).forward.forward_id);
  });
  auto reader = rt.spawn(read_portforward_control(*near->open_channel("marquen.norla.portforward.v1"), events));
  transport::Channel machine;
  (void)rt.run(
      [](base::Receiver<transport::ConnectionEvent>& in, transport::Channel& out) -> base::Task<void> {
        auto event = co_await in.recv();
        out = *std::get<transport::IncomingChannel>(std::move(*event)).accept();
      }(far_events, machine),
      TestRuntime::Time::frozen);

  auto forward = [](std::uint64_t id) {
    pfv1::ServerMessage m;
    m.set_forward().forward_id = id;
    return m.encode();
  };
  // Decodes but carries no forward, so the reader skips it, as it does the empty message.
  pfv1::ServerMessage notice;
  notice.set_notice();
  // The fourth entry cannot be decoded: 0x0a announces field 1 as length-delimited, 0x05 promises
  // five bytes, and none follow. Forward 2 behind it shows that the reader has stopped.
  const std::vector<base::Bytes> messages = {forward(1), notice.encode(), pfv1::ServerMessage{}.encode(),
                                             base::Bytes::copy_from(std::string_view("\x0a\x05")), forward(2)};
  for (const auto& m : messages) {
    // Frames are built by hand so that the broken bytes can be sent as well. A 64-bit varint takes
    // at most ten bytes, seven bits in each; the empty message becomes the single byte 0.
    std::uint8_t prefix[10];
    base::BytesMut frame;
    frame.append(std::span<const std::uint8_t>(prefix, transport::put_varint(prefix, m.size())));
    frame.append(m.span());
    // The last write may find the channel gone with its reader.
    (void)rt.run(machine.write_frame(std::move(frame).freeze()), TestRuntime::Time::frozen);
  }
  rt.run_until_idle();
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1}));
  // The reader has ended by itself, before either connection is closed.
  EXPECT_TRUE(reader.is_finished());
  near->close(transport::TransportError::connection_closed());
  far->close(transport::TransportError::connection_closed());
  rt.run_until_idle();
}

}  // namespace
}  // namespace desktop::session
