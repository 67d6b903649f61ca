#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "norla/v1/machine.h"
#include "norla/v1/peer_connection.h"
#include "norla/v1/privilege.h"
#include "norla/v1/session.h"
#include "testing/https/https_server.h"
#include "testing/service/agent_link.h"

// A stand-in of the device service for tests: sessions, the participant's
// calls under "/api/v1/sessions/", the machine list and privilege requests,
// over HTTPS on 127.0.0.1, answered from the protocol, with the service's
// signatures made by keys of its own and the agent's side reached through an
// `AgentLink`. Besides, "POST /test/privilege-requests" raises a privilege
// request as a machine's agent would (see `raise_privilege_request`), and
// "POST /test/NAME" runs the action set under NAME (see `set_test_action`).
namespace norla_testing {

// The calls the stand-in serves.
enum class ServiceCall {
  rtc_configuration,       // GET  .../{session}/rtc-configuration
  create_participant,      // POST .../{session}/participants
  renew_participant,       // POST .../participants/{participant}:renew
  delete_participant,      // DELETE .../participants/{participant}
  create_peer_connection,  // POST .../participants/{participant}/peer-connections
  read_peer_connection,    // GET  .../peer-connections/{id}?known_candidates=n
  delete_peer_connection,  // DELETE .../peer-connections/{id}
  add_candidates,          // POST .../peer-connections/{id}/candidates
  prepare_migration,       // POST .../participants/{participant}:prepareMigration
  commit_migration,        // POST .../participants/{participant}:commitMigration
  list_sessions,           // GET  /api/v1/sessions?machine_id=&user_id=&include_closed=&page=&page_size=
  create_session,          // POST /api/v1/sessions
  get_session,             // GET  /api/v1/sessions/{session}
  close_session,           // POST /api/v1/sessions/{session}:close
  list_machines,           // GET  /api/v1/machines?page=&page_size=&keyword=
  list_privilege_requests,    // GET  /api/v1/privilege-requests?state=&machine_id=&page=&page_size=
  approve_privilege_request,  // POST /api/v1/privilege-requests/{id}:approve
  deny_privilege_request,     // POST /api/v1/privilege-requests/{id}:deny
};

// What a machine's agent puts in a privilege request it raises.
struct PrivilegeRequestDraft {
  std::optional<base::Uuid> machine_id;  // none: the first machine listed
  std::string username = "tester";
  std::string command_line = "sudo apt-get upgrade";
  std::string pam_service = "sudo";
  std::string tty = "pts/0";
  std::chrono::seconds lifetime{300};
};

// An event the service announces on the event bus: its name and its data as
// a JSON object text.
struct ServiceEvent {
  std::string name;
  std::string data;
};
using EventPublisher = std::function<void(const ServiceEvent&)>;

// What the service does with a request instead of its usual answer.
struct ServiceFault {
  enum class Kind {
    error,           // an error answer: `status` and the error envelope
    success_status,  // the usual work and body, under `status` instead
    stall,           // never answers; the connection stays open
    delay,           // waits `delay`, then does the usual work
  };
  Kind kind = Kind::error;
  unsigned status = 0;
  std::string reason;                      // error: the envelope's "reason"
  std::optional<std::string> retry_delay;  // error: the envelope's "retry_delay", such as "1.5s"
  std::chrono::milliseconds delay{0};

  static ServiceFault error(unsigned status, std::string reason, std::optional<std::string> retry_delay = {});
  static ServiceFault session_unavailable(std::optional<std::string> retry_delay = {});
  static ServiceFault peer_connection_aborted();
  static ServiceFault participant_not_found();
  static ServiceFault session_closed();
  static ServiceFault answer_with_status(unsigned status);
  static ServiceFault stalled();
  static ServiceFault delayed(std::chrono::milliseconds delay);
};

struct DeviceServiceOptions {
  // 0: any free port.
  std::uint16_t port = 0;
  // The host name the certificate names besides 127.0.0.1.
  std::string host = "norla.service.test";
  // Where the test authority's certificate is written (PEM); empty: a
  // temporary file, removed with the service.
  std::string ca_file;
  // The authority that issues the service's certificate; none: one of its own.
  std::shared_ptr<const TestAuthority> authority;
  // The issuer named by every authorization.
  std::string issuer = "https://norla.service.test";
  // When given, every request must carry "authorization: Bearer <token>".
  std::optional<std::string> bearer_token;
  // How long a candidate read that has nothing new is held.
  std::chrono::milliseconds candidate_hold{1000};
  // The participant's lease and the lease in each peer authorization (at
  // most 30 seconds for the peer link to take it).
  std::chrono::seconds lease{30};
  // How long the participant authorization and peer authorizations are valid.
  std::chrono::seconds authorization_lifetime{3600};
  // The user the participants are authorized for.
  std::string user_id = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  std::string user_name = "Test User";
  norla::v1::RtcConfiguration rtc_configuration;
};

// One request as received.
struct RecordedRequest {
  std::optional<ServiceCall> call;  // none: a path the service does not serve
  std::string method;
  std::string path;   // as sent, percent-encoding kept
  std::string query;  // after "?", as sent; empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::steady_clock::time_point arrived;

