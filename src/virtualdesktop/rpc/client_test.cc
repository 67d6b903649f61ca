/*
 * Tests the call client over a loopback link, with each test playing the remote end of the channel
 * by hand. The fixture joins two connections, opens one channel, starts the client's driver on it
 * and keeps the accepted end. A test spawns calls, reads what the driver wrote, answers by request
 * id and joins the handles for the results. The remote end reads one ordered stream, so messages
 * must be taken in the order they were queued.
 */
#include "virtualdesktop/rpc/client.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"
#include "virtualdesktop/transport/testing/stock_check.h"

namespace virtualdesktop::rpc {
namespace {

using base::testing::TestRuntime;
using google::protobuf::Duration;
namespace tt = transport::testing;

constexpr std::string_view kService = "marquen.norla.portforward.v1.PortForwardService";
constexpr std::string_view kMethod = "/marquen.norla.portforward.v1.PortForwardService/CreateForward";

// A client over one loopback link, with the remote end's side of its channel
// played by the test.
struct RpcFixture {
  // Members are destroyed in reverse order, so the runtime, declared first, outlives the
  // connections, relays, link and channel that were made with its executor.
  TestRuntime rt;
  std::shared_ptr<transport::Connection> a, b;
  tt::RelayedEvents a_relay, b_relay;
  std::optional<tt::LoopbackLink> link;
  tt::StockPacketCheck stock;
  // There is no default constructor, so this holds an unused client until the constructor assigns
  // the driven one.
  RpcClient client = RpcClient::create().first;
  transport::Channel server;

  RpcFixture() {
    auto ex = rt.executor();
    auto [ca, ea] = tt::make_connection(ex, transport::kParticipantRole);
    auto [cb, eb] = tt::make_connection(ex, transport::kAnsweringRole);
    a = ca;
    b = cb;
    a_relay = tt::relay_events(ex, std::move(ea), b);
    b_relay = tt::relay_events(ex, std::move(eb), a);
    link = *tt::LoopbackLink::connect(ex, a, b, 1);
    // The observer keeps `this`, so the fixture must stay at one address while the link lives.
    link->set_observer([this](std::size_t, const base::Bytes& p) { stock.check(p); });
    auto channel = a->open_channel(kService);
    auto [c, outgoing] = RpcClient::create();
    // Copies of a client share one state, so calls made through this copy reach the queue and
    // pending map that the driver's copy serves.
    client = c;
    base::spawn_detached(ex, RpcClient::drive(client, std::move(outgoing), std::move(*channel)));
    // `try_recv` below does not wait; the opened channel has to reach the other connection first.
    rt.run_until_idle();
    auto incoming = b_relay.incoming.try_recv();
    server = std::move(*incoming->accept());
  }
  ~RpcFixture() {
    // Packet check failures are reported here, so each test that uses the fixture also checks its
    // traffic.
    for (const auto& f : stock.failures()) ADD_FAILURE() << f;
  }

