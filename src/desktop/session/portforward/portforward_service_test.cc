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
  return Opened{pair.rt.spawn([](transport::Channel c, std::optional<std::uint64_t> forward_id) -> base::Task<bool> {
    if (forward_id) {
      pfv1::UdpOpen m;
      m.forward_id = *forward_id;
      (void)co_await transport::send_message(c.sender(), m);
    }
    co_return (co_await c.sender().wait_answered()).has_value();
  }(std::move(channel), id))};
}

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
    std::lock_guard lock(shared.mu);
    shared.forwards.insert_or_assign(7, ForwardEntry{make_spec(pfv1::ForwardDirection::Remote,
                                                               pfv1::ForwardProtocol::Udp, "0.0.0.0", 53,
                                                               "127.0.0.1", 53)});
  }
  shared.creating.send(false);
  rt.run_until_idle();
  ASSERT_TRUE(served.answered.is_finished());
  EXPECT_TRUE(rt.run(served.answered.join())->value());

  // Refused once the manager's creation is given up with no such forward.
  pair.forwarding->set_wanted({make_spec(pfv1::ForwardDirection::Remote, pfv1::ForwardProtocol::Tcp, "0.0.0.0", 80,
                                         "127.0.0.1", 80)});
  rt.run_until_idle();
  ASSERT_TRUE(shared.creating.get());
  auto refused = open_udp_from_machine(pair, 8);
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
  rt.advance(14s);
  EXPECT_FALSE(silent.answered.is_finished());
  rt.advance(2s);
  ASSERT_TRUE(silent.answered.is_finished());
  EXPECT_FALSE(rt.run(silent.answered.join())->value());
}

}  // namespace
}  // namespace desktop::session
