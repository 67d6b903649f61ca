#include "desktop/session/privilege/privilege_decisions.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/testing/log_capture.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

using base::testing::TestRuntime;
using std::chrono::system_clock;
namespace pb = ::marquen::norla::privilege::v1;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;

// The privilege channel of a participant, with the agent's end read by the test.
struct PrivilegeFixture {
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents client_relay, agent_relay;
  std::optional<tt::LoopbackLink> link;
  transport::Channel channel, agent_end;
  norla::proto::privilege::Ed25519PublicKey public_key{};
  norla::proto::privilege::Ed25519SecretKey secret_key{};
  PromptTable prompts{{"req-1", base::Bytes::copy_from(std::string_view("the request as it came"))}};
  system_clock::time_point at = system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));

  PrivilegeFixture() {
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key.data(), secret_key.data());
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    client_relay = tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);
    channel = std::move(*client->open_channel("marquen.norla.privilege.v1"));
    rt.run_until_idle();
    agent_end = std::move(*agent_relay.incoming.try_recv()->accept());
  }

  void decide(std::string reason, std::string_view id, bool approve) {
    rt.run(send_privilege_decision(std::move(reason), channel.sender(), prompts, secret_key, at, id, approve));
  }

  pb::SignedPrivilegeDecision received() {
    auto m = rt.run(transport::receive_decoded<pb::ClientMessage>(agent_end.receiver()));
    EXPECT_TRUE(m && *m && **m && (**m)->decision());
    return *(**m)->decision();
  }
  bool nothing_received() { return !agent_end.receiver().try_receive_message(); }
};

TEST(SendPrivilegeDecision, ADenialIsSignedOverTheScopeAndTheExactDecisionBytes) {
  PrivilegeFixture f;
  f.decide(std::string(300, 'r'), "req-1", false);
  auto signed_decision = f.received();

  std::string message = "marquen.norla.privilege.v1.PrivilegeDecision";
  message.push_back('\0');
  message.append(reinterpret_cast<const char*>(signed_decision.decision.data()), signed_decision.decision.size());
  ASSERT_EQ(signed_decision.signature.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(signed_decision.signature.data(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                        f.public_key.data()),
            0);

  auto decision = *pb::PrivilegeDecision::decode(signed_decision.decision);
  std::uint8_t digest[32];
  SHA256(f.prompts["req-1"].data(), f.prompts["req-1"].size(), digest);
  EXPECT_EQ(std::vector<std::uint8_t>(decision.request_sha256.begin(), decision.request_sha256.end()),
            std::vector<std::uint8_t>(std::begin(digest), std::end(digest)));
  EXPECT_FALSE(decision.approved);
  EXPECT_EQ(decision.reason, std::string(200, 'r'));
  ASSERT_TRUE(decision.decided_at);
  EXPECT_EQ(decision.decided_at->seconds, 1700000000);
  EXPECT_EQ(decision.decided_at->nanos, 250000000);
}

TEST(SendPrivilegeDecision, ReasonsAreCutByCharactersAndNeverSentWithAnApproval) {
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "拒";  // 600 bytes, 200 characters
  struct Case {
    std::string reason;
    bool approve;
    std::string sent;
  };
  const Case cases[] = {{wide, false, wide}, {wide + "x", false, wide}, {"not needed", true, ""}};
  PrivilegeFixture f;
  for (const auto& c : cases) {
    f.decide(c.reason, "req-1", c.approve);
    auto decision = *pb::PrivilegeDecision::decode(f.received().decision);
    EXPECT_EQ(decision.approved, c.approve);
    EXPECT_EQ(decision.reason, c.sent);
  }
}

TEST(SendPrivilegeDecision, AnUnknownRequestSendsNothing) {
  PrivilegeFixture f;
  testing::LogCapture logs;
  f.decide("", "req-2", true);
  f.prompts.clear();
  f.decide("", "req-1", true);
  f.rt.run_until_idle();
  EXPECT_TRUE(f.nothing_received());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SendPrivilegeDecision, AFailedSendIsLogged) {
  PrivilegeFixture f;
  testing::LogCapture logs;
  f.client->close(transport::TransportError::connection_closed());
  f.decide("", "req-1", true);
  EXPECT_EQ(logs.with_message("the decision was not sent"),
            std::vector<std::string>{"INFO desktop_session::privilege the decision was not sent error=connection lost"});
}

}  // namespace
}  // namespace desktop::session
