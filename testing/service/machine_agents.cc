/*
 * Routes each agent call to one of several agents and hands back its result. Offers and
 * authorizations look the agent up by the participant's machine id. An offer also records routes
 * by participant id and by peer connection id, and the candidate, migration and closing calls
 * depend on those, so they reach no agent until an offer has come through. One mutex guards the
 * three maps and is released before an agent is awaited.
 */
#include "testing/service/machine_agents.h"

namespace norla_testing {

namespace {

AgentError no_agent() { return AgentError{"no agent serves the machine"}; }

}  // namespace

// Adding a machine id again replaces its agent for later offers and authorizations; routes already
// recorded keep the agent that took the offer.
void MachineAgents::add(const base::Uuid& machine_id, std::shared_ptr<AgentLink> agent) {
  std::lock_guard lock(mu_);
  machines_.insert_or_assign(machine_id, std::move(agent));
}

// An id that does not parse as a UUID yields null, just as an unregistered machine does. The
// returned shared pointer keeps the agent alive after the lock is gone.
std::shared_ptr<AgentLink> MachineAgents::of_machine(const std::string& machine_id) const {
  auto id = base::Uuid::parse(machine_id);
  std::lock_guard lock(mu_);
  auto it = id ? machines_.find(*id) : machines_.end();
  return it == machines_.end() ? nullptr : it->second;
}

std::shared_ptr<AgentLink> MachineAgents::of_peer_connection(const base::Uuid& id) const {
  std::lock_guard lock(mu_);
  auto it = peer_connections_.find(id);
  return it == peer_connections_.end() ? nullptr : it->second.first;
}

std::shared_ptr<AgentLink> MachineAgents::of_participant(std::int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = participants_.find(id);
  return it == participants_.end() ? nullptr : it->second;
}

base::Task<base::Result<std::string, AgentError>> MachineAgents::answer_offer(const AgentOffer& offer,
                                                                              std::shared_ptr<AgentCandidateSink> sink) {
  auto agent = of_machine(offer.participant.machine_id);
  if (!agent) co_return base::make_unexpected(no_agent());
  {
    // The routes are stored before the agent is awaited, so a candidate or a close that arrives
    // while it still works on the offer finds it. They stay if the agent then fails the offer.
    std::lock_guard lock(mu_);
    participants_.insert_or_assign(offer.participant.participant_id, agent);
    peer_connections_.insert_or_assign(offer.peer_connection_id,
                                       std::pair(agent, offer.participant.participant_id));
  }
  co_return co_await agent->answer_offer(offer, std::move(sink));
}

base::Task<base::Result<base::Unit, AgentError>> MachineAgents::authorize(const AgentAuthorization& authorization) {
  auto agent = of_machine(authorization.participant.machine_id);
  if (!agent) co_return base::make_unexpected(no_agent());
  co_return co_await agent->authorize(authorization);
}

base::Task<base::Result<base::Unit, AgentError>> MachineAgents::add_participant_candidate(
    const base::Uuid& peer_connection_id, const norla::v1::IceCandidate& candidate) {
  auto agent = of_peer_connection(peer_connection_id);
  if (!agent) co_return base::make_unexpected(AgentError{"unknown peer connection"});
  co_return co_await agent->add_participant_candidate(peer_connection_id, candidate);
}

base::Task<base::Result<base::Unit, AgentError>> MachineAgents::participant_candidates_complete(
    const base::Uuid& peer_connection_id) {
  auto agent = of_peer_connection(peer_connection_id);
  if (!agent) co_return base::make_unexpected(AgentError{"unknown peer connection"});
  co_return co_await agent->participant_candidates_complete(peer_connection_id);
}

base::Task<base::Result<base::Bytes, AgentError>> MachineAgents::migrate(const AgentMigrationStep& step) {
  auto agent = of_participant(step.participant_id);
  if (!agent) co_return base::make_unexpected(AgentError{"unknown participant"});
  co_return co_await agent->migrate(step);
}

base::Task<void> MachineAgents::close_peer_connection(const base::Uuid& peer_connection_id) {
  // The agent is looked up before the erase, which drops the only route to it by this id. The
  // participant's own route stays, so migrate still works after a close.
  auto agent = of_peer_connection(peer_connection_id);
  {
    std::lock_guard lock(mu_);
    peer_connections_.erase(peer_connection_id);
  }
  if (agent) co_await agent->close_peer_connection(peer_connection_id);
}

base::Task<void> MachineAgents::participant_ended(const std::string& session_id, std::int64_t participant_id) {
  auto agent = of_participant(participant_id);
  {
    std::lock_guard lock(mu_);
    participants_.erase(participant_id);
    // Drops each connection of the participant, however many offers it made; the agent hears of
    // the end once, not once per connection.
    std::erase_if(peer_connections_, [&](const auto& e) { return e.second.second == participant_id; });
  }
  if (agent) co_await agent->participant_ended(session_id, participant_id);
}

}  // namespace norla_testing
