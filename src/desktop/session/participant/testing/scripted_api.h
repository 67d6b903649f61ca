/*
 * Lets a test script the service's side of the participant API through public handler fields and
 * read back what was asked. The test sets the handlers, runs the code under test against the
 * object, then inspects calls() or count(). Because the API's methods are const, the log and its
 * mutex are mutable.
 */
#pragma once

// Test-only: a device service played by the test, answering at once.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/session/participant/participant_api.h"

namespace desktop::session::testing {

// A failure as the service reports it: an error answer with its error body.
desktop_service::NorlaApiError service_error(std::uint16_t status, std::string reason,
                                           std::optional<std::chrono::nanoseconds> retry_delay = std::nullopt);
// A call that got no answer at all.
desktop_service::NorlaApiError network_error(std::string detail = "connection refused");

// Answers every call through the handler the test set for it (a call
// without a handler fails as unanswered) and logs each call as one line,
// such as "renew s1/5 {...}" with the JSON body.
class ScriptedParticipantApi final : public ParticipantApi {
 public:
  // Takes no arguments and is invoked afresh for each call, so a handler that captures a counter
  // can fail first and succeed later.
  template <typename T>
  using Handler = std::function<ApiResult<T>()>;

  // The mutex does not cover the handlers, so set them before the code under test can call in from
  // another thread.
  Handler<norla::v1::RtcConfiguration> on_rtc_configuration;
  // The one handler that is given the request, so its answer can depend on what was sent, such as
  // the participant's key.
  std::function<ApiResult<norla::v1::CreateParticipantResponse>(const norla::v1::CreateParticipantRequest&)>
      on_create_participant;
  Handler<norla::v1::RenewParticipantResponse> on_renew;
  // With no value to return, a handler of this kind yields either success or an error.
  Handler<void> on_delete_participant;
  Handler<norla::v1::PeerConnection> on_create_peer_connection;
  Handler<norla::v1::PeerConnection> on_get_peer_connection;
  Handler<void> on_delete_peer_connection;
  Handler<void> on_add_candidates;
  Handler<norla::v1::MigrationStep> on_prepare;
  Handler<norla::v1::MigrationStep> on_commit;

  // Lines stand in the order the calls were logged, which lets a test check sequence as well as
  // content.
  std::vector<std::string> calls() const;
  // Counts lines that begin with `prefix`. End it with a space when one verb begins another, as
  // "delete" does "delete-pc".
  std::size_t count(std::string_view prefix) const;

  // Here and below, parameters are taken by value, so they live in the coroutine's own frame and
  // outlast the caller's temporaries.
  base::Task<ApiResult<norla::v1::RtcConfiguration>> get_rtc_configuration(std::string session_id) const override;
  base::Task<ApiResult<norla::v1::CreateParticipantResponse>> create_participant(
      std::string session_id, norla::v1::CreateParticipantRequest request) const override;
  base::Task<ApiResult<norla::v1::RenewParticipantResponse>> renew_participant(
      std::string session_id, std::int64_t participant_id, norla::v1::RenewParticipantRequest request) const override;
  base::Task<ApiResult<void>> delete_participant(std::string session_id, std::int64_t participant_id) const override;
  base::Task<ApiResult<norla::v1::PeerConnection>> create_peer_connection(
      std::string session_id, std::int64_t participant_id,
      norla::v1::CreatePeerConnectionRequest request) const override;
  // `known_candidates` affects only the logged line; the handler decides which candidates the
  // answer holds.
  base::Task<ApiResult<norla::v1::PeerConnection>> get_peer_connection(
      std::string session_id, std::int64_t participant_id, std::string peer_connection_id,
      std::optional<std::int32_t> known_candidates) const override;
  base::Task<ApiResult<void>> delete_peer_connection(std::string session_id, std::int64_t participant_id,
                                                     std::string peer_connection_id) const override;
  base::Task<ApiResult<void>> add_ice_candidates(std::string session_id, std::int64_t participant_id,
                                                 std::string peer_connection_id,
                                                 norla::v1::AddCandidatesRequest request) const override;
  // Request and answer share one type, but the answer is the handler's own and is not derived from
  // `step`.
  base::Task<ApiResult<norla::v1::MigrationStep>> prepare_migration(std::string session_id,
                                                                    std::int64_t participant_id,
                                                                    norla::v1::MigrationStep step) const override;
  base::Task<ApiResult<norla::v1::MigrationStep>> commit_migration(std::string session_id,
                                                                   std::int64_t participant_id,
                                                                   norla::v1::MigrationStep step) const override;

 private:
  // Takes the mutex itself, so it must not be called with `mu_` already held.
  void log(std::string line) const;
  // Guards `calls_`, and is held only while the log is appended to, copied or counted, never while
  // a handler runs.
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

}  // namespace desktop::session::testing
