/*
 * Runs the decision sender over a loopback link between a client and an agent connection and reads
 * what reaches the agent's end. The fixture opens the privilege channel, holds a table with one
 * prompt, and has helpers to decide and to look at the result. The tests cover the signature and
 * the time stamp, the cut of the reason, ids that are not in the table, and a closed connection.
 */
#include "desktop/session/privilege/privilege_decisions.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sodium.h>

#include "base/task.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"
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
  // Declared first, so it is destroyed last, after the connections and channels that were made on
  // its executor.
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents client_relay, agent_relay;
  std::optional<tt::LoopbackLink> link;
  transport::Channel channel, agent_end;
  std::shared_ptr<virtualdesktop::peer::ParticipantSigner> signer = virtualdesktop::peer::ParticipantSigner::generate();
  std::shared_ptr<virtualdesktop::peer::ServiceClock> service_clock;
  PromptTable prompts{{"req-1", base::Bytes::copy_from(std::string_view("the request as it came"))}};

  PrivilegeFixture() {
    EXPECT_GE(sodium_init(), 0);
    auto ex = rt.executor();
    service_clock = std::make_shared<virtualdesktop::peer::ServiceClock>(base::shared_clock_of(ex));
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    // The events of each connection are relayed to the other, and both relays stand before the
    // link is made.
    client_relay = tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    link = *tt::LoopbackLink::connect(ex, client, agent, 1);
    channel = std::move(*client->open_channel("marquen.norla.privilege.v1"));
    // The opening has to reach the agent before the next line, which takes the incoming channel
    // without waiting for it.
    rt.run_until_idle();
    agent_end = std::move(*agent_relay.incoming.try_recv()->accept());
  }

  void decide(std::string reason, std::string_view id, bool approve) {
    rt.run(send_privilege_decision(std::move(reason), channel.sender(), prompts, *signer, *service_clock, id, approve));
  }

  pb::SignedPrivilegeDecision received() {
    auto m = rt.run(transport::receive_decoded<pb::ClientMessage>(agent_end.receiver()));
    EXPECT_TRUE(m && *m && **m && (**m)->decision());
    return *(**m)->decision();
  }
  // Does not wait, so the runtime has to run until idle first; otherwise a message still on its
  // way would be missed.
  bool nothing_received() { return !agent_end.receiver().try_receive_message(); }
};

TEST(SendPrivilegeDecision, ADenialIsSignedOverTheScopeAndTheExactDecisionBytes) {
  PrivilegeFixture f;
  // The service runs 2 s ahead of this computer.
  const auto local = f.rt.clock().system_now();
  virtualdesktop::peer::check_service_clock(*f.service_clock, local + std::chrono::seconds(2));
  f.decide(std::string(300, 'r'), "req-1", false);
  auto signed_decision = f.received();

  std::string message = "marquen.norla.privilege.v1.PrivilegeDecision";
  // The zero byte that separates the name from the decision is pushed on its own, because a string
  // built from a literal stops at the first zero.
  message.push_back('\0');
  message.append(reinterpret_cast<const char*>(signed_decision.decision.data()), signed_decision.decision.size());
  // The verification below reads 64 bytes of signature, so a shorter one has to stop the test
  // here.
  ASSERT_EQ(signed_decision.signature.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(signed_decision.signature.data(),
                                        reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                        f.signer->public_key().data()),
            0);

  auto decision = *pb::PrivilegeDecision::decode(signed_decision.decision);
  std::uint8_t digest[32];
  SHA256(f.prompts["req-1"].data(), f.prompts["req-1"].size(), digest);
  EXPECT_EQ(std::vector<std::uint8_t>(decision.request_sha256.begin(), decision.request_sha256.end()),
            std::vector<std::uint8_t>(std::begin(digest), std::end(digest)));
  EXPECT_FALSE(decision.approved);
  EXPECT_EQ(decision.reason, std::string(200, 'r'));
  ASSERT_TRUE(decision.decided_at);
  // Seconds and nanoseconds are joined so that the comparison is exact. It relies on the test
  // clock standing still between the reading of `local` and the decision.
  const auto stamped = system_clock::time_point(std::chrono::seconds(decision.decided_at->seconds) +
                                                std::chrono::nanoseconds(decision.decided_at->nanos));
  EXPECT_EQ(stamped, local + std::chrono::seconds(2));
}

TEST(SendPrivilegeDecision, ReasonsAreCutByCharactersAndNeverSentWithAnApproval) {
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "拒";  // 600 bytes, 200 characters
  struct Case {
    std::string reason;
    bool approve;
    std::string sent;
  };
  // Exactly 200 characters pass whole; with the x there are 201, and the x is cut. A cut at 200
  // bytes would keep only 66 whole characters of 3 bytes and part of another. The approval drops
  // its reason.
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
  base::testing::LogCapture logs{base::log::Level::info};
  f.decide("", "req-2", true);
  // With the table empty, the id that the fixture had stored is unknown too.
  f.prompts.clear();
  f.decide("", "req-1", true);
  f.rt.run_until_idle();
  EXPECT_TRUE(f.nothing_received());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SendPrivilegeDecision, AFailedSendIsLogged) {
  PrivilegeFixture f;
  base::testing::LogCapture logs{base::log::Level::info};
  // Closed before the decision is made, so the write inside the returned task fails; `decide`
  // still returns normally and the log line shows the failure.
  f.client->close(transport::TransportError::connection_closed());
  f.decide("", "req-1", true);
  EXPECT_EQ(logs.with_message("the decision was not sent"),
            std::vector<std::string>{"INFO desktop_session::privilege the decision was not sent error=connection lost"});
}

}  // namespace
}  // namespace desktop::session
