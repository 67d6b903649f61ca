#pragma once

// A stand-in of the managed machine's agent for tests: it answers a
// participant's offer with our native peer connection in the answering role,
// greets the participant with an attestation signed by the machine key,
// checks the participant's Hello against the participant's key and the
// PeerAuthorization, runs our transport connection in the answering role
// over the lanes, serves the session channel and, when asked to, a seamless
// desktop (desktop.h). Knobs make it misbehave in the ways a participant has
// to survive.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/task.h"
#include "base/uuid.h"
#include "base/watch.h"
#include "crypto/ed25519.h"
#include "testing/agent/desktop.h"
#include "testing/agent/port_forward_agent.h"
#include "testing/agent/file_transfer_agent.h"
#include "testing/agent/peer_runner.h"
#include "testing/agent/session_server.h"
#include "testing/agent/ssh_agent_agent.h"
#include "testing/service/agent_link.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

// Ways the agent's greeting can go wrong, each met by the participant's own
// check of the agent's Hello.
enum class GreetingFault : std::uint8_t {
  none,
  never_greet,          // no Hello at all
  never_answer,         // greets, never answers the participant's challenge
  wrong_key,            // attests with a key other than the machine key: "peer key"
  wrong_attestation,    // a damaged signature: "attestation signature"
  wrong_fingerprint,    // attests a fingerprint that is not its own: "attestation signature"
  wrong_participant,    // "hello scope: participant_id"
  wrong_epoch,          // "hello scope: epoch"
  wrong_authorization,  // the digest of another PeerAuthorization: "hello scope: authorization_sha256 ..."
  short_challenge,      // 31 bytes: "challenge"
  zero_limits,          // max_message_size 0: "hello limits"
  second_greeting,      // greets twice: "second greeting"
  bad_answer,           // answers with its own challenge: "challenge answer"
};

struct AgentOptions {
  std::array<std::uint8_t, 32> machine_key_seed{};
  GreetingFault greeting_fault = GreetingFault::none;
  SessionBehaviour session;
  virtualdesktop::peer::RtcConfiguration rtc;
  // With a desktop, the session grants its channel types and withholds the
  // other seamless types (clipboard, files, tray, privilege, forwarding),
  // which the agent would refuse.
  std::optional<DesktopOptions> desktop;
  // With port forwarding, the session also grants the port-forward types
  // (port_forward_agent.h) and serves them.
  std::optional<PortForwardAgentOptions> port_forward;
  // With SSH-agent forwarding, the session also grants the two SSH-agent
  // types and serves each provider channel (ssh_agent_agent.h).
  std::optional<SshAgentMachineOptions> ssh_agent;
};

// What happened at the agent, in order, for tests to follow.
struct PeerReport {
  base::Uuid peer_connection_id;
  PeerEnd end;
};
struct GreetedReport {
  base::Uuid peer_connection_id;
};
using AgentReport = std::variant<GreetedReport, PeerReport, SessionReport>;

class Agent final : public norla_testing::AgentLink, public std::enable_shared_from_this<Agent> {
  struct PassKey {};

 public:
  using AgentError = norla_testing::AgentError;

  static std::shared_ptr<Agent> create(const base::Executor& executor,
                                       std::shared_ptr<virtualdesktop::peer::NativeStack> stack, AgentOptions options);
  Agent(PassKey, const base::Executor& executor, std::shared_ptr<virtualdesktop::peer::NativeStack> stack,
        AgentOptions options);
  ~Agent() override;

  // The machine key's public half, which the participant is told to expect.
  const crypto::Ed25519PublicKey& machine_key() const { return machine_key_->public_key(); }

  base::Task<base::Result<std::string, AgentError>> answer_offer(
      const norla_testing::AgentOffer& offer, std::shared_ptr<norla_testing::AgentCandidateSink> sink) override;
  base::Task<base::Result<base::Unit, AgentError>> authorize(
      const norla_testing::AgentAuthorization& authorization) override;
  base::Task<base::Result<base::Unit, AgentError>> add_participant_candidate(
      const base::Uuid& peer_connection_id, const norla::v1::IceCandidate& candidate) override;
  base::Task<base::Result<base::Unit, AgentError>> participant_candidates_complete(
      const base::Uuid& peer_connection_id) override;
  base::Task<base::Result<base::Bytes, AgentError>> migrate(const norla_testing::AgentMigrationStep& step) override;
  base::Task<void> close_peer_connection(const base::Uuid& peer_connection_id) override;
  base::Task<void> participant_ended(const std::string& session_id, std::int64_t participant_id) override;

