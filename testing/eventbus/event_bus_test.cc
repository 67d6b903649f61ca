// The event bus stand-in through the client's own ticket call and realtime
// connection: only tickets it issued open a subscription, and a subscriber
// receives only the events its ticket covers.

#include "testing/eventbus/event_bus.h"

#include <gtest/gtest.h>

#include <variant>

#include "base/race.h"
#include "base/runtime.h"
#include "base/version.h"
#include "desktop/service/realtime/connection.h"
#include "desktop/service/realtime/websocket.h"
#include "eventbus/v1/client.h"
#include "http/connector.h"

namespace {

using namespace std::chrono_literals;
namespace realtime = desktop_service::realtime;
using Outcome = std::variant<realtime::Finished, std::string>;

// Each test runs a real client against a bus on loopback. The destructor body shuts the runtime
// down while the connector and the bus still exist; members then go in reverse order of
// declaration, so the authority and the runtime must stay declared above what uses them.
struct EventBusTest : ::testing::Test {
  base::Runtime runtime{base::Runtime::Options{.workers = 1}};
  std::shared_ptr<const norla_testing::TestAuthority> authority = std::make_shared<norla_testing::TestAuthority>();
  norla_testing::EventBus bus{{.host = "events.test", .authority = authority, .bearer_token = "scoped"}};
  http::Connector connector = *http::build_http_client(
      runtime.executor(), {base::Bytes::copy_from(authority->cert_pem())},
      {{"events.test", boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)}},
      base::kUserAgent);

  ~EventBusTest() override { runtime.shutdown(2s); }

  // Asks the bus for a ticket with the given bearer token. The error is "not run" when the runtime
  // gave no outcome, and "refused" when the call itself did not succeed.
  base::Result<eventbus::v1::RealtimeTicket, std::string> ticket(std::string token,
                                                                 std::vector<std::string> events) {
    eventbus::v1::EventBusClient client(connector.http, bus.api_url());
    client.bearer_token = std::move(token);
    auto outcome = runtime.block_on(client.create_realtime_ticket({std::move(events)}));
    if (!outcome) return base::make_unexpected(std::string("not run"));
    if (!outcome->succeeded()) return base::make_unexpected(std::string("refused"));
    return *outcome->value();
  }

  // The ticket callback hands out the same ticket at each call and never asks the bus, which lets
  // a test pass in a forged one.
  realtime::ConnectionInputs inputs(eventbus::v1::RealtimeTicket t) {
    return {bus.realtime_url(), "c0ffee00-0000-4000-8000-000000000000",
            [t]() -> base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>> { co_return t; },
            realtime::websocket_opener(connector)};
  }
};

TEST_F(EventBusTest, OnlyItsOwnTicketsSubscribe) {
  EXPECT_EQ(ticket("another", {realtime::kPrivilegeRequested}).error(), "refused");
  auto issued = ticket("scoped", {realtime::kPrivilegeRequested});
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(issued->topics, std::vector<std::string>{realtime::kPrivilegeRequested});

  // Everything but the ticket string stays as issued, so a refusal can come only from that string.
  auto forged = *issued;
  forged.ticket = "0123456789abcdef";
  // rx stays in scope through the wait: a dropped receiver ends the connection as Finished, which
  // would hide the refusal.
  auto [tx, rx] = base::unbounded<realtime::RealtimeEvent>();
  auto ended = runtime.block_on(base::timeout(
      10s, [](realtime::ConnectionInputs in, base::Sender<realtime::RealtimeEvent> events) -> base::Task<Outcome> {
        co_return co_await realtime::run_realtime_connection(in, events);
      }(inputs(forged), std::move(tx))));
  ASSERT_TRUE(ended && *ended) << "the connection went on";
  EXPECT_EQ(std::get<std::string>(**ended), "EventBus refused the ticket");
}

TEST_F(EventBusTest, ASubscriberReceivesTheEventsItsTicketCovers) {
  auto issued = ticket("scoped", {realtime::kPrivilegeRequested});
  ASSERT_TRUE(issued) << issued.error();
  auto channel = base::unbounded<realtime::RealtimeEvent>();
  auto tx = std::move(channel.first);
  auto rx = std::move(channel.second);
  // The inputs and the sender are passed as coroutine parameters, not captured: the lambda is a
  // temporary that is gone once spawn returns, while parameters live in the coroutine's frame.
  auto connection = runtime.spawn(
      [](realtime::ConnectionInputs in, base::Sender<realtime::RealtimeEvent> events) -> base::Task<Outcome> {
        co_return co_await realtime::run_realtime_connection(in, events);
      }(inputs(*issued), std::move(tx)));
  // Gives nullopt after ten seconds without an event or on a closed channel, so a missing event
  // fails the comparison instead of hanging the test.
  auto next = [&] {
    auto r = runtime.block_on(base::timeout(10s, rx.recv()));
    return r && *r ? std::optional(std::move(**r)) : std::nullopt;
  };
  EXPECT_EQ(next(), realtime::RealtimeEvent(realtime::Subscribed{}));
  // publish reaches only connections subscribed at that moment, so the bus's own count is awaited
  // first.
  ASSERT_TRUE(bus.wait_subscribed(1, 5s));
  // The uncovered event goes out first: were it delivered, it would be read below in place of the
  // privilege request.
  bus.publish(realtime::kParticipantEnded, R"({"session_id":"s","participant_id":"1"})");
  bus.publish(realtime::kPrivilegeRequested, R"({"id":"r1"})");
  EXPECT_EQ(next(), realtime::RealtimeEvent(realtime::PrivilegeRequested{"r1"}));

  { auto drop = std::move(rx); }
  // The receiver was dropped just above, which is what makes the connection finish and this join
  // return.
  auto ended = runtime.block_on(connection.join());
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(std::holds_alternative<realtime::Finished>(**ended));
}

}  // namespace