  // Takes the next message the driver wrote, be it a call or a cancel. A test that does not need a
  // request still has to read it, or the next read would return it.
  rv1::ClientMessage next_request() {
    auto m = rt.run(transport::receive_decoded<rv1::ClientMessage>(server.receiver()));
    EXPECT_TRUE(m && *m && **m);
    return ***m;
  }
  // Answers the call with the given id. `std::monostate` matches neither branch, so the CallResult
  // goes out with neither payload nor error.
  void answer(std::string id, std::variant<base::Bytes, google::rpc::Status, std::monostate> result) {
    rv1::CallResult r;
    r.request_id = std::move(id);
    if (auto* p = std::get_if<base::Bytes>(&result)) r.set_payload(*p);
    if (auto* s = std::get_if<google::rpc::Status>(&result)) r.set_error(*s);
    rv1::ServerMessage m;
    m.set_call_result(std::move(r));
    ASSERT_TRUE(*rt.run(transport::send_message(server.sender(), m)));
  }
  // The request is encoded before the task is spawned, so the temporary Duration need not outlive
  // this statement.
  base::JoinHandle<base::Result<Duration, RpcError>> call(
      std::int64_t seconds, std::optional<base::Clock::duration> timeout = kCallTimeout) {
    return rt.spawn(client.call<Duration>(kMethod, Duration{seconds, 0}, timeout));
  }
  // Runs the runtime until the call has ended.
  base::Result<Duration, RpcError> result(base::JoinHandle<base::Result<Duration, RpcError>>& h) {
    return **rt.run(h.join());
  }
};

TEST(RpcClient, AnswersInAnyOrderReachTheirCalls) {
  RpcFixture f;
  auto first = f.call(1);
  auto second = f.call(2);
  auto r1 = f.next_request();
  auto r2 = f.next_request();
  ASSERT_TRUE(r1.call() && r2.call());
  EXPECT_EQ(r1.call()->method, kMethod);
  ASSERT_TRUE(r1.call()->timeout);
  // The remote end is told the plain 40 seconds, without the five that the local wait adds.
  EXPECT_EQ(*r1.call()->timeout, (Duration{40, 0}));
  EXPECT_NE(r1.call()->request_id, r2.call()->request_id);
  // The second call is answered first, and the values differ, so results handed out by arrival
  // order would show up as swapped.
  f.answer(r2.call()->request_id, Duration{20, 0}.encode());
  f.answer(r1.call()->request_id, Duration{10, 0}.encode());
  EXPECT_EQ(f.result(first)->seconds, 10);
  EXPECT_EQ(f.result(second)->seconds, 20);
}

TEST(RpcClient, ACallWithoutAnAnswerFailsFiveSecondsAfterItsTimeoutAndCancels) {
  RpcFixture f;
  const auto start = f.rt.clock().now();
  auto call = f.call(1);
  auto request = f.next_request();
  auto r = f.result(call);
  // 40 seconds of timeout plus 5 of local grace, measured on the runtime's own clock.
  EXPECT_EQ(f.rt.clock().now() - start, std::chrono::seconds(45));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, RpcCode::DeadlineExceeded);
  EXPECT_EQ(r.error().text(), std::string("DeadlineExceeded DEADLINE_EXCEEDED: ") + std::string(kMethod));
  // The cancel follows the call on the same stream and names the same id.
  auto cancel = f.next_request();
  ASSERT_TRUE(cancel.cancel());
  EXPECT_EQ(cancel.cancel()->request_id, request.call()->request_id);
  // A late result of that call is dropped; the client goes on.
  f.answer(request.call()->request_id, Duration{}.encode());
  // A fresh call proves that the unmatched result above neither closed the client nor completed
  // something else.
  auto again = f.call(2);
  f.answer(f.next_request().call()->request_id, Duration{5, 0}.encode());
  EXPECT_EQ(f.result(again)->seconds, 5);
}

TEST(RpcClient, ResultsThatAreNotResponses) {
  RpcFixture f;
  auto empty = f.call(1);
  auto unknown = f.call(2);
  auto garbage = f.call(3);
  auto blank = f.call(4);
  // Declarators are initialised left to right, so each name gets the request of the call spawned
  // in that position.
  auto e = f.next_request(), u = f.next_request(), g = f.next_request(), b = f.next_request();
  f.answer(e.call()->request_id, std::monostate{});
  google::rpc::Status s;
  // 99 lies outside the known codes 0 to 16, so it reads as Unknown.
  s.code = 99;
  s.message = "odd";
  f.answer(u.call()->request_id, s);
  // This is a protobuf field tag with its value missing, so the response decode has to fail.
  f.answer(g.call()->request_id, base::Bytes::copy_from(std::string_view("\x08")));
  f.answer(b.call()->request_id, base::Bytes());  // an empty response is a response
  EXPECT_EQ(f.result(empty).error().text(), "Internal EMPTY_RESULT: CallResult without a result");
  EXPECT_EQ(f.result(unknown).error().code, RpcCode::Unknown);
  auto bad = f.result(garbage);
  EXPECT_EQ(bad.error().reason, "BAD_RESPONSE");
  // `rfind` with position 0 matches only at the start, which leaves the decoder's own wording
  // after the prefix free.
  EXPECT_EQ(bad.error().message.rfind(std::string(kMethod) + ": failed to decode Protobuf message: ", 0), 0u)
      << bad.error().message;
  EXPECT_EQ(f.result(blank)->seconds, 0);
}

TEST(RpcClient, AnOversizedRequestEndsTheClientAndEveryPendingCall) {
  RpcFixture f;
  auto waiting = f.call(1);
  (void)f.next_request();
  // Cancel serves here only as a message with a long string field. Its 70,000 characters make the
  // write fail, and that ends the driver.
  auto huge = f.rt.spawn(f.client.call<Duration>(kMethod, rv1::Cancel{std::string(70000, 'x')}, kCallTimeout));
  const auto lost = "Unavailable CONNECTION_LOST: connection lost";
  auto big = **f.rt.run(huge.join());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), lost);
  // This request had already reached the remote end, yet it fails too, because the driver fails
  // every pending call when it stops.
  EXPECT_EQ(f.result(waiting).error().text(), lost);
  // The client is closed by now, so this call fails without the remote end reading anything.
  auto after = f.call(2);
  EXPECT_EQ(f.result(after).error().text(), lost);
}

TEST(RpcClient, GivingUpSendsOneCancelAndAnsweredCallsNone) {
  RpcFixture f;
  auto answered = f.call(1);
  f.answer(f.next_request().call()->request_id, Duration{}.encode());
  ASSERT_TRUE(f.result(answered));
  auto abandoned = f.call(2, std::nullopt);
  auto request = f.next_request();
  // With no timeout given, the request carries none, and only an answer, a stop or the channel's
  // end can finish the call.
  EXPECT_FALSE(request.call()->timeout);
  // Stopping the task drops the call in the middle of its wait, which is what sends the cancel.
  abandoned.stop();
  f.rt.run_until_idle();
  auto cancel = f.next_request();
  ASSERT_TRUE(cancel.cancel());
  EXPECT_EQ(cancel.cancel()->request_id, request.call()->request_id);
  auto later = f.call(3);
  // A cancel for the answered call would have turned up at the earlier read for `request`, and a
  // repeated one would turn up here.
  EXPECT_TRUE(f.next_request().call());  // no second cancel in between
}

TEST(RpcClient, TheChannelsEndFailsEveryCall) {
  RpcFixture f;
  // Without a timeout, the error below can only come from the channel's end, not from a deadline.
  auto no_timeout = f.call(1, std::nullopt);
  (void)f.next_request();
  f.server = transport::Channel();  // the remote end closes the channel
  auto r = f.result(no_timeout);
  EXPECT_EQ(r.error().text(), "Unavailable CONNECTION_LOST: connection lost");
  auto late = f.call(2);
  EXPECT_EQ(f.result(late).error().text(), "Unavailable CONNECTION_LOST: connection lost");
}

TEST(RpcClient, RequestIdsAreVersion4Uuids) {
  // The third group starts with the version digit 4 and the fourth with 8, 9, a or b, the variant
  // bits. 32 digits and 4 hyphens make 36 characters.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = new_request_id(), b = new_request_id();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace virtualdesktop::rpc
