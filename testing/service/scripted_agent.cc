/*
 * Plays an agent from preset answers and keeps a record of the calls it gets. Tests set the
 * answers first, let the service make its calls, then read the records back as copies. An answered
 * offer stores its candidate sink under the peer connection id, and the report methods use that
 * sink until the connection is closed. One mutex guards the settings, sinks and records, and sinks
 * are called only after it is released.
 */
#include "testing/service/scripted_agent.h"

#include <cstdio>

namespace norla_testing {

// Builds the fingerprint from one two-digit hex group: 0xA5 gives "A5", written 32 times with 31
// colons between, 95 characters in all. The four-byte buffer holds the two digits and the
// terminator.
std::string ScriptedAgent::answer_sdp(std::uint8_t fingerprint_byte) {
  char group[4];
  std::snprintf(group, sizeof group, "%02X", fingerprint_byte);
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) {
    if (i) fingerprint += ':';
    fingerprint += group;
  }
  return "v=0\r\n"
         "o=- 1 2 IN IP4 127.0.0.1\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=mid:0\r\n"
         "a=ice-ufrag:agnt\r\n"
         "a=ice-pwd:scriptedagentpassword0\r\n"
         "a=fingerprint:sha-256 " +
         fingerprint +
         "\r\n"
         "a=setup:active\r\n"
         "a=sctp-port:5000\r\n"
         "a=max-message-size:262144\r\n";
}

ScriptedAgent::ScriptedAgent(std::string answer) : answer_(std::move(answer)) {}

void ScriptedAgent::set_answer(std::string sdp) {
  std::lock_guard lock(mu_);
  answer_ = std::move(sdp);
}

void ScriptedAgent::set_initial_candidates(std::vector<norla::v1::IceCandidate> candidates, bool complete) {
  std::lock_guard lock(mu_);
  initial_candidates_ = std::move(candidates);
  initial_complete_ = complete;
}

// A later call replaces the remaining count and the text rather than adding to them.
void ScriptedAgent::fail_answers(std::size_t times, std::string text) {
  std::lock_guard lock(mu_);
  failing_answers_ = times;
  answer_failure_ = std::move(text);
}

void ScriptedAgent::set_migration_answer(std::optional<base::Bytes> checkpoint) {
  std::lock_guard lock(mu_);
  migration_answer_ = std::move(checkpoint);
}

void ScriptedAgent::fail_migrations(std::string text) {
  std::lock_guard lock(mu_);
  migration_failure_ = std::move(text);
}

// Also returns false once the connection has been closed, since closing erases its sink.
bool ScriptedAgent::report_candidate(const base::Uuid& peer_connection_id, norla::v1::IceCandidate candidate) {
  std::shared_ptr<AgentCandidateSink> sink;
  {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(peer_connection_id);
    if (it == sinks_.end()) return false;
    sink = it->second;
  }
  // The sink runs outside the lock, so it may call back into this agent without deadlock. The
  // copied pointer keeps it alive if a close erases the map entry meanwhile.
  sink->add_candidate(peer_connection_id, std::move(candidate));
  return true;
}

bool ScriptedAgent::report_candidates_complete(const base::Uuid& peer_connection_id) {
  std::shared_ptr<AgentCandidateSink> sink;
  {
    std::lock_guard lock(mu_);
    auto it = sinks_.find(peer_connection_id);
    if (it == sinks_.end()) return false;
    sink = it->second;
  }
  sink->candidates_complete(peer_connection_id);
  return true;
}

std::vector<AgentOffer> ScriptedAgent::offers() const {
  std::lock_guard lock(mu_);
  return offers_;
}

std::vector<AgentAuthorization> ScriptedAgent::authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

std::vector<ScriptedAgent::ParticipantCandidate> ScriptedAgent::participant_candidates() const {
  std::lock_guard lock(mu_);
  return participant_candidates_;
}

std::vector<AgentMigrationStep> ScriptedAgent::migrations() const {
  std::lock_guard lock(mu_);
  return migrations_;
}

std::vector<base::Uuid> ScriptedAgent::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::int64_t> ScriptedAgent::ended_participants() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// Takes all it needs from the shared state in one locked step, then reports the initial candidates
// and returns the answer without the lock.
base::Task<base::Result<std::string, AgentError>> ScriptedAgent::answer_offer(
    const AgentOffer& offer, std::shared_ptr<AgentCandidateSink> sink) {
  std::vector<norla::v1::IceCandidate> initial;
  bool complete = false;
  std::string answer;
  {
    std::lock_guard lock(mu_);
    // Recorded ahead of the failure check, so offers() lists refused offers too.
    offers_.push_back(offer);
    // With a count of 2, the first two offers fail and the third is answered. A refused offer
    // stores no sink, so reporting a candidate for it returns false.
    if (failing_answers_ > 0) {
      --failing_answers_;
      co_return base::make_unexpected(AgentError{answer_failure_});
    }
    // A second offer for the same peer connection replaces the earlier sink.
    sinks_[offer.peer_connection_id] = sink;
    initial = initial_candidates_;
    complete = initial_complete_;
    answer = answer_;
  }
  // These reports finish before the answer is returned, so the sink must accept candidates while
  // the offer is still pending.
  for (auto& c : initial) sink->add_candidate(offer.peer_connection_id, std::move(c));
  if (complete) sink->candidates_complete(offer.peer_connection_id);
  co_return answer;
}

base::Task<base::Result<base::Unit, AgentError>> ScriptedAgent::authorize(const AgentAuthorization& authorization) {
  std::lock_guard lock(mu_);
  authorizations_.push_back(authorization);
  co_return base::Unit{};
}

base::Task<base::Result<base::Unit, AgentError>> ScriptedAgent::add_participant_candidate(
    const base::Uuid& peer_connection_id, const norla::v1::IceCandidate& candidate) {
  std::lock_guard lock(mu_);
  participant_candidates_.push_back({peer_connection_id, candidate});
  co_return base::Unit{};
}

base::Task<base::Result<base::Unit, AgentError>> ScriptedAgent::participant_candidates_complete(
    const base::Uuid& peer_connection_id) {
  std::lock_guard lock(mu_);
  // The empty candidate marks the end in the same list, which keeps its order relative to the
  // candidates before it.
  participant_candidates_.push_back({peer_connection_id, std::nullopt});
  co_return base::Unit{};
}

base::Task<base::Result<base::Bytes, AgentError>> ScriptedAgent::migrate(const AgentMigrationStep& step) {
  std::lock_guard lock(mu_);
  migrations_.push_back(step);
  // A set failure wins over a set answer and applies to each later step, as it is not counted
  // down. The step is recorded either way.
  if (migration_failure_) co_return base::make_unexpected(AgentError{*migration_failure_});
  co_return migration_answer_ ? *migration_answer_ : step.checkpoint;
}

base::Task<void> ScriptedAgent::close_peer_connection(const base::Uuid& peer_connection_id) {
  std::lock_guard lock(mu_);
  // Recorded without checking that the connection is known, so a repeated close shows up twice.
  closed_.push_back(peer_connection_id);
  sinks_.erase(peer_connection_id);
  co_return;
}

// Leaves the sinks alone; only closing a peer connection removes one.
base::Task<void> ScriptedAgent::participant_ended(const std::string&, std::int64_t participant_id) {
  std::lock_guard lock(mu_);
  ended_.push_back(participant_id);
  co_return;
}

}  // namespace norla_testing
