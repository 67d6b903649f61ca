/*
 * Turns each device-service call into one REST operation, made of method, path, expected status
 * and, where needed, query or JSON body, and hands it to the base client. Paths nest as the
 * resources do: a peer connection lies under a participant, which lies under a session. Calls
 * expecting 204 go through `call_without_answer` and yield a `base::Unit`; the others name the
 * type their JSON answer is read into. The methods are const and keep nothing between calls, so
 * the caller holds the identifiers and decides the order.
 */
#include "norla/v1/client.h"

#include <utility>

#include "rest/json_operation.h"

namespace norla::v1 {

namespace {

// Applied to one identifier at a time, never to a joined path, because the slashes between
// segments and the colon before an action must stay as they are.
std::string enc(std::string_view param) { return NorlaClient::encode_path_param(param); }

// Takes the raw identifier: one that is already percent-encoded would have its percent signs
// encoded again. The id "s1" gives "/api/v1/sessions/s1".
std::string session_path(std::string_view session_id) { return "/api/v1/sessions/" + enc(session_id); }

std::string participant_path(std::string_view session_id, std::string_view participant_id) {
  return session_path(session_id) + "/participants/" + enc(participant_id);
}

// Only the last identifier is encoded here, since the prefix comes back already encoded. The ids
// "s1", "p2" and "c3" give "/api/v1/sessions/s1/participants/p2/peer-connections/c3".
std::string peer_connection_path(std::string_view session_id, std::string_view participant_id,
                                 std::string_view peer_connection_id) {
  return participant_path(session_id, participant_id) + "/peer-connections/" + enc(peer_connection_id);
}

// Takes the operation by value and returns it, so it can wrap `make_operation` inside a call
// expression. The body is turned into JSON at once, before the task is returned.
template <typename B>
rest::Operation with_body(rest::Operation op, const B& body) {
  op.json_body = rest::json_body(body);
  return op;
}

}  // namespace

using rest::json_answer;

// Like the other methods here, this is a plain function that returns the task of `call`, not a
// coroutine. Path, query and body are therefore built from the reference and view parameters
// before it returns; as a coroutine it could read them after the caller's objects are gone.
base::Task<NorlaClient::Outcome<SessionResource>> NorlaClient::create_session(const CreateSessionRequest& body) const {
  return call<SessionResource>(with_body(rest::make_operation("POST", "/api/v1/sessions", 201), body),
                               json_answer<SessionResource>());
}

base::Task<NorlaClient::Outcome<SessionResource>> NorlaClient::get_session(std::string_view session_id) const {
  return call<SessionResource>(rest::make_operation("GET", session_path(session_id), 200),
                               json_answer<SessionResource>());
}

// The operation is a named local because the query has to be filled in before the operation is
// moved into `call`. A parameter that isn't set is left out, so the service sees no value for it
// rather than an empty one.
base::Task<NorlaClient::Outcome<SessionList>> NorlaClient::list_sessions(const SessionListQuery& query) const {
  auto op = rest::make_operation("GET", "/api/v1/sessions", 200);
  rest::add_query(op.query, "page", query.page);
  rest::add_query(op.query, "page_size", query.page_size);
  rest::add_query(op.query, "machine_id", query.machine_id);
  rest::add_query(op.query, "user_id", query.user_id);
  rest::add_query(op.query, "include_closed", query.include_closed);
  return call<SessionList>(std::move(op), json_answer<SessionList>());
}

// The action suffix is appended after the encoded identifier, so its colon stays literal. The
// answer is the session itself, hence 200 and not 204.
base::Task<NorlaClient::Outcome<SessionResource>> NorlaClient::close_session(std::string_view session_id) const {
  return call<SessionResource>(rest::make_operation("POST", session_path(session_id) + ":close", 200),
                               json_answer<SessionResource>());
}

base::Task<NorlaClient::Outcome<MachineList>> NorlaClient::list_machines(const MachineListQuery& query) const {
  auto op = rest::make_operation("GET", "/api/v1/machines", 200);
  rest::add_query(op.query, "page", query.page);
  rest::add_query(op.query, "page_size", query.page_size);
  rest::add_query(op.query, "keyword", query.keyword);
  return call<MachineList>(std::move(op), json_answer<MachineList>());
}

base::Task<NorlaClient::Outcome<RtcConfiguration>> NorlaClient::get_rtc_configuration(
    std::string_view session_id) const {
  return call<RtcConfiguration>(rest::make_operation("GET", session_path(session_id) + "/rtc-configuration", 200),
                                json_answer<RtcConfiguration>());
}

// Posts to the collection under the session because the participant has no identifier yet;
// creation is expected to answer 201, while acting on an existing participant answers 200 or 204.
base::Task<NorlaClient::Outcome<CreateParticipantResponse>> NorlaClient::create_participant(
    std::string_view session_id, const CreateParticipantRequest& body) const {
  return call<CreateParticipantResponse>(
      with_body(rest::make_operation("POST", session_path(session_id) + "/participants", 201), body),
      json_answer<CreateParticipantResponse>());
}

// The renewal is an action on the participant's own path, so the two identifiers must belong
// together: the participant is addressed inside its session.
base::Task<NorlaClient::Outcome<RenewParticipantResponse>> NorlaClient::renew_participant(
    std::string_view session_id, std::string_view participant_id, const RenewParticipantRequest& body) const {
  return call<RenewParticipantResponse>(
      with_body(rest::make_operation("POST", participant_path(session_id, participant_id) + ":renew", 200), body),
      json_answer<RenewParticipantResponse>());
}

// A 204 carries no content, so there is no JSON to read and success is the bare `base::Unit`.
base::Task<NorlaClient::Outcome<base::Unit>> NorlaClient::delete_participant(std::string_view session_id,
                                                                             std::string_view participant_id) const {
  return call_without_answer(rest::make_operation("DELETE", participant_path(session_id, participant_id), 204));
}

base::Task<NorlaClient::Outcome<PeerConnection>> NorlaClient::create_peer_connection(
    std::string_view session_id, std::string_view participant_id, const CreatePeerConnectionRequest& body) const {
  return call<PeerConnection>(
      with_body(rest::make_operation("POST", participant_path(session_id, participant_id) + "/peer-connections", 201),
                body),
      json_answer<PeerConnection>());
}

// Without `known_candidates` the parameter is omitted. A count of 0 is still a given value and is
// sent, so the two are different requests.
base::Task<NorlaClient::Outcome<PeerConnection>> NorlaClient::get_peer_connection(
    std::string_view session_id, std::string_view participant_id, std::string_view peer_connection_id,
    std::optional<std::int32_t> known_candidates) const {
  auto op = rest::make_operation("GET", peer_connection_path(session_id, participant_id, peer_connection_id), 200);
  rest::add_query(op.query, "known_candidates", known_candidates);
  return call<PeerConnection>(std::move(op), json_answer<PeerConnection>());
}

base::Task<NorlaClient::Outcome<base::Unit>> NorlaClient::delete_peer_connection(
    std::string_view session_id, std::string_view participant_id, std::string_view peer_connection_id) const {
  return call_without_answer(
      rest::make_operation("DELETE", peer_connection_path(session_id, participant_id, peer_connection_id), 204));
}

// Adds to an existing peer connection, so all three identifiers are needed, and the service
// confirms with an empty 204 instead of the updated connection.
base::Task<NorlaClient::Outcome<base::Unit>> NorlaClient::add_candidates(std::string_view session_id,
                                                                         std::string_view participant_id,
                                                                         std::string_view peer_connection_id,
                                                                         const AddCandidatesRequest& body) const {
  return call_without_answer(
      with_body(rest::make_operation(
                    "POST", peer_connection_path(session_id, participant_id, peer_connection_id) + "/candidates", 204),
                body));
}

// Shares its shape with `commit_migration`: a `MigrationStep` goes out and one comes back, and
// only the action suffix differs. Nothing here links the two calls or checks their order; that is
// up to the caller.
base::Task<NorlaClient::Outcome<MigrationStep>> NorlaClient::prepare_migration(std::string_view session_id,
                                                                               std::string_view participant_id,
                                                                               const MigrationStep& body) const {
  return call<MigrationStep>(
      with_body(rest::make_operation("POST", participant_path(session_id, participant_id) + ":prepareMigration", 200),
                body),
      json_answer<MigrationStep>());
}

base::Task<NorlaClient::Outcome<MigrationStep>> NorlaClient::commit_migration(std::string_view session_id,
                                                                              std::string_view participant_id,
                                                                              const MigrationStep& body) const {
  return call<MigrationStep>(
      with_body(rest::make_operation("POST", participant_path(session_id, participant_id) + ":commitMigration", 200),
                body),
      json_answer<MigrationStep>());
}

base::Task<NorlaClient::Outcome<PrivilegeRequestList>> NorlaClient::list_privilege_requests(
    const PrivilegeRequestListQuery& query) const {
  auto op = rest::make_operation("GET", "/api/v1/privilege-requests", 200);
  rest::add_query(op.query, "page", query.page);
  rest::add_query(op.query, "page_size", query.page_size);
  // The state is an enum, so it is sent under its JSON name, not as a number. The check comes
  // first because dereferencing an empty optional is undefined.
  if (query.state) op.query.emplace_back("state", json::name_of(*query.state));
  rest::add_query(op.query, "machine_id", query.machine_id);
  return call<PrivilegeRequestList>(std::move(op), json_answer<PrivilegeRequestList>());
}

// Sends no body: the decision is carried by the path alone.
base::Task<NorlaClient::Outcome<PrivilegeRequestResource>> NorlaClient::approve_privilege_request(
    std::string_view request_id) const {
  return call<PrivilegeRequestResource>(
      rest::make_operation("POST", "/api/v1/privilege-requests/" + enc(request_id) + ":approve", 200),
      json_answer<PrivilegeRequestResource>());
}

base::Task<NorlaClient::Outcome<PrivilegeRequestResource>> NorlaClient::deny_privilege_request(
    std::string_view request_id, const std::optional<std::string>& reason) const {
  auto op = rest::make_operation("POST", "/api/v1/privilege-requests/" + enc(request_id) + ":deny", 200);
  // Tests whether a reason is present, not whether it has text, so an empty string still sends a
  // body while nullopt sends none.
  if (reason) op.json_body = rest::json_body(ReasonBody{*reason});
  return call<PrivilegeRequestResource>(std::move(op), json_answer<PrivilegeRequestResource>());
}

}  // namespace norla::v1
