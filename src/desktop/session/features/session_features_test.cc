/*
 * Checks both halves of the session features against a fake ForwardingServices that counts starts
 * and records what it is asked to serve. The first test calls create() with different offers and
 * compares the resulting fields and the log. The second joins two real connections by a loopback
 * link, lets the agent side open channels, and passes what the client receives to
 * route_forwarding_channel(). Refusals are read from the packets the client sends, so the test
 * sees what actually goes over the link.
 */
#include "desktop/session/features/session_features.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {

// The header only declares this class, so the test defines it to be able to make one. It must stay
// outside the unnamed namespace below, or it would be a different type from the one
// ForwardingServices uses.
class PortForwarding {};

namespace {

using base::testing::TestRuntime;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

class FakeForwarding final : public ForwardingServices {
 public:
  base::Result<std::shared_ptr<PortForwarding>, std::string> open_portforward_channels(
      const std::shared_ptr<transport::Connection>&) override {
    ++opened;
    // This text has to match the error field of the log line expected in the first test.
    if (fail) return base::make_unexpected(std::string("unknown channel type"));
    return std::make_shared<PortForwarding>();
  }
  void serve_ssh_agent_connection(transport::IncomingChannel channel) override {
    served.push_back("agent " + channel.channel_type());
  }
  void serve_port_forward_connection(std::shared_ptr<PortForwarding> forwarding,
                                     transport::IncomingChannel channel) override {
    EXPECT_TRUE(forwarding);
    served.push_back("port " + channel.channel_type());
  }

  bool fail = false;
  int opened = 0;
  std::vector<std::string> served;
};

const std::unordered_set<std::string> kAll = {
    "marquen.norla.sshagent.v1", "marquen.norla.sshagent.v1.connection", "marquen.norla.portforward.v1",
    "marquen.norla.portforward.v1.PortForwardService", "marquen.norla.portforward.v1.tcp",
    "marquen.norla.portforward.v1.udp"};

TEST(SessionFeatures, StartWhatTheSessionOffers) {
  struct Case {
    std::string name;
    std::unordered_set<std::string> offered;
    bool fail;
    int opened;
    bool port_forwarding;
    bool ssh_agent;
    std::size_t logged;
  };
  // A missing type is not a failed start: "no tcp" expects no open call and no log line, while the
  // last case expects one of each. "the agent alone" has only one of the two SSH-agent types, so
  // the agent does not count as offered.
  const Case cases[] = {
      {"everything", kAll, false, 1, true, true, 0},
      {"no tcp",
       {"marquen.norla.portforward.v1", "marquen.norla.portforward.v1.PortForwardService",
        "marquen.norla.portforward.v1.udp"},
       false, 0, false, false, 0},
      {"the agent alone", {"marquen.norla.sshagent.v1"}, false, 0, false, false, 0},
      {"nothing", {}, false, 0, false, false, 0},
      {"forwarding that does not start", kAll, true, 1, false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs{base::log::Level::info};
    auto services = std::make_shared<FakeForwarding>();
    services->fail = c.fail;
    // A null connection is enough, since create() only passes it on and the fake ignores it.
    auto features = SessionFeatures::create(nullptr, c.offered, services);
    EXPECT_EQ(services->opened, c.opened);
    EXPECT_EQ(features.port_forwarding != nullptr, c.port_forwarding);
    EXPECT_EQ(features.ssh_agent_offered, c.ssh_agent);
    const auto logged = logs.with_message("port forwarding did not start");
    EXPECT_EQ(logged.size(), c.logged);
    if (!logged.empty()) {
      EXPECT_EQ(logged[0], "INFO desktop_session::features port forwarding did not start error=unknown channel type");
    }
  }
}

TEST(RouteForwardingChannel, ChannelsReachRunningFeaturesOnly) {
  TestRuntime rt;
  auto ex = rt.executor();
  auto [client, ce] = tt::make_connection(ex, transport::kParticipantRole);
  auto [agent, ae] = tt::make_connection(ex, transport::kAnsweringRole);
  auto client_relay = tt::relay_events(ex, std::move(ce), agent);
  auto agent_relay = tt::relay_events(ex, std::move(ae), client);
  auto link = *tt::LoopbackLink::connect(ex, client, agent, 1);
  // The refusals the client sends, by reason.
  std::vector<transport::OpenFailureReason> refusals;
  // The client is the link's first end, so a_to_b carries what it sends; packets without an
  // envelope are skipped.
  link.a_to_b().set_observer([&](std::size_t, const base::Bytes& bytes) {
    auto packet = transport::tv1::Packet::decode(bytes);
    if (!packet || !packet->envelope()) return;
    if (const auto* refusal = std::get_if<transport::tv1::ChannelOpenFailure>(&packet->envelope()->body)) {
      refusals.push_back(refusal->reason);
    }
  });

  auto services = std::make_shared<FakeForwarding>();
  auto features = SessionFeatures::create(client, kAll, services);
  // The agent's SSH-agent connections wait for the user to forward the agent.
  struct Offer {
    std::string type;
    bool agent_running;
    std::optional<std::string> served;  // nothing: refused
  };
  // The first two rows differ only in the stored handle, which turns a refusal into a served
  // channel. The plain portforward type is refused although forwarding runs, because only its tcp
  // and udp types are routed, and a running agent does not let the terminal type through.
  const Offer offers[] = {
      {"marquen.norla.sshagent.v1.connection", false, std::nullopt},
      {"marquen.norla.sshagent.v1.connection", true, "agent marquen.norla.sshagent.v1.connection"},
      {"marquen.norla.portforward.v1.tcp", false, "port marquen.norla.portforward.v1.tcp"},
      {"marquen.norla.portforward.v1.udp", false, "port marquen.norla.portforward.v1.udp"},
      {"marquen.norla.portforward.v1", false, std::nullopt},
      {"marquen.norla.terminal.v1", true, std::nullopt},
  };
  for (const auto& o : offers) {
    SCOPED_TRACE(o.type + (o.agent_running ? " (agent running)" : ""));
    services->served.clear();
    refusals.clear();
    if (o.agent_running) {
      // An empty handle will do, as the routing looks only at whether the optional holds one.
      features.ssh_agent_channel.emplace();
    } else {
      features.ssh_agent_channel.reset();
    }
    auto opened = agent->open_channel(o.type);
    ASSERT_TRUE(opened);
    // The open request must cross the link first, because try_recv() below does not wait.
    rt.run_until_idle();
    auto incoming = client_relay.incoming.try_recv();
    ASSERT_TRUE(incoming);
    route_forwarding_channel(features, std::move(*incoming));
    // Lets a refusal reach the observer before the checks.
    rt.run_until_idle();
    if (o.served) {
      EXPECT_EQ(services->served, std::vector<std::string>{*o.served});
      continue;
    }
    EXPECT_TRUE(services->served.empty());
    // Comparing the whole list also proves that the channel was refused exactly once.
    EXPECT_EQ(refusals, std::vector<transport::OpenFailureReason>{transport::OpenFailureReason::AdministrativelyProhibited});
  }
}

}  // namespace
}  // namespace desktop::session
