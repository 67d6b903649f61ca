#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.h"
#include "base/result.h"
#include "desktop/signin/oidc/login.h"
#include "http/http_client.h"
#include "norla/v1/client.h"
#include "rest/service_error.h"

// The application's layer over the device service: every call runs on a
// copy of the client that carries the chosen project's scoped token, and
// every failure is a `NorlaApiError`.
namespace desktop_service {

inline constexpr std::string_view kApiLogTarget = "desktop_norla::api";

// Why an API call failed. Callers tell service failures apart by the
// `ServiceError`'s status and reason ("SESSION_NOT_FOUND"), never by the text.
class NorlaApiError {
 public:
  // Only `open_session` raises it: the account's session on the machine runs
  // a full desktop, which this client cannot join.
  struct DesktopModeSession {
    friend bool operator==(const DesktopModeSession&, const DesktopModeSession&) = default;
  };

  // No scoped token: not signed in, the identity provider failed, or the
  // account service refused the exchange.
  NorlaApiError(desktop_signin::AccountError e) : v_(std::move(e)) {}
  // The device-service call itself failed.
  NorlaApiError(rest::ServiceError e) : v_(std::move(e)) {}
  NorlaApiError(DesktopModeSession e) : v_(e) {}

  const desktop_signin::AccountError* account() const { return std::get_if<desktop_signin::AccountError>(&v_); }
  const rest::ServiceError* service() const { return std::get_if<rest::ServiceError>(&v_); }
  bool desktop_mode_session() const { return std::holds_alternative<DesktopModeSession>(v_); }

  // The device service's reason code when it rejected the call with its
  // error body; null otherwise (also for failures of the token exchange).
  const std::string* service_reason() const;

  // "not signed in", "the identity provider is unavailable: ...", the
  // service error's own text, or "the account has a desktop-mode session on
  // the machine".
  std::string text() const;

  friend bool operator==(const NorlaApiError&, const NorlaApiError&) = default;

 private:
  std::variant<desktop_signin::AccountError, rest::ServiceError, DesktopModeSession> v_;
};

template <typename T>
using ApiResult = base::Result<T, NorlaApiError>;

// The API context: the device-service client (without a token), the chosen
// project and the process's sign-in. A plain value, copied into every task
// that makes calls; copies share the Login. Immutable: the controller makes
// a new one when the project changes.
//
// Every call obtains the project-scoped token first (a failure there is
// `NorlaApiError::account()` and nothing reaches the device service), sends
// one request, never retries and sets no time limit of its own. An answer
// with another 2xx status than the call's, or a success body that does not
// read, is logged as a warning under "desktop_norla::api". Each call works on
// copies of the context and its arguments, so neither needs to outlive the
// returned task.
class NorlaApi {
 public:
  // `base_url` is the "norla_api" setting; trailing "/" are dropped.
  NorlaApi(std::shared_ptr<http::HttpClient> http, std::string_view base_url,
           std::shared_ptr<desktop_signin::Login> login, std::string project_id);

  const std::string& project_id() const { return project_id_; }
  const std::shared_ptr<desktop_signin::Login>& login() const { return login_; }
  // The client without a bearer token.
  const norla::v1::NorlaClient& client() const { return client_; }

  // A copy of the client that carries the project-scoped token, for one
  // call; the context itself is not changed.
  base::Task<ApiResult<norla::v1::NorlaClient>> authorized_client() const;

  // ---- sessions ----
  base::Task<ApiResult<norla::v1::SessionList>> list_sessions(norla::v1::SessionListQuery query) const;
  base::Task<ApiResult<norla::v1::SessionResource>> get_session(std::string session_id) const;
  // Creation as asked; `open_session` (sessions.h) finds or creates a
  // seamless desktop session.
  base::Task<ApiResult<norla::v1::SessionResource>> create_session(norla::v1::CreateSessionRequest request) const;
  base::Task<ApiResult<norla::v1::SessionResource>> close_session(std::string session_id) const;

  // ---- participants, for the session participant ----
  base::Task<ApiResult<norla::v1::RtcConfiguration>> get_rtc_configuration(std::string session_id) const;
  base::Task<ApiResult<norla::v1::CreateParticipantResponse>> create_participant(
      std::string session_id, norla::v1::CreateParticipantRequest request) const;
  base::Task<ApiResult<norla::v1::RenewParticipantResponse>> renew_participant(
      std::string session_id, std::int64_t participant_id, norla::v1::RenewParticipantRequest request) const;
  base::Task<ApiResult<void>> delete_participant(std::string session_id, std::int64_t participant_id) const;

  base::Task<ApiResult<norla::v1::PeerConnection>> create_peer_connection(
      std::string session_id, std::int64_t participant_id, norla::v1::CreatePeerConnectionRequest request) const;
  // `known_candidates`: how many of the agent's candidates the caller has.
  base::Task<ApiResult<norla::v1::PeerConnection>> get_peer_connection(
      std::string session_id, std::int64_t participant_id, std::string peer_connection_id,
      std::optional<std::int32_t> known_candidates) const;
  base::Task<ApiResult<void>> delete_peer_connection(std::string session_id, std::int64_t participant_id,
                                                     std::string peer_connection_id) const;
  // Uploads local ICE candidates, or the end-of-candidates mark; success is
  // a 204 answer.
  base::Task<ApiResult<void>> add_ice_candidates(std::string session_id, std::int64_t participant_id,
                                                 std::string peer_connection_id,
                                                 norla::v1::AddCandidatesRequest request) const;

  base::Task<ApiResult<norla::v1::MigrationStep>> prepare_migration(std::string session_id, std::int64_t participant_id,
                                                                    norla::v1::MigrationStep step) const;
  base::Task<ApiResult<norla::v1::MigrationStep>> commit_migration(std::string session_id, std::int64_t participant_id,
                                                                   norla::v1::MigrationStep step) const;

  // ---- machines and privilege requests, for the controller ----
  base::Task<ApiResult<norla::v1::MachineList>> list_machines(norla::v1::MachineListQuery query) const;
  base::Task<ApiResult<norla::v1::PrivilegeRequestList>> list_privilege_requests(
      norla::v1::PrivilegeRequestListQuery query) const;
  base::Task<ApiResult<norla::v1::PrivilegeRequestResource>> approve_privilege_request(std::string request_id) const;
  // Sends a reason body only when a reason is given.
  base::Task<ApiResult<norla::v1::PrivilegeRequestResource>> deny_privilege_request(
      std::string request_id, std::optional<std::string> reason) const;

 private:
  norla::v1::NorlaClient client_;
  std::string project_id_;
  std::shared_ptr<desktop_signin::Login> login_;
};

}  // namespace desktop_service
