#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "norla/v1/machine.h"
#include "norla/v1/participant.h"
#include "norla/v1/peer_connection.h"
#include "norla/v1/privilege.h"
#include "norla/v1/session.h"
#include "rest/client.h"

namespace norla::v1 {

struct NorlaService {};

// A device-service call that got no usable answer.
using NorlaClientError = rest::ClientError<NorlaService>;

// The query of `list_sessions`; only the given parameters are sent.
struct SessionListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> machine_id;
  std::optional<std::string> user_id;
  std::optional<bool> include_closed;
};

// The query of `list_machines`.
struct MachineListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> keyword;
};

// The query of `list_privilege_requests`.
struct PrivilegeRequestListQuery {
  std::optional<std::int64_t> page;
  std::optional<std::int64_t> page_size;
  std::optional<PrivilegeRequestState> state;
  std::optional<std::string> machine_id;
};

// The device service's REST client: sessions, participants, peer
// connections, machines and privilege requests under "/api/v1/". A plain
// value: callers put the project-scoped bearer token into a copy. Path
// parameters are the identifiers as the service gives them; each is
// percent-encoded on its own. Every call works on a copy of the client and of
// its arguments, so neither needs to outlive the returned task.
class NorlaClient : public rest::BasicClient<NorlaService> {
 public:
  using BasicClient::BasicClient;

  base::Task<Outcome<SessionResource>> create_session(const CreateSessionRequest& body) const;
  base::Task<Outcome<SessionResource>> get_session(std::string_view session_id) const;
  base::Task<Outcome<SessionList>> list_sessions(const SessionListQuery& query) const;
  base::Task<Outcome<SessionResource>> close_session(std::string_view session_id) const;

  base::Task<Outcome<MachineList>> list_machines(const MachineListQuery& query) const;

  base::Task<Outcome<RtcConfiguration>> get_rtc_configuration(std::string_view session_id) const;
  base::Task<Outcome<CreateParticipantResponse>> create_participant(std::string_view session_id,
                                                                    const CreateParticipantRequest& body) const;
  base::Task<Outcome<RenewParticipantResponse>> renew_participant(std::string_view session_id,
                                                                  std::string_view participant_id,
                                                                  const RenewParticipantRequest& body) const;
  base::Task<Outcome<base::Unit>> delete_participant(std::string_view session_id,
                                                     std::string_view participant_id) const;

  base::Task<Outcome<PeerConnection>> create_peer_connection(std::string_view session_id,
                                                             std::string_view participant_id,
                                                             const CreatePeerConnectionRequest& body) const;
  base::Task<Outcome<PeerConnection>> get_peer_connection(std::string_view session_id, std::string_view participant_id,
                                                          std::string_view peer_connection_id,
                                                          std::optional<std::int32_t> known_candidates) const;
  base::Task<Outcome<base::Unit>> delete_peer_connection(std::string_view session_id, std::string_view participant_id,
                                                         std::string_view peer_connection_id) const;
  base::Task<Outcome<base::Unit>> add_candidates(std::string_view session_id, std::string_view participant_id,
                                                 std::string_view peer_connection_id,
                                                 const AddCandidatesRequest& body) const;

  base::Task<Outcome<MigrationStep>> prepare_migration(std::string_view session_id, std::string_view participant_id,
                                                       const MigrationStep& body) const;
  base::Task<Outcome<MigrationStep>> commit_migration(std::string_view session_id, std::string_view participant_id,
                                                      const MigrationStep& body) const;

  base::Task<Outcome<PrivilegeRequestList>> list_privilege_requests(const PrivilegeRequestListQuery& query) const;
  base::Task<Outcome<PrivilegeRequestResource>> approve_privilege_request(std::string_view request_id) const;
  // Sends a `ReasonBody` only when a reason is given; otherwise no body.
  base::Task<Outcome<PrivilegeRequestResource>> deny_privilege_request(std::string_view request_id,
                                                                       const std::optional<std::string>& reason) const;
};

}  // namespace norla::v1
