/*
 * Connects the participant's abstract service interface to the real NorlaApi and picks errors
 * apart for the callers that decide on retries and endings. The adapter holds one NorlaApi and
 * passes each call straight on, returning the task it gets; it adds no retry, logging or state of
 * its own. The free functions below read the service's reason and retry delay from a failed call,
 * and treat a missing part as "not given" rather than as an error.
 */
#include "desktop/session/participant/participant_api.h"

#include <utility>

namespace desktop::session {

namespace {

class NorlaParticipantApi final : public ParticipantApi {
 public:
  explicit NorlaParticipantApi(desktop_service::NorlaApi api) : api_(std::move(api)) {}

  // As in the other overrides, the strings and the request arrive by value and are moved on. A
  // caller that may repeat a call must therefore pass copies and keep its own arguments.
  base::Task<ApiResult<norla::v1::RtcConfiguration>> get_rtc_configuration(std::string session_id) const override {
    return api_.get_rtc_configuration(std::move(session_id));
  }
  base::Task<ApiResult<norla::v1::CreateParticipantResponse>> create_participant(
      std::string session_id, norla::v1::CreateParticipantRequest request) const override {
    return api_.create_participant(std::move(session_id), std::move(request));
  }
  base::Task<ApiResult<norla::v1::RenewParticipantResponse>> renew_participant(
      std::string session_id, std::int64_t participant_id, norla::v1::RenewParticipantRequest request) const override {
    return api_.renew_participant(std::move(session_id), participant_id, std::move(request));
  }
  base::Task<ApiResult<void>> delete_participant(std::string session_id, std::int64_t participant_id) const override {
    return api_.delete_participant(std::move(session_id), participant_id);
  }
  base::Task<ApiResult<norla::v1::PeerConnection>> create_peer_connection(
      std::string session_id, std::int64_t participant_id,
      norla::v1::CreatePeerConnectionRequest request) const override {
    return api_.create_peer_connection(std::move(session_id), participant_id, std::move(request));
  }
  // `known_candidates` is passed on as it is, so an unset count stays distinct from a count of 0.
  base::Task<ApiResult<norla::v1::PeerConnection>> get_peer_connection(
      std::string session_id, std::int64_t participant_id, std::string peer_connection_id,
      std::optional<std::int32_t> known_candidates) const override {
    return api_.get_peer_connection(std::move(session_id), participant_id, std::move(peer_connection_id),
                                    known_candidates);
  }
  base::Task<ApiResult<void>> delete_peer_connection(std::string session_id, std::int64_t participant_id,
                                                     std::string peer_connection_id) const override {
    return api_.delete_peer_connection(std::move(session_id), participant_id, std::move(peer_connection_id));
  }
  base::Task<ApiResult<void>> add_ice_candidates(std::string session_id, std::int64_t participant_id,
                                                 std::string peer_connection_id,
                                                 norla::v1::AddCandidatesRequest request) const override {
    return api_.add_ice_candidates(std::move(session_id), participant_id, std::move(peer_connection_id),
                                   std::move(request));
  }
  base::Task<ApiResult<norla::v1::MigrationStep>> prepare_migration(std::string session_id,
                                                                    std::int64_t participant_id,
                                                                    norla::v1::MigrationStep step) const override {
    return api_.prepare_migration(std::move(session_id), participant_id, std::move(step));
  }
  base::Task<ApiResult<norla::v1::MigrationStep>> commit_migration(std::string session_id,
                                                                   std::int64_t participant_id,
                                                                   norla::v1::MigrationStep step) const override {
    return api_.commit_migration(std::move(session_id), participant_id, std::move(step));
  }

 private:
  desktop_service::NorlaApi api_;
};

}  // namespace

// Callers get the const interface only, shared between the participant's tasks; the adapter lives
// until the last of them lets go.
std::shared_ptr<const ParticipantApi> make_participant_api(desktop_service::NorlaApi api) {
  return std::make_shared<NorlaParticipantApi>(std::move(api));
}

// Returns a plain pointer that gives the caller no ownership; copy the text if it has to outlast
// the error.
const std::string* service_reason(const desktop_service::NorlaApiError& error) { return error.service_reason(); }

// A failure without a service reason matches nothing, not even an empty `reason`. The whole text
// must be equal: "NOT_FOUND" doesn't match "SESSION_NOT_FOUND".
bool has_service_reason(const desktop_service::NorlaApiError& error, std::string_view reason) {
  const auto* r = error.service_reason();
  return r != nullptr && *r == reason;
}

// Steps down from the error to the service's part and then to its rejection, giving up with
// nullopt at the first one that is absent.
std::optional<std::chrono::nanoseconds> service_retry_delay(const desktop_service::NorlaApiError& error) {
  const auto* service = error.service();
  if (service == nullptr) return std::nullopt;
  const auto* rejected = service->rejected();
  // A rejection without a reason yields no delay, even if its retry_delay is set.
  if (rejected == nullptr || !rejected->reason) return std::nullopt;
  return rejected->retry_delay;
}

}  // namespace desktop::session
