/*
 * Drives the real connection and retry coroutines against an in-memory bus in virtual time, so
 * minutes of pings, renewals and pauses are checked to the exact second. A test queues tickets and
 * scripts the bus's frames, either beforehand or from a coroutine running beside the connection,
 * then compares the outcome, the frames sent, the events delivered and the times. The fake bus,
 * the ticket list and the event queue belong to the fixture and carry over between connections of
 * one test, so a loop over cases must leave nothing behind for the next one.
 */
#include "desktop/service/realtime/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "desktop/service/realtime/frames.h"

namespace desktop_service::realtime {
namespace {

using namespace std::chrono_literals;
using base::testing::TestRuntime;
using Outcome = std::variant<Finished, std::string>;

// The bus's side of a scripted socket, in virtual time.
class FakeBus {
 public:
  // Both queues are unbounded, so a whole conversation can be scripted before the connection
  // starts and a push never has to wait.
  FakeBus() {
    auto [tx, rx] = base::unbounded<SocketItem>();
    to_client = std::move(tx);
    client_reads = std::move(rx);
    auto [stx, srx] = base::unbounded<std::string>();
    sent_tx = std::move(stx);
    sent = std::move(srx);
  }

  void push(std::string text) { to_client.send_now(TextMessage{std::move(text)}); }
  void push(SocketItem item) { to_client.send_now(std::move(item)); }

  // Every frame the client sent so far.
  std::vector<std::string> drain_sent() {
    std::vector<std::string> out;
    while (auto f = sent.try_recv()) out.push_back(std::move(*f));
    return out;
  }

  base::Sender<SocketItem> to_client;
  base::Receiver<SocketItem> client_reads;
  base::Sender<std::string> sent_tx;
  base::Receiver<std::string> sent;
  // One entry for each call of the opener, so an empty list shows that a connection failed before
  // it got to the socket.
  std::vector<Endpoint> opened;
  bool aborted = false;
  // How long sending a ping takes; none: no time.
  std::optional<base::Clock::duration> ping_takes;
  // Set: the bus answers every ping at once, on this clock.
  const base::Clock* answers_pings = nullptr;
};

// The client's side of the fake bus. It holds only a reference, so several sockets opened in one
// test share the same queues and flags.
class FakeSocket final : public RealtimeSocket {
 public:
  explicit FakeSocket(FakeBus& bus) : bus_(bus) {}
  base::Task<SocketItem> read() override {
    auto item = co_await bus_.client_reads.recv();
    // A closed queue reads as the end of the stream, which the reader treats as its last item.
    if (!item) co_return StreamEnded{};
    co_return std::move(*item);
  }
  base::Task<bool> send_text(std::string text) override {
    // Only pings are delayed, found by their compact JSON text, and the frame is recorded after
    // the delay; authenticate and subscribe frames take no time.
    if (bus_.ping_takes && text.find(R"("type":"ping")") != std::string::npos) co_await base::sleep(*bus_.ping_takes);
    co_return bus_.sent_tx.send_now(std::move(text));
  }
  std::optional<base::Clock::time_point> last_control_frame() const override {
    // Reporting the present moment means the silence check sees a live bus however late the ping
    // tick is.
    if (bus_.answers_pings) return bus_.answers_pings->now();
    return std::nullopt;
  }
  void abort() override { bus_.aborted = true; }