  const std::string* header(std::string_view name) const;
};

class DeviceService {
 public:
  DeviceService(std::shared_ptr<AgentLink> agent, DeviceServiceOptions options = {});
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>".
  std::string base_url() const;
  // "https://<host>:<port>", for clients that map the host to 127.0.0.1.
  std::string host_url() const;
  const std::string& ca_file() const;
  const std::string& ca_pem() const;
  const std::string& issuer() const;

  // Sessions the service knows, listed as open seamless desktop sessions of
  // the user (sessions made through the service are listed as asked); a
  // call for another session is answered "SESSION_NOT_FOUND". Yields the
  // session id (a fresh one when none is given).
  std::string add_session(const std::string& machine_id, std::optional<std::string> session_id = {});
  // The machines the list call answers, in this order.
  void add_machine(norla::v1::MachineResource machine);
  // Lists the agent's machine as the tests see it: `id`, online, named
  // "Stand-in machine", with the agent's public key.
  void add_standin_machine(std::string_view id, std::span<const std::uint8_t> public_key);
  // A pending request for elevated rights on a machine, as its agent raises
  // it: kept for the list and decision calls and announced as
  // "marquen.norla.privilege.requested". Its session is the machine's live
  // session, if any. Fails with a text when the machine is not listed or
  // 1000 requests are kept already.
  base::Result<norla::v1::PrivilegeRequestResource, std::string> raise_privilege_request(PrivilegeRequestDraft draft);
  std::optional<norla::v1::PrivilegeRequestResource> privilege_request(const base::Uuid& id) const;
  // Receives the events the service announces: privilege requests raised
  // and decided, participants ended. Called on whichever thread made the
  // change, never under the service's lock.
  void set_event_publisher(EventPublisher publisher);
  // What "POST /test/NAME" does ("agent:stop", say); an empty action, or a
  // name never set, is not served.
  void set_test_action(const std::string& name, std::function<void()> action);
  // An offline machine is listed so, and a participant joining one of its
  // sessions is answered "MACHINE_OFFLINE".
  void set_machine_online(const base::Uuid& id, bool online);

  // Ends a session: later calls for it are answered "SESSION_CLOSED", and
  // the agent hears that its participants ended.
  void close_session(const std::string& session_id);
  // Forgets a participant as a lapsed lease does: later calls for it are
  // answered "PARTICIPANT_NOT_FOUND".
  void remove_participant(std::int64_t participant_id);

  // Faults: `times` requests of `call` from now on (0: all of them) get
  // `fault`. Faults of one call are used in the order given.
  void fail(ServiceCall call, ServiceFault fault, std::size_t times = 1);
  void clear_faults();

  // The authorization of the next creation answers names another key.
  void set_wrong_participant_key(bool on);
  // The signing keys of later answers are listed without "=" padding.
  void set_unpadded_signing_keys(bool on);
  // The participant id of later creation answers, instead of a fresh one.
  void set_answered_participant_id(std::optional<std::int64_t> id);
  // A new signing key signs from now on; the old ones stay listed.
  void rotate_signing_key();
  // The service's current signing keys, as the participant receives them.
  ServiceKeySet service_keys() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(ServiceCall call) const;
  std::size_t count(ServiceCall call) const;
  // The most requests of `call` that arrived within any one second.
  std::size_t busiest_second(ServiceCall call) const;
  // Waits in real time until `n` requests of `call` have arrived.
  bool wait_for(ServiceCall call, std::size_t n, std::chrono::milliseconds limit) const;

  // What the service holds of a peer connection's candidates, from the agent.
  std::optional<std::vector<norla::v1::IceCandidate>> agent_candidates(const base::Uuid& peer_connection_id) const;

 private:
  struct State;
  void tell_agent_ended(const std::string& session_id, std::vector<std::int64_t> ids);

  std::shared_ptr<State> st_;
  std::string ca_file_;
  bool remove_ca_file_ = false;
  std::shared_ptr<const TestAuthority> authority_;
  std::unique_ptr<HttpsServer> server_;  // last: stopped before the rest goes
};

// Starts a service on 127.0.0.1 (`port` 0: any free port) that writes its
// test authority's certificate to `ca_file`; for commands that start the
// service and the agent together.
std::unique_ptr<DeviceService> start_device_service(std::shared_ptr<AgentLink> agent, std::uint16_t port,
                                                    std::string ca_file);

}  // namespace norla_testing
