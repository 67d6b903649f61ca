#include "desktop/service/realtime/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/test_runtime.h"
#include "base/version.h"
#include "desktop/service/realtime/connection.h"
#include "testing/tls/test_certificates.h"
#include "testing/websocket/node_ws_server.h"

namespace desktop_service::realtime {
namespace {

using namespace std::chrono_literals;
using base::testing::TestRuntime;
using Outcome = std::variant<Finished, std::string>;

constexpr const char* kClientId = "0b4b7a1e-6c39-4c2e-9a51-1f0d1f7a3c55";

class RealtimeWebSocketTest : public ::testing::Test {
 protected:
  // The certificate names bus.test only, so other.test reaches the same server but cannot pass the
  // name check.
  RealtimeWebSocketTest() : server(authority.issue_server({"bus.test"}, {"127.0.0.1"})) {
    auto [tx, rx] = base::unbounded<RealtimeEvent>();
    events_tx = std::move(tx);
    events_rx = std::move(rx);
  }

  http::Connector connector(bool trust_authority = true) {
    std::vector<base::Bytes> ca;
    // Without this entry the CA list stays empty and the server's certificate has no known issuer.
    if (trust_authority) ca.push_back(base::Bytes::copy_from(authority.cert_pem()));
    http::AddressTable addresses{
        {"bus.test", {boost::asio::ip::make_address("127.0.0.1"), 0}},
        {"other.test", {boost::asio::ip::make_address("127.0.0.1"), 0}}};
    auto built = http::build_http_client(rt.executor(), ca, addresses, base::kUserAgent);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }

  ConnectionInputs inputs(std::string endpoint, const http::Connector& c) {
    return ConnectionInputs{
        std::move(endpoint), kClientId,
        []() -> base::Task<base::Result<eventbus::v1::RealtimeTicket, std::string>> {
          // The ticket text and the topic come back in the authenticate and subscribe lines that
          // the server is expected to receive.
          co_return eventbus::v1::RealtimeTicket{base::Timestamp{4102444800, 0}, "T",
                                                 {"project.p1"}};
        },
        websocket_opener(c)};
  }

  std::string url(const std::string& host, const std::string& path) {
    return "wss://" + host + ":" + std::to_string(server.port()) + path;
  }

  Outcome connect(const ConnectionInputs& in, TestRuntime::Time time = TestRuntime::Time::frozen) {
    // A run without a result fails here and yields Finished, which never equals a text() outcome,
    // instead of dereferencing an empty result.
    auto r = rt.run(run_realtime_connection(in, events_tx), time);
    EXPECT_TRUE(r.has_value());
    return r ? std::move(*r) : Outcome(Finished{});
  }

  std::vector<RealtimeEvent> drain_events() {
    // Takes only what is already queued, so call it after connect() has returned.
    std::vector<RealtimeEvent> out;
    while (auto e = events_rx.try_recv()) out.push_back(std::move(*e));
    return out;
  }

  TestRuntime rt;
  // Must stay declared before the server, whose initializer uses it to issue the certificate.
  norla_testing::TestAuthority authority;
  norla_testing::NodeWebSocketServer server;
  base::Sender<RealtimeEvent> events_tx;
  base::Receiver<RealtimeEvent> events_rx;
};

Outcome text(std::string t) { return Outcome(std::in_place_index<1>, std::move(t)); }

TEST_F(RealtimeWebSocketTest, AuthenticatesSubscribesAndReadsEventsFromTheBus) {
  auto c = connector();
  EXPECT_EQ(connect(inputs(url("bus.test", "/realtime"), c)),
            text("the ticket expired or belongs to another user"));
  EXPECT_EQ(server.next_line(),
            std::string("/realtime {\"client_id\":\"") + kClientId +
                R"(","id":"1","ticket":"T","type":"authenticate"})");
  // The subscribe request must follow authentication, with the next id and the ticket's own
  // topics.
  EXPECT_EQ(server.next_line(), R"(/realtime {"id":"2","topics":["project.p1"],"type":"subscribe"})");
  EXPECT_EQ(drain_events(), (std::vector<RealtimeEvent>{Subscribed{}, PrivilegeRequested{"r1"},
                                                        ParticipantEnded{"s", 42, ""}}));
}

TEST_F(RealtimeWebSocketTest, EndingsScriptedByTheBus) {
  auto c = connector();
  const std::pair<const char*, const char*> cases[] = {
      {"/close", "EventBus closed the connection: 1000"},
      {"/refuse", "EventBus refused the ticket"},
      {"/garbage", "EventBus sent a malformed frame"},
  };
  for (const auto& [path, outcome] : cases) {
    EXPECT_EQ(connect(inputs(url("bus.test", path), c)), text(outcome)) << path;
  }
}

TEST_F(RealtimeWebSocketTest, RefusesServersItCannotVerify) {
  // One case has a trusted issuer but the wrong name, the other the right name but an unknown
  // issuer.
  auto trusted = connector();
  auto untrusted = connector(false);
  for (const auto& [endpoint, c] :
       {std::pair{url("other.test", "/realtime"), &trusted},
        std::pair{url("bus.test", "/realtime"), &untrusted}}) {
    auto outcome = connect(inputs(endpoint, *c));
    // Stops the test on Finished, since std::get<1> would throw.
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_TRUE(std::get<1>(outcome).starts_with("cannot connect: ")) << std::get<1>(outcome);
  }
}

TEST_F(RealtimeWebSocketTest, StalledTlsHandshakeGivesUpAfterFifteenSeconds) {
  boost::asio::ip::tcp::acceptor silent(rt.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket held(rt.context());
  // Accepts the connection but never answers the TLS hello; `held` keeps the socket open, so only
  // the time limit can end the attempt.
  silent.async_accept(held, [](boost::system::error_code) {});
  auto c = connector();
  const auto start = rt.clock().now();
  auto in = inputs("wss://bus.test:" + std::to_string(silent.local_endpoint().port()) + "/", c);
  EXPECT_EQ(connect(in, TestRuntime::Time::advancing),
            text("cannot connect: the TLS handshake timed out"));
  // Compared exactly on the runtime's clock, so the TCP connect may add nothing to the 15 seconds.
  EXPECT_EQ(rt.clock().now() - start, kHandshakeLimit);
}

}  // namespace
}  // namespace desktop_service::realtime
