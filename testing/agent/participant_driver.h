#pragma once

// Test support: the participant's end of a session against the agent
// stand-in, made of our own native layer (offering role), greeting in the
// participant role and transport connection (participant role). It also
// plays the device service between the two: it hands the offer, the
// candidates and a signed PeerAuthorization to the agent through its
// AgentLink.

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "base/task.h"
#include "crypto/ed25519.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "testing/agent/peer_runner.h"
#include "testing/agent/random_bytes.h"
#include "testing/service/agent_link.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

// Ways the driver, as participant or as service, misleads the agent.
enum class DriverFault : std::uint8_t {
  none,
  wrong_participant_key,          // the participant's authorization names another key than the Hello's
  wrong_participant_fingerprint,  // the agent's PeerAuthorization names another participant certificate
  bad_service_signature,          // the agent's PeerAuthorization is not signed by the listed key
  bad_participant_authorization,  // the participant's authorization is not signed by the listed key
};

struct DriverOptions {
  std::uint64_t participant_id = 7;
  crypto::Ed25519PublicKey machine_key{};  // the agent key the participant expects
  DriverFault fault = DriverFault::none;
};

// How far the peer connection got.
struct DriverOutcome {
  bool greeted = false;
  std::optional<PeerEnd> end;              // when it ended before (or instead of) the greeting
  std::optional<std::string> agent_error;  // what the agent answered to the service's calls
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

  // Makes the transport connection and the first peer connection's offer,
  // and starts the service's relay.
  base::Result<void, std::string> start();
  // Another peer connection for the same transport connection, which moves
  // over to it (a migration through the service) once it is greeted.
  base::Result<void, std::string> add_peer_connection();
  // Until the latest peer connection's greeting completed, it ended or
  // `limit` passed.
  base::Task<DriverOutcome> wait_greeted(std::chrono::milliseconds limit);

  // Opens the session channel, sends the hello and checks the first answer.
  // (Shared, so that a runtime's block_on can hand it out.)
  base::Task<base::Result<std::shared_ptr<SessionStart>, std::string>> start_session(
      std::span<const std::string_view> types);

  const std::shared_ptr<virtualdesktop::transport::Connection>& connection() const { return connection_; }
  const base::Uuid& peer_connection_id() const { return peers_.back()->pcid; }
  // Migration steps the service carried both ways and the agent answered.
  std::size_t migration_steps() const { return steps_->load(); }

 private:
  class Sink;
  struct Peer {
    Peer(base::Uuid id, virtualdesktop::peer::NativePeerConnection n) : pcid(id), native(std::move(n)) {}
    base::Uuid pcid;
    virtualdesktop::peer::NativePeerConnection native;
    std::shared_ptr<Sink> sink;
    base::Sender<PeerInput> inputs;
    std::shared_ptr<std::optional<std::string>> agent_error = std::make_shared<std::optional<std::string>>();
    base::JoinHandle<PeerEnd> task;
    base::JoinHandle<void> relay;
    base::ReplyReceiver<base::Unit> greeted;
  };
  base::Task<void> relay(Peer& peer, base::Receiver<PeerConnectionEvent> signals);
  static base::Task<void> run_events(std::weak_ptr<virtualdesktop::transport::Connection> connection,
                                     base::Receiver<virtualdesktop::transport::ConnectionEvent> events,
                                     std::shared_ptr<norla_testing::AgentLink> agent, std::int64_t participant_id,
                                     std::shared_ptr<std::atomic<std::size_t>> steps);
  norla_testing::AgentParticipant participant() const;
  norla_testing::ServiceKeySet service_keys() const;

  const base::Executor executor_;
  const std::shared_ptr<virtualdesktop::peer::NativeStack> stack_;
  const std::shared_ptr<norla_testing::AgentLink> agent_;
  const DriverOptions options_;
  const std::shared_ptr<const crypto::Ed25519KeyPair> participant_key_ =
      std::make_shared<const crypto::Ed25519KeyPair>(crypto::Ed25519KeyPair::generate());
  const crypto::Ed25519KeyPair service_key_ = crypto::Ed25519KeyPair::generate();
  // The service's encoded control.v1 Authorization of the participant.
  base::Bytes participant_authorization_;
  const std::array<std::uint8_t, 16> instance_ = random_array<16>();

  std::shared_ptr<virtualdesktop::transport::Connection> connection_;
  std::shared_ptr<std::atomic<std::size_t>> steps_ = std::make_shared<std::atomic<std::size_t>>(0);
  base::JoinHandle<void> events_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

}  // namespace norla::testing::agent