 private:
  FakeBus& bus_;
};

class RealtimeConnectionTest : public ::testing::Test {
 protected:
  RealtimeConnectionTest() {
    auto [tx, rx] = base::unbounded<RealtimeEvent>();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  eventbus::v1::RealtimeTicket ticket(std::string text, std::chrono::seconds expires_in,
                                      std::vector<std::string> topics = {"project.p1"}) {
    // Expiry is wall-clock time in whole seconds, rounded down, counted from the moment of this
    // call and not from the start of the connection.
    auto wall = std::chrono::floor<std::chrono::seconds>(rt.clock().system_now() + expires_in);
    return {base::Timestamp{wall.time_since_epoch().count(), 0}, std::move(text),
            std::move(topics)};
  }

  // Both callbacks use the fixture's own lists, so a test can add tickets while the connection is
  // running.
  ConnectionInputs inputs(std::string endpoint = "wss://bus.test/realtime") {
    return ConnectionInputs{
        std::move(endpoint), "0b4b7a1e-6c39-4c2e-9a51-1f0d1f7a3c55",
        [this]() -> base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>> {
          // Recorded before the list is looked at, so requests that find no ticket are counted as
          // well.
          ticket_times.push_back(elapsed());
          if (tickets.empty()) co_return base::make_unexpected(std::string("sold out"));
          // Tickets are handed out in the order they were pushed, one per request; with none left
          // the request fails with "sold out".
          auto t = std::move(tickets.front());
          tickets.erase(tickets.begin());
          co_return t;
        },
        [this](const Endpoint& e)
            -> base::Task<base::Result<std::shared_ptr<RealtimeSocket>, std::string>> {
          bus.opened.push_back(e);
          co_return std::shared_ptr<RealtimeSocket>(std::make_shared<FakeSocket>(bus));
        }};
  }

  base::Clock::duration elapsed() { return rt.clock().now() - start; }

  // Runs one connection, with `server` playing the bus beside it.
  Outcome connect(const ConnectionInputs& in, std::function<base::Task<void>()> server = {}) {
    Outcome outcome;
    auto body = [&]() -> base::Task<void> {
      auto ex = co_await base::asio::this_coro::executor;
      base::JoinHandle<void> srv;
      if (server) srv = base::spawn(ex, server());
      outcome = co_await run_realtime_connection(in, events_tx);
      ended_at = elapsed();
    };
    // A fresh outcome already holds Finished, so a body that never completed would look like a
    // proper ending without this expectation.
    EXPECT_TRUE(rt.run(body()).has_value());
    return outcome;
  }

  std::vector<RealtimeEvent> drain_events() {
    std::vector<RealtimeEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  TestRuntime rt;
  // Must stay below the runtime, whose clock initialises it.
  base::Clock::time_point start = rt.clock().now();
  FakeBus bus;
  std::vector<base::Result<eventbus::v1::RealtimeTicket, std::string>> tickets;
  std::vector<base::Clock::duration> ticket_times;
  base::Sender<RealtimeEvent> events_tx;
  base::Receiver<RealtimeEvent> events_rx;
  base::Clock::duration ended_at{};
};

// Names the alternative by index, as the connection itself does for its error texts.
Outcome text(const char* t) { return Outcome(std::in_place_index<1>, t); }

TEST_F(RealtimeConnectionTest, AuthenticatesSubscribesAndDeliversEventsInOrder) {
  // The topics are out of alphabetical order to show that the subscribe frame keeps the ticket's
  // order.
  tickets.push_back(ticket("T", 3600s, {"b", "a"}));
  bus.push(R"({"type":"authenticated"})");
  bus.push(R"({"type":"subscribed"})");
  // The unknown event stands between two known ones, which shows that it is skipped without ending
  // the list.
  bus.push(R"({"type":"messages","messages":[)"
           R"({"event":"marquen.norla.privilege.requested","data":{"id":"r1"}},)"
           R"({"event":"marquen.norla.unknown","data":{}},)"
           R"({"event":"marquen.norla.participant.ended","data":{"session_id":"s","participant_id":"+42"}}]})");
  bus.push(R"({"type":"authenticated"})");  // a second one subscribes nothing
  bus.push(R"([1,2])");                     // valid JSON but no object: ignored
  // Here the list is an object instead of an array, so the frame is ignored.
  bus.push(R"({"type":"messages","messages":{"event":"x"}})");
  bus.push(R"({"type":"error","code":7,"message":"late"})");  // only logged once authenticated
  auto server = [&]() -> base::Task<void> {
    // Long enough for exactly one ping, at 20 s, which takes id 3 after authenticate and
    // subscribe.
    co_await base::sleep(25s);
    bus.push(CloseFrame{4401});
  };
  EXPECT_EQ(connect(inputs(), server), text("the ticket expired or belongs to another user"));

  ASSERT_EQ(bus.opened.size(), 1u);
  EXPECT_EQ(bus.opened[0].host, "bus.test");
  EXPECT_EQ(bus.opened[0].port, 443);
  EXPECT_EQ(bus.opened[0].target, "/realtime");
  EXPECT_EQ(bus.drain_sent(),
            (std::vector<std::string>{
                R"({"client_id":"0b4b7a1e-6c39-4c2e-9a51-1f0d1f7a3c55","id":"1","ticket":"T","type":"authenticate"})",
                R"({"id":"2","topics":["b","a"],"type":"subscribe"})",
                R"({"id":"3","type":"ping"})"}));
  // The participant id "+42" arrives as the number 42, and the field missing from the data as an
  // empty text.
  EXPECT_EQ(drain_events(), (std::vector<RealtimeEvent>{Subscribed{}, PrivilegeRequested{"r1"},
                                                        ParticipantEnded{"s", 42, ""}}));
  // The socket is aborted even though the bus had closed the connection itself.
  EXPECT_TRUE(bus.aborted);
}

// Each script ends with the item that ends the connection, so no item is left in the shared queue
// for the next case.
TEST_F(RealtimeConnectionTest, EachWayTheBusEndsAConnection) {
  struct Case {
    std::vector<SocketItem> script;
    const char* outcome;
  };
  const SocketItem authenticated = TextMessage{R"({"type":"authenticated"})"};
  const std::vector<Case> cases = {
      {{CloseFrame{4401}}, "the ticket expired or belongs to another user"},
      {{CloseFrame{1000}}, "EventBus closed the connection: 1000"},
      {{CloseFrame{}}, "EventBus closed the connection: no code"},
      {{TextMessage{"{not json"}}, "EventBus sent a malformed frame"},
      {{TextMessage{R"({"type":"error","code":401,"message":"no"})"}}, "EventBus refused the ticket"},
      {{authenticated, TextMessage{R"({"type":"error"})"}, OtherMessage{}, CloseFrame{1001}},
       "EventBus closed the connection: 1001"},
      {{ReadFailure{"bad frame"}}, "the WebSocket failed: bad frame"},
      {{StreamEnded{}}, "the WebSocket closed"},
  };
  for (const Case& c : cases) {
    tickets.push_back(ticket("T", 3600s));
    for (const SocketItem& item : c.script) bus.push(item);
    EXPECT_EQ(connect(inputs()), text(c.outcome)) << c.outcome;
    // No virtual time passes: the ending follows from the frame and not from a timer.
    EXPECT_EQ(ended_at, 0s) << c.outcome;
    bus.drain_sent();
  }
}

// Every case pushes one ticket and sees it used, although the endpoint is then refused and no
// socket is opened.
TEST_F(RealtimeConnectionTest, EndpointIsCheckedAfterTheTicket) {
  struct Case {
    const char* endpoint;
    const char* outcome;
  };
  // The two foo addresses differ only in the port: with 99 the check reaches the scheme, without
  // it there is no default port and the host error comes first.
  const Case cases[] = {
      {"ws://bus.test/realtime", "the realtime endpoint must use wss"},
      {"https://bus.test/realtime", "the realtime endpoint must use wss"},
      {"foo://bus.test:99/realtime", "the realtime endpoint must use wss"},
      {"foo://bus.test/realtime", "the realtime endpoint names no host"},
      {"wss:/realtime", "the realtime endpoint names no host"},
      {"wss://bus.test:99999/realtime", "the realtime endpoint names no host"},
      {"wss://bus.test:0/realtime", "the realtime endpoint names no host"},
  };
  for (const Case& c : cases) {
    ticket_times.clear();
    tickets.push_back(ticket("T", 3600s));
    EXPECT_EQ(connect(inputs(c.endpoint)), text(c.outcome)) << c.endpoint;
    EXPECT_EQ(ticket_times.size(), 1u);
  }
  tickets.push_back(ticket("T", 3600s));
  // A space is not allowed in a host, so parsing itself fails; only the prefix is compared because
  // the rest is the URL library's text.
  auto invalid = connect(inputs("wss://bus test/"));
  ASSERT_EQ(invalid.index(), 1u);
  EXPECT_TRUE(std::get<1>(invalid).starts_with("the realtime endpoint is invalid: "));
  // An empty port is the scheme's own.
  tickets.push_back(ticket("T", 3600s));
  bus.push(StreamEnded{});
  EXPECT_EQ(connect(inputs("wss://bus.test:/realtime?v=1")), text("the WebSocket closed"));
  ASSERT_EQ(bus.opened.size(), 1u);
  EXPECT_EQ(bus.opened[0].port, 443);
  EXPECT_EQ(bus.opened[0].target, "/realtime?v=1");
  // The ticket list is empty by now, so this attempt ends before the opener is called and the
  // count of opened sockets stays at one.
  EXPECT_EQ(connect(inputs()), text("no ticket: sold out"));
  EXPECT_EQ(bus.opened.size(), 1u);
}

// The bus says nothing at all, and the limit at 15 s comes before the first ping at 20 s.
TEST_F(RealtimeConnectionTest, UnauthenticatedTicketEndsAfterFifteenSeconds) {
  tickets.push_back(ticket("T", 3600s));
  EXPECT_EQ(connect(inputs()), text("EventBus did not authenticate the ticket"));
  EXPECT_EQ(ended_at, 15s);
}

TEST_F(RealtimeConnectionTest, SilenceOfMoreThanSixtySecondsEndsAtAPingTick) {
  tickets.push_back(ticket("T", 3600s));
  bus.push(R"({"type":"authenticated"})");
  EXPECT_EQ(connect(inputs()), text("EventBus went silent"));
  // Ticks at 20, 40 and 60 s ping (60 s of silence is not yet too much).
  EXPECT_EQ(ended_at, 80s);
  auto sent = bus.drain_sent();
  // Authenticate, subscribe and three pings; the tick at 80 s ends the connection before it sends
  // a fourth.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4], R"({"id":"5","type":"ping"})");
}

// The ticket lasts 100 s, so the renewal is due at 70 s. The pongs every 10 s, from 1 s to 91 s,
// keep the silence check quiet until the close at 101 s.
TEST_F(RealtimeConnectionTest, RenewsThirtySecondsBeforeExpiryAndRetriesFailures) {
  tickets.push_back(ticket("T1", 100s));
  auto server = [&]() -> base::Task<void> {
    bus.push(R"({"type":"authenticated"})");
    co_await base::sleep(1s);
    for (int i = 0; i < 10; ++i) {
      bus.push(R"({"type":"pong"})");
      // The renewal at 70 s finds no ticket; the retry at 73 s finds this one.
      if (i == 7) tickets.push_back(ticket("T2", 3600s, {"ignored"}));
      co_await base::sleep(10s);
    }
    bus.push(CloseFrame{1000});
  };
  EXPECT_EQ(connect(inputs(), server), text("EventBus closed the connection: 1000"));
  EXPECT_EQ(ticket_times, (std::vector<base::Clock::duration>{0s, 70s, 73s}));
  auto sent = bus.drain_sent();
  // Authenticate, subscribe, pings at 20, 40 and 60 s, the new authenticate at 73 s, then pings at
  // 80 and 100 s. No second subscribe appears, although the new ticket names another topic.
  ASSERT_EQ(sent.size(), 8u);
  EXPECT_EQ(sent[5],
            R"({"client_id":"0b4b7a1e-6c39-4c2e-9a51-1f0d1f7a3c55","id":"6","ticket":"T2","type":"authenticate"})");
  EXPECT_EQ(sent[6], R"({"id":"7","type":"ping"})");
}

TEST_F(RealtimeConnectionTest, AHangingRenewalStopsNeitherPingsNorTheControllerCheck) {
  ConnectionInputs in = inputs();
  int calls = 0;
  in.tickets = [&]() -> base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>> {
    // Only the first request is answered; a ticket of 40 s brings the renewal to 10 s, well before
    // the test ends.
    if (++calls == 1) co_return ticket("T", 40s);
    co_await base::sleep(1h);  // renewal due at 10 s; the service never answers
    co_return base::make_unexpected(std::string("late"));
  };
  auto server = [&]() -> base::Task<void> {
    bus.push(R"({"type":"authenticated"})");
    for (int i = 0; i < 5; ++i) {
      co_await base::sleep(10s);
      bus.push(R"({"type":"pong"})");
    }
    // Replacing the receiver drops the old one, which is how the controller leaves; it happens at
    // 50 s while the renewal is still waiting.
    events_rx = {};
  };
  EXPECT_EQ(connect(in, server).index(), 0u);
  // The loop looks at the controller at least once a second, hence the limit of one second after
  // the drop.
  EXPECT_LE(ended_at, 51s);
  auto sent = bus.drain_sent();
  ASSERT_EQ(sent.size(), 4u) << "authenticate, subscribe and the pings at 20 and 40 s";
  EXPECT_EQ(sent[3], R"({"id":"4","type":"ping"})");
}

TEST_F(RealtimeConnectionTest, FinishesSoonAfterTheControllerGoes) {
  tickets.push_back(ticket("T", 3600s));
  auto server = [&]() -> base::Task<void> {
    co_await base::sleep(5s);
    // No frame arrives around this moment, so only the periodic check can notice the drop.
    events_rx = {};
  };
  EXPECT_EQ(connect(inputs(), server).index(), 0u);
  EXPECT_LE(ended_at, 6s);
}

// Pings that take long to send leave the loop behind its ping times: each
// pass then finds a due ping and a waiting frame at once, and the frame must
// still be handled.
TEST_F(RealtimeConnectionTest, AFrameThatWaitsWithADueTimerIsHandled) {
  tickets.push_back(ticket("T", 3600s));
  // Longer than the ping period of 20 s, so the ping schedule falls further behind with every ping
  // sent.
  bus.ping_takes = 25s;
  // Without these answers the silence check could end the connection before the waiting frames
  // were handled.
  bus.answers_pings = &rt.clock();
  constexpr int kFrames = 40;
  auto server = [&]() -> base::Task<void> {
    bus.push(R"({"type":"authenticated"})");
    for (int i = 0; i < kFrames; ++i) {
      co_await base::sleep(10s);
      bus.push(R"({"type":"messages","messages":[{"event":"marquen.norla.privilege.requested","data":{"id":"r)" +
               std::to_string(i) + R"("}}]})");
    }
    co_await base::sleep(10s);
    bus.push(CloseFrame{1000});
  };
  EXPECT_EQ(connect(inputs(), server), text("EventBus closed the connection: 1000"));
  // All forty events must arrive, in order: a frame lost to a timer would leave a gap in the
  // numbers.
  std::vector<RealtimeEvent> expected;
  for (int i = 0; i < kFrames; ++i) expected.push_back(PrivilegeRequested{"r" + std::to_string(i)});
  EXPECT_EQ(drain_events(), expected);
}

