/*
 * Sends the application's calls to the device service, each under a token scoped to the context's
 * project. A public method packs its arguments into a lambda and gives it to `call` with a copy of
 * the context. `call` obtains an authorized client, lets the lambda make the request on it, and
 * turns a failure of either step into a `NorlaApiError`. No state is changed between calls: the
 * token lives in a client copy that belongs to one call, and the copies of a context share just
 * the HTTP client and the login they were built from.
 */
#include "desktop/service/api/norla_api.h"

#include <type_traits>
#include <utility>

#include "desktop/signin/iam/scoped_tokens.h"
#include "rest/service_result.h"

namespace desktop_service {

namespace v1 = norla::v1;
using v1::NorlaClient;

namespace {

// One call: the authorized client, the request that `send` makes on it, and
// the outcome judged as every call of this layer judges it.
template <typename T, typename Send>
base::Task<ApiResult<T>> call(NorlaApi api, Send send) {
  // `api` and `send` are taken by value and so live in the coroutine frame. The client and the
  // lambda's captures therefore stay valid until the awaited request has finished; taking `send`
  // by reference would leave it dangling at the first suspension.
  auto client = co_await api.authorized_client();
  // Returning here means `send` is never invoked, so a token failure produces no device-service
  // request.
  if (!client) co_return base::make_unexpected(std::move(client.error()));
  auto result = rest::into_service_result(co_await send(static_cast<const NorlaClient&>(*client)), kApiLogTarget);
  if (!result) co_return base::make_unexpected(NorlaApiError(std::move(result.error())));
  // A void result has no value to move out, so the other branch must not be compiled for it; an
  // ordinary `if` would still instantiate both.
  if constexpr (std::is_void_v<T>) {
    co_return ApiResult<void>{};
  } else {
    co_return std::move(*result);
  }
}

// A free function with `api` by value, so that the frame owns the context while the token is being
// obtained.
base::Task<ApiResult<NorlaClient>> authorize(NorlaApi api) {
  auto token = co_await desktop_signin::obtain_scoped_token(*api.login(), api.project_id());
  // The account error is wrapped unchanged, which is what lets callers recognise it through
  // `account()`.
  if (!token) co_return base::make_unexpected(NorlaApiError(std::move(token.error())));
  // `client()` returns a const reference to the shared context's client; the copy is what may
  // receive the token.
  NorlaClient client = api.client();
  client.bearer_token = std::move(token->token);
  co_return client;
}

}  // namespace

// Null has two sources: the error is not a service error at all, or it is one whose `reason()`
// gives null.
const std::string* NorlaApiError::service_reason() const {
  const auto* s = service();
  return s ? s->reason() : nullptr;
}

// The variant holds one alternative at a time, so the order of the tests does not matter. The last
// line serves the desktop-mode case, and a new alternative would also end up there unless it gets
// a test of its own.
std::string NorlaApiError::text() const {
  if (const auto* a = account()) return a->text();
  if (const auto* s = service()) return s->text();
  return "the account has a desktop-mode session on the machine";
}

// The initializers follow the declaration order of the members, which is the order they run in.
// `base_url` is a view and is needed only during construction of the client if that client keeps
// its own text; `login` is shared, not duplicated.
NorlaApi::NorlaApi(std::shared_ptr<http::HttpClient> http, std::string_view base_url,
                   std::shared_ptr<desktop_signin::Login> login, std::string project_id)
    : client_(std::move(http), base_url), project_id_(std::move(project_id)), login_(std::move(login)) {}

// Not a coroutine itself: one would keep just the `this` pointer across suspensions. Passing
// `*this` to `authorize` copies the context before the task is returned.
base::Task<ApiResult<NorlaClient>> NorlaApi::authorized_client() const { return authorize(*this); }

// The pattern for the methods below: a plain function that moves its arguments into the lambda and
// copies `*this` into `call`. Both happen before the task is returned, so the caller may drop the
// context and its arguments at once. The template argument names the success type and has to match
// what the client method answers with.
base::Task<ApiResult<v1::SessionList>> NorlaApi::list_sessions(v1::SessionListQuery query) const {
  return call<v1::SessionList>(*this, [q = std::move(query)](const NorlaClient& c) { return c.list_sessions(q); });
}

base::Task<ApiResult<v1::SessionResource>> NorlaApi::get_session(std::string session_id) const {
  return call<v1::SessionResource>(*this,
                                   [s = std::move(session_id)](const NorlaClient& c) { return c.get_session(s); });
}

base::Task<ApiResult<v1::SessionResource>> NorlaApi::create_session(v1::CreateSessionRequest request) const {
  return call<v1::SessionResource>(*this,
                                   [r = std::move(request)](const NorlaClient& c) { return c.create_session(r); });
}

// Answers with the session resource, unlike the delete calls below, whose success carries no
// value.
base::Task<ApiResult<v1::SessionResource>> NorlaApi::close_session(std::string session_id) const {
  return call<v1::SessionResource>(*this,
                                   [s = std::move(session_id)](const NorlaClient& c) { return c.close_session(s); });
}

base::Task<ApiResult<v1::RtcConfiguration>> NorlaApi::get_rtc_configuration(std::string session_id) const {
  return call<v1::RtcConfiguration>(
      *this, [s = std::move(session_id)](const NorlaClient& c) { return c.get_rtc_configuration(s); });
}

base::Task<ApiResult<v1::CreateParticipantResponse>> NorlaApi::create_participant(
    std::string session_id, v1::CreateParticipantRequest request) const {
  return call<v1::CreateParticipantResponse>(*this, [s = std::move(session_id), r = std::move(request)](
                                                        const NorlaClient& c) { return c.create_participant(s, r); });
}

// The client takes the participant id as text, so it is converted once while the lambda is built;
// 42 becomes "42". The other participant calls do the same.
base::Task<ApiResult<v1::RenewParticipantResponse>> NorlaApi::renew_participant(
    std::string session_id, std::int64_t participant_id, v1::RenewParticipantRequest request) const {
  return call<v1::RenewParticipantResponse>(
      *this, [s = std::move(session_id), p = std::to_string(participant_id),
              r = std::move(request)](const NorlaClient& c) { return c.renew_participant(s, p, r); });
}

// With T void, success only says that the call was accepted; a failure still carries the full
// `NorlaApiError`.
base::Task<ApiResult<void>> NorlaApi::delete_participant(std::string session_id, std::int64_t participant_id) const {
  return call<void>(*this, [s = std::move(session_id), p = std::to_string(participant_id)](const NorlaClient& c) {
    return c.delete_participant(s, p);
  });
}

base::Task<ApiResult<v1::PeerConnection>> NorlaApi::create_peer_connection(
    std::string session_id, std::int64_t participant_id, v1::CreatePeerConnectionRequest request) const {
  return call<v1::PeerConnection>(
      *this, [s = std::move(session_id), p = std::to_string(participant_id),
              r = std::move(request)](const NorlaClient& c) { return c.create_peer_connection(s, p, r); });
}

// `known_candidates` is passed on as it is, so nullopt and 0 stay distinct: the first gives no
// count, the second says that the caller has none.
base::Task<ApiResult<v1::PeerConnection>> NorlaApi::get_peer_connection(
    std::string session_id, std::int64_t participant_id, std::string peer_connection_id,
    std::optional<std::int32_t> known_candidates) const {
  return call<v1::PeerConnection>(
      *this, [s = std::move(session_id), p = std::to_string(participant_id), pc = std::move(peer_connection_id),
              known_candidates](const NorlaClient& c) { return c.get_peer_connection(s, p, pc, known_candidates); });
}

base::Task<ApiResult<void>> NorlaApi::delete_peer_connection(std::string session_id, std::int64_t participant_id,
                                                             std::string peer_connection_id) const {
  return call<void>(
      *this, [s = std::move(session_id), p = std::to_string(participant_id),
              pc = std::move(peer_connection_id)](const NorlaClient& c) { return c.delete_peer_connection(s, p, pc); });
}

// Three levels of id, session, participant and peer connection, are passed in that order. Session
// and peer connection ids are both strings, so swapping them would still compile.
base::Task<ApiResult<void>> NorlaApi::add_ice_candidates(std::string session_id, std::int64_t participant_id,
                                                         std::string peer_connection_id,
                                                         v1::AddCandidatesRequest request) const {
  return call<void>(*this,
                    [s = std::move(session_id), p = std::to_string(participant_id), pc = std::move(peer_connection_id),
                     r = std::move(request)](const NorlaClient& c) { return c.add_candidates(s, p, pc, r); });
}

// The same type serves as request and answer: the step passed in is sent, and the one returned
// comes from the service.
base::Task<ApiResult<v1::MigrationStep>> NorlaApi::prepare_migration(std::string session_id,
                                                                     std::int64_t participant_id,
                                                                     v1::MigrationStep step) const {
  return call<v1::MigrationStep>(*this,
                                 [s = std::move(session_id), p = std::to_string(participant_id),
                                  m = std::move(step)](const NorlaClient& c) { return c.prepare_migration(s, p, m); });
}

// Has the same signature as `prepare_migration` but keeps nothing from it, so the caller has to
// supply the step again.
base::Task<ApiResult<v1::MigrationStep>> NorlaApi::commit_migration(std::string session_id, std::int64_t participant_id,
                                                                    v1::MigrationStep step) const {
  return call<v1::MigrationStep>(*this,
                                 [s = std::move(session_id), p = std::to_string(participant_id),
                                  m = std::move(step)](const NorlaClient& c) { return c.commit_migration(s, p, m); });
}

base::Task<ApiResult<v1::MachineList>> NorlaApi::list_machines(v1::MachineListQuery query) const {
  return call<v1::MachineList>(*this, [q = std::move(query)](const NorlaClient& c) { return c.list_machines(q); });
}

base::Task<ApiResult<v1::PrivilegeRequestList>> NorlaApi::list_privilege_requests(
    v1::PrivilegeRequestListQuery query) const {
  return call<v1::PrivilegeRequestList>(
      *this, [q = std::move(query)](const NorlaClient& c) { return c.list_privilege_requests(q); });
}

// The privilege request is addressed by its own id, with no session or participant; the project
// comes from the scoped token.
base::Task<ApiResult<v1::PrivilegeRequestResource>> NorlaApi::approve_privilege_request(std::string request_id) const {
  return call<v1::PrivilegeRequestResource>(
      *this, [r = std::move(request_id)](const NorlaClient& c) { return c.approve_privilege_request(r); });
}

// An absent reason and an empty one remain different values up to the client call, so a caller
// with nothing to say should pass nullopt rather than "".
base::Task<ApiResult<v1::PrivilegeRequestResource>> NorlaApi::deny_privilege_request(
    std::string request_id, std::optional<std::string> reason) const {
  return call<v1::PrivilegeRequestResource>(*this,
                                            [r = std::move(request_id), why = std::move(reason)](const NorlaClient& c) {
                                              return c.deny_privilege_request(r, why);
                                            });
}

}  // namespace desktop_service
