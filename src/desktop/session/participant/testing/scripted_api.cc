/*
 * Plays the device service for tests by logging each call as a line of text and then returning
 * whatever the test's handler gives. Each method builds its line from a verb, the session and,
 * where there is one, the participant, with ids or a JSON body behind. Logging comes first, so a
 * call with no handler still shows up before it fails as a network error. The log is the only
 * state written here, and the mutex guards it.
 */
#include "desktop/session/participant/testing/scripted_api.h"

#include "json/codec.h"
#include "norla/v1/participant.h"
#include "norla/v1/peer_connection.h"

namespace desktop::session::testing {

namespace v1 = norla::v1;

// The message is the same for each error, so tests have to tell errors apart by status, reason and
// retry delay.
desktop_service::NorlaApiError service_error(std::uint16_t status, std::string reason,
                                           std::optional<std::chrono::nanoseconds> retry_delay) {
  rest::ServiceError::Rejected rejected;
  rejected.status = status;
  rejected.message = "scripted";
  rejected.reason = std::move(reason);
  rejected.retry_delay = retry_delay;
  return desktop_service::NorlaApiError(rest::ServiceError(std::move(rejected)));
}

// Uses the NoAnswer form, which has no status or reason, so code under test can treat it
// differently from a rejection.
desktop_service::NorlaApiError network_error(std::string detail) {
  return desktop_service::NorlaApiError(rest::ServiceError(rest::ServiceError::NoAnswer{std::move(detail)}));
}

namespace {

// Calling an empty std::function would throw, so an unset handler becomes an ordinary error
// result. The handler runs after log() has released the mutex, which lets it call calls() or
// count() itself.
template <typename T>
ApiResult<T> answer(const ScriptedParticipantApi::Handler<T>& handler) {
  if (handler) return handler();
  return base::make_unexpected(network_error("no handler"));
}

template <typename T>
std::string json(const T& body) {
  // The function shares its name with the namespace; lookup before `::` ignores functions, so this
  // reaches the codec and does not recurse.
  return json::to_json(body);
}

// Session "s1" and participant 5 give "s1/5".
std::string path(const std::string& session, std::int64_t participant) {
  return session + "/" + std::to_string(participant);
}

}  // namespace

void ScriptedParticipantApi::log(std::string line) const {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(line));
}

// Returns a copy, so the result stays as it was when later calls are logged.
std::vector<std::string> ScriptedParticipantApi::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Matches plain text from the start of the line: "create" also counts "create-pc" lines, while
// "create " with the space counts participants only. An empty prefix counts every call.
std::size_t ScriptedParticipantApi::count(std::string_view prefix) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& c : calls_) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

base::Task<ApiResult<v1::RtcConfiguration>> ScriptedParticipantApi::get_rtc_configuration(std::string session_id) const {
  log("rtc " + session_id);
  co_return answer(on_rtc_configuration);
}

base::Task<ApiResult<v1::CreateParticipantResponse>> ScriptedParticipantApi::create_participant(
    std::string session_id, v1::CreateParticipantRequest request) const {
  log("create " + session_id + " " + json(request));
  // This handler takes the request, so it does not fit answer() and the check for an unset handler
  // is repeated here.
  if (!on_create_participant) co_return base::make_unexpected(network_error("no handler"));
  co_return on_create_participant(request);
}

base::Task<ApiResult<v1::RenewParticipantResponse>> ScriptedParticipantApi::renew_participant(
    std::string session_id, std::int64_t participant_id, v1::RenewParticipantRequest request) const {
  log("renew " + path(session_id, participant_id) + " " + json(request));
  co_return answer(on_renew);
}

base::Task<ApiResult<void>> ScriptedParticipantApi::delete_participant(std::string session_id,
                                                                      std::int64_t participant_id) const {
  log("delete " + path(session_id, participant_id));
  co_return answer(on_delete_participant);
}

base::Task<ApiResult<v1::PeerConnection>> ScriptedParticipantApi::create_peer_connection(
    std::string session_id, std::int64_t participant_id, v1::CreatePeerConnectionRequest request) const {
  // The handler never sees the request; a test checks its content through the logged JSON.
  log("create-pc " + path(session_id, participant_id) + " " + json(request));
  co_return answer(on_create_peer_connection);
}

base::Task<ApiResult<v1::PeerConnection>> ScriptedParticipantApi::get_peer_connection(
    std::string session_id, std::int64_t participant_id, std::string peer_connection_id,
    std::optional<std::int32_t> known_candidates) const {
  // An absent count is logged as "known=-" and a count of zero as "known=0", so a test can tell a
  // first fetch without a count from one that knows of no candidates.
  log("get-pc " + path(session_id, participant_id) + "/" + peer_connection_id +
      " known=" + (known_candidates ? std::to_string(*known_candidates) : "-"));
  co_return answer(on_get_peer_connection);
}

base::Task<ApiResult<void>> ScriptedParticipantApi::delete_peer_connection(std::string session_id,
                                                                          std::int64_t participant_id,
                                                                          std::string peer_connection_id) const {
  log("delete-pc " + path(session_id, participant_id) + "/" + peer_connection_id);
  co_return answer(on_delete_peer_connection);
}

base::Task<ApiResult<void>> ScriptedParticipantApi::add_ice_candidates(std::string session_id,
                                                                      std::int64_t participant_id,
                                                                      std::string peer_connection_id,
                                                                      v1::AddCandidatesRequest request) const {
  // The whole batch goes on one line, so count("candidates ") gives the number of requests, not of
  // candidates.
  log("candidates " + path(session_id, participant_id) + "/" + peer_connection_id + " " + json(request));
  co_return answer(on_add_candidates);
}

base::Task<ApiResult<v1::MigrationStep>> ScriptedParticipantApi::prepare_migration(std::string session_id,
                                                                                  std::int64_t participant_id,
                                                                                  v1::MigrationStep step) const {
  // The step appears only in the log. A test that wants it echoed back must build the reply in its
  // handler.
  log("prepare " + path(session_id, participant_id) + " " + json(step));
  co_return answer(on_prepare);
}

base::Task<ApiResult<v1::MigrationStep>> ScriptedParticipantApi::commit_migration(std::string session_id,
                                                                                 std::int64_t participant_id,
                                                                                 v1::MigrationStep step) const {
  // Has its own verb and handler, so a test can let the prepare succeed and the commit fail.
  log("commit " + path(session_id, participant_id) + " " + json(step));
  co_return answer(on_commit);
}

}  // namespace desktop::session::testing
