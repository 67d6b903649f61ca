// Two connections, participant and answering side, over in-memory links:
// the path is replaced in the middle of a transfer.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"
#include "virtualdesktop/transport/testing/stock_environment.h"

namespace virtualdesktop::transport {
namespace {

using base::testing::TestRuntime;
using testing::Delivery;
using testing::LoopbackLink;

constexpr std::string_view kContent = "marquen.norla.filetransfer.v1.content";
constexpr std::size_t kMessages = 10;
// The four bytes are the field's tag and its three-byte length. The frame adds a three-byte prefix
// of its own, so each message takes 1,048,579 bytes of the channel's stream.
constexpr std::size_t kPayload = (1 << 20) - 4;  // a Datagram of exactly 1 MiB

// Builds the same bytes for the same index, so a receiver can make the expected message anew and
// compare it whole. i * 7 repeats every 256 bytes; i >> 12 adds 1 more in each 4 KiB block, so a
// misplaced block shows. In message 0, byte 0 is 0 and byte 4096 is 1. The index term sets
// messages apart at every offset.
tv1::Datagram message(std::size_t index) {
  std::vector<std::uint8_t> data(kPayload);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + index * 13 + (i >> 12));
  tv1::Datagram d;
  d.data = base::Bytes::from_vector(std::move(data));
  return d;
}

// The participant's side and the answering side, each given the other's
// migration steps as the service would carry them.
struct Pair {
  explicit Pair(const base::Executor& ex) {
    auto [a_conn, a_events] = testing::make_connection(ex, kParticipantRole);
    auto [b_conn, b_events] = testing::make_connection(ex, kAnsweringRole);
    a = a_conn;
    b = b_conn;
    // Each relay is given the opposite connection, so a and b must both be set before either relay
    // is made.
    a_relay = testing::relay_events(ex, std::move(a_events), b);
    b_relay = testing::relay_events(ex, std::move(b_events), a);
  }
  // Members are destroyed in reverse order, so the relays go before these references to the
  // connections.
  std::shared_ptr<Connection> a, b;
  testing::RelayedEvents a_relay, b_relay;
};

// Carries the delivery mode for the TEST_P below. The plain TEST cases that share its name do not
// use this fixture; they run once, with the link's default options.
class Migration : public ::testing::TestWithParam<Delivery> {};

// Sender and receiver run as tasks of their own while the main coroutine breaks path 1 and
// connects path 2. The receiver checks each message against its index, so a lost, repeated,
// reordered or damaged one ends the test with its number.
TEST_P(Migration, TenMebibytesArriveOnceIntactAndInOrderAcrossAPathChange) {
  TestRuntime rt;
  auto ex = rt.executor();
  Pair pair(ex);
  auto a = pair.a;
  auto b = pair.b;
  auto& a_relay = pair.a_relay;
  auto& b_relay = pair.b_relay;
  testing::LoopbackOptions options;
  options.delivery = GetParam();
  auto first = LoopbackLink::connect(ex, a, b, 1, options);
  ASSERT_TRUE(first);
  // Both links get this observer, so packets on the second path are checked as well; the failures
  // collected are read once, at the end.
  auto stock = [](std::size_t, const base::Bytes& p) { testing::stock_check().check(p); };
  first->set_observer(stock);

  std::size_t received = 0;
  std::optional<LoopbackLink> second;
  // The coroutine reports by text, empty for success, because ASSERT macros return from the
  // function and a coroutine cannot do that. The lambda and the locals it refers to live until
  // rt.run is done.
  auto result = rt.run([&]() -> base::Task<std::string> {
    auto channel = a->open_channel(kContent);
    if (!channel) co_return "open: " + channel.error().text();
    // The sender goes in as a parameter, which the coroutine keeps in its own frame. A capture
    // would sit in the temporary lambda, gone at the end of this statement while the task still
    // runs.
    auto sender = base::spawn(ex, [](ChannelSender s) -> base::Task<std::string> {
      for (std::size_t i = 0; i < kMessages; ++i) {
        auto r = co_await send_message(s, message(i));
        if (!r) co_return "send " + std::to_string(i) + ": " + r.error().text();
      }
      co_return "";
    }(channel->sender()));

    auto incoming = co_await b_relay.incoming.recv();
    if (!incoming) co_return "no incoming channel";
    auto accepted = incoming->accept();
    if (!accepted) co_return "accept: " + accepted.error().text();
    // The count is passed by reference so that the main coroutine can follow progress and choose
    // when to break the path.
    auto receiver = base::spawn(ex, [](Channel ch, std::size_t& count) -> base::Task<std::string> {
      for (std::size_t i = 0; i < kMessages; ++i) {
        auto m = co_await receive_decoded<tv1::Datagram>(ch.receiver());
        if (!m || !*m) co_return "receive " + std::to_string(i) + " failed";
        if (!(**m == message(i))) co_return "message " + std::to_string(i) + " differs";
        ++count;
      }
      co_return "";
    }(std::move(*accepted), received));

    // Break the first path in the middle of the transfer, then bring up the next.
    for (int spin = 0; *&received < 3; ++spin) {
      // With 1 ms of sleep a turn, a transfer that never gets going fails after about a minute
      // instead of hanging.
      if (spin > 60000) co_return "no progress before the path change";
      co_await base::sleep(std::chrono::milliseconds(1));
    }
    first->set_transport_error(true);
    co_await base::sleep(std::chrono::milliseconds(200));
    auto next = LoopbackLink::connect(ex, a, b, 2, options);
    if (!next) co_return "second path: " + next.error().text();
    next->set_observer(stock);
    // Moved out of the coroutine's frame, so that the link is still there when the epochs and
    // relays are checked after the coroutine has ended.
    second = std::move(*next);

    auto s = co_await sender.join();
    auto r = co_await receiver.join();
    // join gives nothing for a task that ended without a result, otherwise the task's text.
    if (!s || !s->empty()) co_return s ? *s : "sender stopped";
    if (!r || !r->empty()) co_return r ? *r : "receiver stopped";
    co_return "";
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  EXPECT_EQ(received, kMessages);
  EXPECT_EQ(a->epoch(), 2u);
  EXPECT_EQ(b->epoch(), 2u);
  EXPECT_FALSE(a_relay.closed->has_value()) << a_relay.closed->value().text();
  EXPECT_FALSE(b_relay.closed->has_value()) << b_relay.closed->value().text();
  // The counts cover the whole test: bringing up the first path took no steps, and the change of
  // path ran exactly one migration.
  EXPECT_EQ(a_relay.steps->load(), 2u);  // Prepare and Commit
  EXPECT_EQ(b_relay.steps->load(), 2u);  // Prepared and Committed
  EXPECT_TRUE(testing::stock_check().failures().empty());
}

TEST(Migration, PacketsHeldBackByAFullLaneStayOffAReplacedPath) {
  // The lane task takes queued packets in runs; when the lane is full and
  // the path is lost meanwhile, the rest of the run must not follow the
  // first packet onto the old path once it has room again.
  TestRuntime rt;
  auto ex = rt.executor();
  Pair pair(ex);
  auto a = pair.a;
  auto b = pair.b;
  auto& a_relay = pair.a_relay;
  auto& b_relay = pair.b_relay;
  auto first = LoopbackLink::connect(ex, a, b, 1);
  ASSERT_TRUE(first);
  std::optional<LoopbackLink> second;
  std::uint64_t after_unblock = 0;
  auto result = rt.run([&]() -> base::Task<std::string> {
    auto channel = a->open_channel(kContent);
    if (!channel) co_return "open: " + channel.error().text();
    auto incoming = co_await b_relay.incoming.recv();
    if (!incoming) co_return "no incoming channel";
    auto accepted = incoming->accept();
    if (!accepted) co_return "accept: " + accepted.error().text();
    const std::size_t lane = a->channel_counters(channel->id())->lane;
    // Blocking the link only after the channel is answered keeps the opening exchange out of the
    // way, so what gets held back is the message.
    if (!co_await channel->sender().wait_answered()) co_return "not answered";

    first->set_blocked(true);
    auto sender = base::spawn(ex, [](ChannelSender s) -> base::Task<std::string> {
      auto r = co_await send_message(s, message(0));
      co_return r ? "" : r.error().text();
    }(channel->sender()));
    co_await base::sleep(std::chrono::milliseconds(5));
    // Makes sure that the lane really was full; otherwise the bound on after_unblock would hold
    // without testing anything.
    if (first->a_to_b().refused_full() == 0) co_return "no packet waited for room";
    // The order matters: count while nothing can pass, lose the path, then make room. With room
    // made first, packets could still rightly go out on path 1 and would be counted.
    const std::uint64_t before = first->a_to_b().packets(lane);
    a->path_lost(1);
    first->set_blocked(false);
    co_await base::sleep(std::chrono::milliseconds(5));
    after_unblock = first->a_to_b().packets(lane) - before;

    auto next = LoopbackLink::connect(ex, a, b, 2);
    if (!next) co_return "second path: " + next.error().text();
    second = std::move(*next);
    auto m = co_await base::timeout(std::chrono::seconds(30), receive_decoded<tv1::Datagram>(accepted->receiver()));
    // m is empty on a timeout, *m holds an error if the channel failed, and **m is empty at the
    // channel's end; only ***m is the message.
    if (!m || !*m || !**m) co_return "no message on the new path";
    if (!(***m == message(0))) co_return "message differs";
    auto s = co_await sender.join();
    if (!s || !s->empty()) co_return s ? *s : "sender stopped";
    co_return "";
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  EXPECT_LE(after_unblock, 1u);  // only the packet that was waiting for room
  EXPECT_EQ(a->epoch(), 2u);
  EXPECT_FALSE(a_relay.closed->has_value()) << a_relay.closed->value().text();
  EXPECT_FALSE(b_relay.closed->has_value()) << b_relay.closed->value().text();
}

// What the session side watches to show that the machine is out of reach:
// the state turns with the loss, stays through the new path's migration and
// turns back once it completed; a closed connection stays out of reach.
TEST(Migration, TheEstablishedStateFollowsALossAndTheMigrationAfterIt) {
  TestRuntime rt;
  auto ex = rt.executor();
  Pair pair(ex);
  auto a = pair.a;
  auto b = pair.b;
  EXPECT_FALSE(a->is_established());
  auto first = LoopbackLink::connect(ex, a, b, 1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(a->is_established());

  auto turned = std::make_shared<int>(0);
  // Starts a task that adds one to the counter once the state differs from `from`. The task holds
  // its own references to the connection and the counter.
  auto watch = [&](bool from) {
    return rt.spawn([](std::shared_ptr<Connection> c, bool from, std::shared_ptr<int> turned) -> base::Task<void> {
      co_await c->wait_established_other_than(from);
      ++*turned;
    }(a, from, turned));
  };
  auto lost = watch(true);
  rt.run_until_idle();
  // Still established, so the watcher must be waiting.
  EXPECT_EQ(*turned, 0);
  a->path_lost(1);
  rt.run_until_idle();
  EXPECT_EQ(*turned, 1);
  EXPECT_FALSE(a->is_established());

  auto back = watch(false);
  auto second = LoopbackLink::connect(ex, a, b, 2);
  ASSERT_TRUE(second);
  // The path is there, but nothing new goes out before the migration.
  EXPECT_EQ(a->epoch(), 1u);
  // The first path counted as established as soon as it was connected; the second does so only
  // after the migration, which needs the tasks to run.
  rt.run_until_idle();
  EXPECT_EQ(a->epoch(), 2u);
  EXPECT_TRUE(a->is_established());
  EXPECT_EQ(*turned, 2);

  auto closed = watch(true);
  // No path is lost here, so the close alone has to turn the state.
  a->close(TransportError::connection_closed());
  rt.run_until_idle();
  EXPECT_EQ(*turned, 3);
  EXPECT_FALSE(a->is_established());
}

TEST(Transfer, LargeFramesOnFourBulkChannelsAllFinish) {
  // Four 1 MiB frames at once need more than the 3 MiB the bulk classes
  // share; each frame takes its budget whole, so the ones that hold it finish
  // and hand it on.
  TestRuntime rt;
  auto ex = rt.executor();
  auto [a_conn, a_events] = testing::make_connection(ex, kParticipantRole);
  auto [b_conn, b_events] = testing::make_connection(ex, kAnsweringRole);
  auto a = a_conn;
  auto b_relay = testing::relay_events(ex, std::move(b_events), a);
  auto a_relay = testing::relay_events(ex, std::move(a_events), b_conn);
  auto link = LoopbackLink::connect(ex, a, b_conn, 1);
  ASSERT_TRUE(link);
  auto result = rt.run([&]() -> base::Task<std::string> {
    std::vector<base::JoinHandle<std::string>> tasks;
    for (int c = 0; c < 4; ++c) {
      auto channel = a->open_channel(kContent);
      // Taking the incoming channel before the next one is opened keeps each accepted channel
      // paired with the one just opened.
      auto incoming = co_await b_relay.incoming.recv();
      auto accepted = incoming->accept();
      tasks.push_back(base::spawn(ex, [](ChannelSender s) -> base::Task<std::string> {
        for (std::size_t i = 0; i < 3; ++i) {
          if (auto r = co_await send_message(s, message(i)); !r) co_return r.error().text();
        }
        co_return "";
      }(channel->sender())));
      // `keep` is not read: it holds the opening side's Channel for as long as the receiver runs,
      // since the sending task has only a ChannelSender. The sender must be taken before this
      // move.
      tasks.push_back(base::spawn(ex, [](Channel ch, Channel keep) -> base::Task<std::string> {
        for (std::size_t i = 0; i < 3; ++i) {
          auto m = co_await receive_decoded<tv1::Datagram>(ch.receiver());
          if (!m || !*m || !(**m == message(i))) co_return "message " + std::to_string(i);
        }
        co_return "";
      }(std::move(*accepted), std::move(*channel))));
    }
    for (auto& t : tasks) {
      // The limit turns a budget that is never handed on into "stalled" instead of a hang.
      auto r = co_await base::timeout(std::chrono::seconds(60), t.join());
      if (!r) co_return "stalled";
      if (!*r || !(*r)->empty()) co_return *r ? **r : "stopped";
    }
    co_return "";
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
}

TEST(Transfer, ChannelsRunOnSeveralWorkerThreads) {
  // The same traffic on a runtime of two threads: connection tasks, senders
  // and receivers of both ends run on either thread.
  base::Runtime::Options options;
  options.workers = 2;
  base::Runtime rt(options);
  auto ex = rt.executor();
  auto [a_conn, a_events] = testing::make_connection(ex, kParticipantRole);
  auto [b_conn, b_events] = testing::make_connection(ex, kAnsweringRole);
  auto a = a_conn;
  auto b_relay = testing::relay_events(ex, std::move(b_events), a);
  auto a_relay = testing::relay_events(ex, std::move(a_events), b_conn);
  ASSERT_TRUE(LoopbackLink::connect(ex, a, b_conn, 1));
  auto result = rt.block_on([](std::shared_ptr<Connection> a, testing::RelayedEvents& incoming,
                               base::Executor ex) -> base::Task<std::string> {
    std::vector<base::JoinHandle<std::string>> tasks;
    for (int c = 0; c < 4; ++c) {
      auto channel = a->open_channel(kContent);
      auto in = co_await incoming.incoming.recv();
      auto accepted = in->accept();
      // Each task owns one end's whole Channel here, and the receiving task keeps nothing of the
      // opening side.
      tasks.push_back(base::spawn(ex, [](Channel ch) -> base::Task<std::string> {
        for (std::size_t i = 0; i < 4; ++i) {
          if (auto r = co_await send_message(ch.sender(), message(i)); !r) co_return r.error().text();
        }
        co_return "";
      }(std::move(*channel))));
      tasks.push_back(base::spawn(ex, [](Channel ch) -> base::Task<std::string> {
        for (std::size_t i = 0; i < 4; ++i) {
          auto m = co_await receive_decoded<tv1::Datagram>(ch.receiver());
          if (!m || !*m || !(**m == message(i))) co_return "message " + std::to_string(i);
        }
        co_return "";
      }(std::move(*accepted))));
    }
    for (auto& t : tasks) {
      auto r = co_await t.join();
      if (!r || !r->empty()) co_return r ? *r : "stopped";
    }
    co_return "";
  }(a, b_relay, ex));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "");
  // The connections and relays are still in scope, so the runtime has to stop within two seconds
  // while they exist.
  EXPECT_TRUE(rt.shutdown(std::chrono::seconds(2)));
}

// Runs the path change test once for each way the link delivers packets.
INSTANTIATE_TEST_SUITE_P(Deliveries, Migration, ::testing::Values(Delivery::posted, Delivery::synchronous));

}  // namespace
}  // namespace virtualdesktop::transport