  // The desktop every participant sees, when the options asked for one.
  const std::shared_ptr<Desktop>& desktop() const { return desktop_; }
  const std::shared_ptr<PortForwardAgent>& port_forward() const { return port_forward_; }
  // With a desktop: the receiver of files the participant offers on its
  // connection, once the participant has one.
  std::shared_ptr<FileTransferAgent> files(std::uint64_t participant_id);
  // The same for the latest participant (a session that joined again is a
  // new one); null before any.
  std::shared_ptr<FileTransferAgent> latest_files();
  // Greetings, ends of peer connections and what the session channels saw.
  base::Receiver<AgentReport>& reports() { return reports_rx_; }
  // Closes every peer connection and transport connection.
  void stop();
  // Stops as a stopping agent does: every session channel gets a Close
  // ("DONE: the agent is stopping"), and once the participants have ended
  // those channels (a second at most) everything closes as in stop().
  base::Task<void> shut_down();
  // Vanishes without a word, as a crashed agent does: the sockets of its
  // peer connections send nothing more (each is shut for writing), then
  // everything closes as in stop(), unheard.
  void crash();

 private:
  struct PeerEntry {
    std::uint64_t participant_id = 0;
    virtualdesktop::peer::NativePeerConnection native;
    base::Sender<PeerInput> inputs;
    DtlsFingerprint offer_fingerprint{};
    std::optional<DtlsFingerprint> answer_fingerprint;
    bool authorized = false;
    base::JoinHandle<void> task;
  };
  // The senders of a participant's session channels.
  struct SessionChannels {
    std::mutex mu;
    std::vector<virtualdesktop::transport::ChannelSender> senders;
  };
  // The local UDP ports of the agent's peer connections, as their
  // candidates name them.
  struct LocalPorts {
    std::mutex mu;
    std::set<std::uint16_t> ports;
  };
  struct ParticipantEntry {
    std::shared_ptr<virtualdesktop::transport::Connection> connection;
    std::shared_ptr<SessionChannels> sessions = std::make_shared<SessionChannels>();
    std::shared_ptr<base::Receiver<virtualdesktop::transport::ContinuityStep>> steps;
    // The epoch of the latest path installed on the connection.
    std::shared_ptr<base::WatchSender<std::uint64_t>> installed_epoch;
    std::shared_ptr<FileTransferAgent> files;
    base::JoinHandle<void> events;
  };

  std::shared_ptr<virtualdesktop::transport::Connection> connection_for(std::uint64_t participant_id);
  // The session channel's behaviour, with the types a desktop does not serve withheld.
  SessionBehaviour session_behaviour() const;
  static base::Task<void> run_peer(PeerLink link, PeerHooks hooks, base::Uuid pcid, base::Sender<AgentReport> reports);
  static base::Task<void> run_connection_events(base::Receiver<virtualdesktop::transport::ConnectionEvent> events,
                                                std::uint64_t participant_id, SessionBehaviour behaviour,
                                                std::shared_ptr<Desktop> desktop,
                                                std::shared_ptr<PortForwardAgent> port_forward,
                                                std::optional<SshAgentMachineOptions> ssh_agent,
                                                std::weak_ptr<virtualdesktop::transport::Connection> connection,
                                                std::shared_ptr<FileTransferAgent> files,
                                                std::shared_ptr<SessionChannels> sessions,
                                                base::Sender<virtualdesktop::transport::ContinuityStep> steps,
                                                base::Sender<AgentReport> reports);

  const base::Executor executor_;
  const std::shared_ptr<virtualdesktop::peer::NativeStack> stack_;
  const AgentOptions options_;
  const std::shared_ptr<const crypto::Ed25519KeyPair> machine_key_;
  const std::shared_ptr<Desktop> desktop_;
  const std::shared_ptr<PortForwardAgent> port_forward_;
  const std::shared_ptr<LocalPorts> local_ports_ = std::make_shared<LocalPorts>();
  base::Sender<AgentReport> reports_tx_;
  base::Receiver<AgentReport> reports_rx_;

  std::mutex mu_;
  std::map<base::Uuid, PeerEntry> peers_;
  std::map<std::uint64_t, ParticipantEntry> participants_;
  bool stopped_ = false;
};

}  // namespace norla::testing::agent
