#include "desktop/service/realtime/ticket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/version.h"
#include "desktop/service/api/testing/api_fixture.h"
#include "rest/client.h"
#include "testing/websocket/node_ws_server.h"

namespace desktop_service::realtime {
namespace {

using base::testing::TestRuntime;
using base::testing::LogCapture;
using ::testing::StartsWith;

constexpr const char* kTicket =
    R"({"expires_at":"2024-05-01T08:00:00Z","ticket":"tk-1","topics":["projects/p/privilege"],"extra":{"a":[1]}})";

// `rt` comes first because `service` is built from it, and `login` and `client` are in turn built
// from `service`; members are initialized in this order.
struct TicketTest : ::testing::Test {
  TestRuntime rt;
  LogCapture log;
  desktop_service::testing::ServiceStandIn service{rt};
  std::shared_ptr<desktop_signin::Login> login = service.login();
  eventbus::v1::EventBusClient client{service.http_client(), service.base_url()};

  // value() unwraps only the outcome of the run; the inner Result, with the ticket or the error
  // text, is left for the test to examine.
  base::Result<eventbus::v1::RealtimeTicket, std::string> ticket(TicketSource& source) {
    return std::move(rt.run(source(), TestRuntime::Time::frozen).value());
  }
  // Counts contract warnings since the fixture was built. The total is cumulative, so a test with
  // several steps has to compare it before and after each one.
  std::size_t warnings() const {
    std::size_t n = 0;
    for (const auto& e : log.events()) {
      n += e.level == base::log::Level::warn && e.target == "desktop_norla::realtime" &&
           e.message == "a response did not match this client's contract";
    }
    return n;
  }
};

TEST_F(TicketTest, AsksTheEventBusWithTheScopedToken) {
  // Has to be set before the source is made, because the source keeps its own copy of the client.
  // The single "Bearer scoped-1" header below proves that this value was replaced, not sent
  // alongside.
  client.bearer_token = "stale";
  auto source = realtime_ticket_source(login, "p 1", client);
  service.script(201, kTicket);
  service.script(201, kTicket);
  auto first = ticket(source);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->ticket, "tk-1");
  EXPECT_EQ(first->topics, std::vector<std::string>{"projects/p/privilege"});
  ASSERT_TRUE(ticket(source).has_value());

  auto seen = service.service_requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/realtime/tickets");
  EXPECT_EQ(seen[0].body, R"({"events":["marquen.norla.privilege.requested","marquen.norla.privilege.decided",)"
                          R"("marquen.norla.participant.ended"]})");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
  EXPECT_EQ(*seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].count("authorization"), 1u);
  EXPECT_EQ(*seen[0].header("authorization"), "Bearer scoped-1");
  // Two tickets, one scoped token from the cache.
  auto exchanges = service.token_requests();
  ASSERT_EQ(exchanges.size(), 1u);
  // The space in the project id "p 1" must arrive percent-encoded in the path.
  EXPECT_EQ(exchanges[0].target, "/account/v1/projects/p%201/scoped-tokens");
}

TEST_F(TicketTest, SignedOutAsksNobody) {
  // The login is signed out, so the token step fails first; both request lists must stay empty.
  auto source = realtime_ticket_source(service.login(/*signed_in=*/false), "p", client);
  auto r = ticket(source);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "not signed in");
  EXPECT_TRUE(service.service_requests().empty());
  EXPECT_TRUE(service.token_requests().empty());
}

TEST_F(TicketTest, WhyThereIsNoTicket) {
  struct Case {
    const char* name;
    unsigned status;
    std::string body;
    std::string text;  // the start of the error text
    std::size_t warned;
  };
  // Longer than the 200 characters that an error text quotes from a body that is not JSON.
  const std::string html(300, 'x');
  // A warning is expected only where a success status comes with an unusable answer: the wrong 2xx
  // code, or a body lacking a required field. Refusals and the body one byte over the limit are
  // reported as errors without one.
  const std::vector<Case> cases = {
      {"a ticket with 200", 200, kTicket,
       "200 unreadable: unexpected successful status 200; generated return type selects `201`", 1},
      {"a ticket without topics", 201, R"({"expires_at":"2024-05-01T08:00:00Z","ticket":"tk"})",
       "201 unreadable: failed to deserialize 2xx response body: ", 1},
      {"a refusal that is not JSON", 403, html, "403 -: " + html.substr(0, 200), 0},
      {"an error body without a reason", 404, R"({"error":{"code":5,"message":"no project","status":"NOT_FOUND"}})",
       "404 -: no project", 0},
      {"an answer over the limit", 201, std::string(rest::kBodyLimit + 1, ' '),
       "no answer: Response body exceeded configured limit of 8388608 bytes", 0},
  };
  auto source = realtime_ticket_source(login, "p", client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases of this test, so only the difference belongs to this one.
    const std::size_t before = warnings();
    service.script(c.status, c.body);
    auto r = ticket(source);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error(), StartsWith(c.text));
    // A prefix match would also accept the full 300 characters; only equality shows the cut at
    // 200.
    if (c.status == 403) EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(warnings() - before, c.warned);
  }
}

TEST_F(TicketTest, TheProjectsRealtimeTaskAuthenticatesWithTheTicket) {
  norla_testing::NodeWebSocketServer bus(service.authority().issue_server({"bus.test"}));
  http::AddressTable addresses;
  for (auto host : {std::string(desktop_service::testing::ServiceStandIn::kHost), std::string("bus.test")}) {
    addresses.emplace(host, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  }
  auto connector = http::build_http_client(rt.executor(), {base::Bytes::copy_from(service.authority().cert_pem())},
                                           std::move(addresses), base::kUserAgent);
  ASSERT_TRUE(connector.has_value());
  service.script(201, kTicket);

  auto events = spawn_project_realtime(rt.executor(), "wss://bus.test:" + std::to_string(bus.port()) + "/realtime",
                                       service.base_url(), "p", login, *connector);
  std::vector<RealtimeEvent> received;
  // Exactly two events are awaited, as the task keeps running and a third receive could wait
  // without end.
  for (int i = 0; i < 2; ++i) {
    auto e = rt.run(events.recv(), TestRuntime::Time::frozen).value();
    ASSERT_TRUE(e.has_value());
    received.push_back(std::move(*e));
  }
  EXPECT_EQ(received, (std::vector<RealtimeEvent>{Subscribed{}, PrivilegeRequested{"r1"}}));
  // Keys are sorted, so ticket and type close the frame; the client_id at its start is left
  // unchecked.
  EXPECT_THAT(bus.next_line(), ::testing::HasSubstr(R"("ticket":"tk-1","type":"authenticate")"));
  // The topics come from the ticket's answer, not from the list of requested events.
  EXPECT_EQ(bus.next_line(), R"(/realtime {"id":"2","topics":["projects/p/privilege"],"type":"subscribe"})");
  ASSERT_EQ(service.service_requests().size(), 1u);
  EXPECT_EQ(service.service_requests()[0].target, "/api/v1/realtime/tickets");
}

}  // namespace
}  // namespace desktop_service::realtime