// No ticket is ever pushed, so each connection fails at once and the ticket times are the start
// times of the attempts.
TEST_F(RealtimeConnectionTest, TaskBacksOffFromOneAndAHalfToThirtySeconds) {
  auto in = inputs();
  auto body = [&]() -> base::Task<void> {
    auto ex = co_await base::asio::this_coro::executor;
    auto task = base::spawn(
        ex, run_realtime_task(in, events_tx, [](std::span<std::uint8_t> out) {
          // A jitter byte of zero gives the shortest pause of each step, which makes the times
          // exact.
          for (auto& b : out) b = 0;
        }));
    // The task has its own copy of the sender, so dropping the fixture's does not close the queue
    // for it.
    events_tx = {};
    co_await base::sleep(100s);
    events_rx = {};
    co_await task.join();
    ended_at = elapsed();
  };
  ASSERT_TRUE(rt.run(body()).has_value());
  // Delays at the low end: 1.5, 3, 6, 12, 22.5, 22.5 ... seconds.
  std::vector<base::Clock::duration> expected{0s, 1500ms, 4500ms, 10500ms, 22500ms, 45s, 67500ms,
                                              90s};
  EXPECT_EQ(ticket_times, expected);
  // The receiver goes at 100 s, but the pause begun at 90 s runs its full 22.5 s; the task then
  // ends without asking for another ticket.
  EXPECT_EQ(ended_at, 112500ms);
}

TEST(RealtimeClientId, IsAVersionFourUuid) {
  std::string id = make_client_id([](std::span<std::uint8_t> out) {
    // With all bits set, only the fixed ones can differ from f: the version digit 4 and the
    // variant digit b.
    for (auto& b : out) b = 0xff;
  });
  EXPECT_EQ(id, "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Two ids from the real random source must differ, which a source that left the bytes at zero
  // would fail.
  EXPECT_NE(make_client_id(secure_random_bytes), make_client_id(secure_random_bytes));
}

}  // namespace
}  // namespace desktop_service::realtime
