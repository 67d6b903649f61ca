#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/service/agent_link.h"

namespace norla_testing {

// An agent that answers every offer with one fixed description and records
// what the service relays to it, for tests of the service and of callers that
// need no real peer. Its knobs and records may be used from any thread.
class ScriptedAgent final : public AgentLink {
 public:
  // A description with one sha-256 fingerprint line of `fingerprint_byte`
  // repeated 32 times.
  static std::string answer_sdp(std::uint8_t fingerprint_byte = 0xA5);

  explicit ScriptedAgent(std::string answer = answer_sdp());

  // What an offer is answered with, and the candidates reported to the
  // service before the answer returns.
  void set_answer(std::string sdp);
  void set_initial_candidates(std::vector<norla::v1::IceCandidate> candidates, bool complete);
  // The next `times` offers fail with `text`.
  void fail_answers(std::size_t times, std::string text = "the agent refused the offer");
  // What a migration step is answered with (default: the step's own checkpoint).
  void set_migration_answer(std::optional<base::Bytes> checkpoint);
  void fail_migrations(std::string text);

  // Reports a candidate, or the end of candidates, of an answered peer
  // connection, as a real agent does while it gathers; false when the peer
  // connection was never answered here.
  bool report_candidate(const base::Uuid& peer_connection_id, norla::v1::IceCandidate candidate);
  bool report_candidates_complete(const base::Uuid& peer_connection_id);

  struct ParticipantCandidate {
    base::Uuid peer_connection_id;
    std::optional<norla::v1::IceCandidate> candidate;  // none: the end of candidates
  };
  std::vector<AgentOffer> offers() const;
  std::vector<AgentAuthorization> authorizations() const;
  std::vector<ParticipantCandidate> participant_candidates() const;
  std::vector<AgentMigrationStep> migrations() const;
  std::vector<base::Uuid> closed() const;
  std::vector<std::int64_t> ended_participants() const;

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
  mutable std::mutex mu_;
  std::string answer_;
  std::vector<norla::v1::IceCandidate> initial_candidates_;
  bool initial_complete_ = false;
  std::size_t failing_answers_ = 0;
  std::string answer_failure_;
  std::optional<base::Bytes> migration_answer_;
  std::optional<std::string> migration_failure_;
  std::map<base::Uuid, std::shared_ptr<AgentCandidateSink>> sinks_;
  std::vector<AgentOffer> offers_;
  std::vector<AgentAuthorization> authorizations_;
  std::vector<ParticipantCandidate> participant_candidates_;
  std::vector<AgentMigrationStep> migrations_;
  std::vector<base::Uuid> closed_;
  std::vector<std::int64_t> ended_;
};

}  // namespace norla_testing
