#pragma once

// Test support: the participant's end of a session against the agent
// stand-in, made of our own native layer (offering role), greeting in the
// participant role and transport connection (participant role). It also
// plays the device service between the two: it hands the offer, the
// candidates and a signed PeerAuthorization to the agent through its
// AgentLink.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "base/task.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "crypto/ed25519.h"
#include "testing/agent/random_bytes.h"
#include "testing/agent/peer_runner.h"
#include "testing/service/agent_link.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/transport/connection.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace norla::testing::agent {

// Ways the driver, as participant or as service, misleads the agent.
enum class DriverFault : std::uint8_t {
  none,
  wrong_participant_key,          // the service names another key than the one the Hello is attested with
  wrong_participant_fingerprint,  // the agent's PeerAuthorization names another participant certificate
  bad_service_signature,          // the agent's PeerAuthorization is not signed by the listed key
};

struct DriverOptions {
  std::uint64_t participant_id = 7;
  crypto::Ed25519PublicKey machine_key{};  // the agent key the participant expects
  DriverFault fault = DriverFault::none;
};

// How far the peer connection got.
struct DriverOutcome {
  bool greeted = false;
  std::optional<PeerEnd> end;                  // when it ended before (or instead of) the greeting
  std::optional<std::string> agent_error;      // what the agent answered to the service's calls
};

struct SessionStart {
  virtualdesktop::transport::Channel channel;
  ::marquen::norla::session::v1::ServerHello hello;
};

class ParticipantDriver {
 public:
  ParticipantDriver(const base::Executor& executor, std::shared_ptr<virtualdesktop::peer::NativeStack> stack,
                    std::shared_ptr<norla_testing::AgentLink> agent, DriverOptions options);
  ~ParticipantDriver();

  // Makes the offer and starts the peer connection and the service's relay.
  base::Result<void, std::string> start();
  // Until the greeting completed, the peer connection ended or `limit` passed.
  base::Task<DriverOutcome> wait_greeted(std::chrono::milliseconds limit);

  // Opens the session channel, sends the hello and checks the first answer.
  // (Shared, so that a runtime's block_on can hand it out.)
  base::Task<base::Result<std::shared_ptr<SessionStart>, std::string>> start_session(std::span<const std::string_view> types);

  const std::shared_ptr<virtualdesktop::transport::Connection>& connection() const { return connection_; }
  const base::Uuid& peer_connection_id() const { return pcid_; }

 private:
  class Sink;
  base::Task<void> relay(base::Receiver<PeerConnectionEvent> signals);

  const base::Executor executor_;
  const std::shared_ptr<virtualdesktop::peer::NativeStack> stack_;
  const std::shared_ptr<norla_testing::AgentLink> agent_;
  const DriverOptions options_;
  const std::shared_ptr<const crypto::Ed25519KeyPair> participant_key_ =
      std::make_shared<const crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
  const crypto::Ed25519KeyPair service_key_ = crypto::Ed25519KeyPair::generate();
  const base::Uuid pcid_{random_array<16>()};

  std::shared_ptr<virtualdesktop::transport::Connection> connection_;
  virtualdesktop::transport::testing::RelayedEvents relayed_;
  std::optional<virtualdesktop::peer::NativePeerConnection> native_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<std::optional<std::string>> agent_error_ = std::make_shared<std::optional<std::string>>();
  base::Sender<PeerInput> inputs_;
  base::JoinHandle<PeerEnd> peer_;
  base::JoinHandle<void> relay_;
  base::ReplyReceiver<base::Unit> greeted_;
};

}  // namespace norla::testing::agent
