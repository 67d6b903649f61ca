#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "desktop/service/api/norla_api.h"
#include "norla/v1/participant.h"
#include "norla/v1/peer_connection.h"

namespace desktop::session {

template <typename T>
using ApiResult = desktop_service::ApiResult<T>;

// The device-service calls of one participant. Each call obtains a current
// project-scoped token first, so every attempt of a retried call carries a
// fresh one. An interface, so that the participant's rules of retrying and
// ending can be run against a scripted service in virtual time.
class ParticipantApi {
 public:
  virtual ~ParticipantApi() = default;

  virtual base::Task<ApiResult<norla::v1::RtcConfiguration>> get_rtc_configuration(std::string session_id) const = 0;
  virtual base::Task<ApiResult<norla::v1::CreateParticipantResponse>> create_participant(
      std::string session_id, norla::v1::CreateParticipantRequest request) const = 0;
  virtual base::Task<ApiResult<norla::v1::RenewParticipantResponse>> renew_participant(
      std::string session_id, std::int64_t participant_id, norla::v1::RenewParticipantRequest request) const = 0;
  virtual base::Task<ApiResult<void>> delete_participant(std::string session_id,
                                                         std::int64_t participant_id) const = 0;
  virtual base::Task<ApiResult<norla::v1::PeerConnection>> create_peer_connection(
      std::string session_id, std::int64_t participant_id, norla::v1::CreatePeerConnectionRequest request) const = 0;
  virtual base::Task<ApiResult<norla::v1::PeerConnection>> get_peer_connection(
      std::string session_id, std::int64_t participant_id, std::string peer_connection_id,
      std::optional<std::int32_t> known_candidates) const = 0;
  virtual base::Task<ApiResult<void>> delete_peer_connection(std::string session_id, std::int64_t participant_id,
                                                             std::string peer_connection_id) const = 0;
  virtual base::Task<ApiResult<void>> add_ice_candidates(std::string session_id, std::int64_t participant_id,
                                                         std::string peer_connection_id,
                                                         norla::v1::AddCandidatesRequest request) const = 0;
  virtual base::Task<ApiResult<norla::v1::MigrationStep>> prepare_migration(std::string session_id,
                                                                            std::int64_t participant_id,
                                                                            norla::v1::MigrationStep step) const = 0;
  virtual base::Task<ApiResult<norla::v1::MigrationStep>> commit_migration(std::string session_id,
                                                                           std::int64_t participant_id,
                                                                           norla::v1::MigrationStep step) const = 0;
};

// The calls through the application's API context.
std::shared_ptr<const ParticipantApi> make_participant_api(desktop_service::NorlaApi api);

// The service's reason of an error answer whose error body was read
// ("SESSION_NOT_FOUND"), compared exactly; null for every other failure.
const std::string* service_reason(const desktop_service::NorlaApiError& error);
bool has_service_reason(const desktop_service::NorlaApiError& error, std::string_view reason);
// The error body's retry delay, when the service gave one.
std::optional<std::chrono::nanoseconds> service_retry_delay(const desktop_service::NorlaApiError& error);

}  // namespace desktop::session
