#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/uuid.h"
#include "testing/service/agent_link.h"

// The stand-in device service's agent link in front of several machines'
// agents: each call goes to the agent of the machine it concerns, found by
// the participant's machine for offers and authorizations, and by the peer
// connection or participant that agent answered for the rest.
namespace norla_testing {

class MachineAgents final : public AgentLink {
 public:
  // The agent of machine `machine_id` (a UUID).
  void add(const base::Uuid& machine_id, std::shared_ptr<AgentLink> agent);

  base::Task<base::Result<std::string, AgentError>> answer_offer(const AgentOffer& offer,
                                                                 std::shared_ptr<AgentCandidateSink> sink) override;
  base::Task<base::Result<base::Unit, AgentError>> authorize(const AgentAuthorization& authorization) override;
  base::Task<base::Result<base::Unit, AgentError>> add_participant_candidate(
      const base::Uuid& peer_connection_id, const norla::v1::IceCandidate& candidate) override;
  base::Task<base::Result<base::Unit, AgentError>> participant_candidates_complete(
      const base::Uuid& peer_connection_id) override;
  base::Task<base::Result<base::Bytes, AgentError>> migrate(const AgentMigrationStep& step) override;
  base::Task<void> close_peer_connection(const base::Uuid& peer_connection_id) override;
  base::Task<void> participant_ended(const std::string& session_id, std::int64_t participant_id) override;

 private:
  std::shared_ptr<AgentLink> of_machine(const std::string& machine_id) const;
  std::shared_ptr<AgentLink> of_peer_connection(const base::Uuid& id) const;
  std::shared_ptr<AgentLink> of_participant(std::int64_t id) const;

  mutable std::mutex mu_;
  std::map<base::Uuid, std::shared_ptr<AgentLink>> machines_;
  std::map<std::int64_t, std::shared_ptr<AgentLink>> participants_;
  // Each peer connection's agent and participant.
  std::map<base::Uuid, std::pair<std::shared_ptr<AgentLink>, std::int64_t>> peer_connections_;
};

}  // namespace norla_testing
