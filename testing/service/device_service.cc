/*
 * Plays the device service over HTTPS for tests: it keeps sessions, machines, participants, peer
 * connections and privilege requests in memory and relays signalling to an agent. An API request
 * is routed and recorded, checked for a token when one is configured, subjected to an armed fault
 * and then dispatched. One mutex guards the shared state and is released before the agent is
 * awaited; agent calls take turns through a separate async mutex. After such a wait the records
 * are looked up again, since a participant may have ended meanwhile. Test controls change the same
 * state from other threads.
 */
#include "testing/service/device_service.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <string_view>

#include "base/base64.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/notify.h"
#include "base/race.h"
#include "crypto/ed25519.h"
#include "marquen/norla/control/v1/control.pb.h"
#include "marquen/norla/transport/v1/transport.pb.h"
#include "json/codec.h"
#include "norla/v1/participant.h"
#include "testing/service/signing_keys.h"
#include "virtualdesktop/peer/sdp_text.h"

namespace norla_testing {

namespace v1 = norla::v1;
namespace control = marquen::norla::control::v1;
namespace transport = marquen::norla::transport::v1;
using virtualdesktop::peer::DtlsFingerprint;

namespace {

// The scope is signed together with the encoded message, so the verifier has to use the same text.
// Changing either string makes the signatures fail on the other end.
constexpr std::string_view kAuthorizationScope = "marquen.norla.control.v1.Authorization";
constexpr std::string_view kPeerAuthorizationScope = "marquen.norla.transport.v1.PeerAuthorization";
// Counted in bytes, not characters: a name of 64 bytes passes and one of 65 is refused.
constexpr std::size_t kClientNameLimit = 64;
// Candidates kept per peer connection; an agent that reports more is cut
// off rather than letting the list grow without bound.
constexpr std::size_t kCandidateLimit = 256;
// Sessions and privilege requests kept at most, against callers that make
// them without end.
constexpr std::size_t kRecordLimit = 1000;

// The gRPC code and status name the envelope carries with an HTTP status.
std::pair<int, std::string_view> grpc_status_of(unsigned http_status) {
  // A status outside the table, 500 among them, is reported as INTERNAL. A fault armed with an
  // unlisted status thus still gets a complete envelope.
  switch (http_status) {
    case 400: return {3, "INVALID_ARGUMENT"};
    case 401: return {16, "UNAUTHENTICATED"};
    case 404: return {5, "NOT_FOUND"};
    case 405: return {12, "UNIMPLEMENTED"};
    case 409: return {10, "ABORTED"};
    case 429: return {8, "RESOURCE_EXHAUSTED"};
    case 503: return {14, "UNAVAILABLE"};
    default: return {13, "INTERNAL"};
  }
}

CannedReply error_reply(unsigned status, std::string_view reason, std::string message,
                        const std::optional<std::string>& retry_delay = std::nullopt,
                        const std::map<std::string, std::string>& metadata = {}) {
  auto [code, name] = grpc_status_of(status);
  // "code" holds the gRPC number while the HTTP status stays on the reply: a 404 is sent with code
  // 5 and status "NOT_FOUND". The optional parts below are left out when empty.
  nlohmann::json e = {{"code", code}, {"message", std::move(message)}, {"status", name}};
  if (!reason.empty()) e["reason"] = reason;
  if (retry_delay) e["retry_delay"] = *retry_delay;
  if (!metadata.empty()) e["metadata"] = metadata;
  return CannedReply{status, {{"content-type", "application/json"}}, nlohmann::json{{"error", e}}.dump(), false,
                     std::nullopt};
}

template <typename T>
CannedReply json_reply(unsigned status, const T& value) {
  return CannedReply{status, {{"content-type", "application/json"}}, json::to_json(value), false,
                     std::nullopt};
}

CannedReply no_content() { return CannedReply{204, {}, "", false, std::nullopt}; }

CannedReply bad_request(std::string message) { return error_reply(400, "INVALID_REQUEST", std::move(message)); }

// Turns %XX into a byte and keeps the rest as it is, including '+', which does not become a space.
// "a%2Fb" gives "a/b"; a broken escape yields none.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' needs two characters after it. In "ab%4" the size 4 less the index 2 is 2, so the text
    // is refused, and the range given to from_chars below stays inside the view.
    if (s.size() - i < 3) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
    // from_chars stops without an error after the first digit of "%4g", so the end pointer has to
    // be checked too.
    if (ec != std::errc() || p != s.data() + i + 3) return std::nullopt;
    out += static_cast<char>(v);
    i += 2;
  }
  return out;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part, so the
// first part can be used without a check. The views point into `s`, which has to outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t next = s.find(sep, at);
    parts.push_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return parts;
    at = next + 1;
  }
}

// The value of one query parameter, percent-decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  if (query.empty()) return std::nullopt;
  for (auto pair : split(query, '&')) {
    auto eq = pair.find('=');
    // The name is compared undecoded and the first match wins. Without an '=' the whole pair is
    // the name and its value is empty. A missing parameter and a value with a broken escape both
    // yield none, so callers cannot tell these apart.
    if (pair.substr(0, eq) != name) continue;
    return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// The whole text has to be one number: "", "12x", "+5" and values beyond 64 bits yield none. A
// minus sign is accepted, so callers check the range themselves.
std::optional<std::int64_t> parse_decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

base::Timestamp timestamp_of(std::chrono::system_clock::time_point t) {
  // Whole seconds and the rest in nanoseconds, for times from 1970 on; a negative rest would not
  // fit the unsigned field.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return base::Timestamp{ns / 1000000000, static_cast<std::uint32_t>(ns % 1000000000)};
}

google::protobuf::norla_pb::Timestamp proto_time(base::Timestamp t) {
  google::protobuf::norla_pb::Timestamp p;
  p.seconds = t.seconds;
  p.nanos = static_cast<std::int32_t>(t.nanos);
  return p;
}

base::Bytes sha256(const base::Bytes& b) {
  std::vector<std::uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), out.data());
  return base::Bytes::from_vector(std::move(out));
}

base::Uuid random_uuid() {
  std::array<std::uint8_t, 16> b{};
  // Without random bytes the array stays zero, and the zero UUID is used elsewhere for ids that
  // name nothing, so going on is no option.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) std::abort();
  // Marks a random UUID: the high half of byte 6 becomes 4 and the top two bits of byte 8 become
  // 10. For example 0xAB turns into 0x4B here, and 0xFF into 0xBF on the next line.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return base::Uuid(b);
}

base::Bytes bytes_of(const DtlsFingerprint& f) { return base::Bytes::copy_from(std::span<const std::uint8_t>(f)); }

// Where a request goes: the call and its path parameters.
struct Route {
  ServiceCall call;
  std::string session_id;
  // Unset when the path names no participant, in which case check_participant_locked looks at the
  // session alone. Set to 0 when the path names one with a text that is no number.
  std::optional<std::int64_t> participant_id;
  // Unset when the path names no peer connection, and the zero UUID when it names one with a text
  // that is no UUID.
  std::optional<base::Uuid> peer_connection_id;
  std::string request_id;  // of a privilege request, decoded
};

// A refusal travels as a value, so that handle can still record the request before turning this
// into a reply.
struct RouteError {
  unsigned status;
  std::string reason;
  std::string message;
};

// "/api/v1/sessions", "/api/v1/machines", "/api/v1/privilege-requests" and
// "/api/v1/privilege-requests/{id}:approve|deny"; none for other paths.
std::optional<base::Result<Route, RouteError>> directory_route(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrivilege = "/api/v1/privilege-requests";
  Route r{ServiceCall::list_sessions, "", std::nullopt, std::nullopt, ""};
  // Called once the path has matched, so a wrong method is a 405 and not a 404. It returns a copy
  // of `r`, so ids have to be stored in `r` before the call.
  auto expect = [&](std::string_view m, ServiceCall c) -> base::Result<Route, RouteError> {
    if (method != m) return base::make_unexpected(RouteError{405, "", "method not allowed"});
    r.call = c;
    return r;
  };
  if (path == "/api/v1/sessions") {
    // Two methods share this path. Anything other than POST goes through the GET check, so a PUT
    // ends as a 405.
    return method == "POST" ? expect("POST", ServiceCall::create_session) : expect("GET", ServiceCall::list_sessions);
  }
  if (path == "/api/v1/machines") return expect("GET", ServiceCall::list_machines);
  if (path == kPrivilege) return expect("GET", ServiceCall::list_privilege_requests);
  // Text that merely begins like the prefix, such as "/api/v1/privilege-requestsX", yields none,
  // which hands the path on to route(). The size test comes first so that the index is valid.
  if (!path.starts_with(kPrivilege) || path.size() == kPrivilege.size() || path[kPrivilege.size()] != '/') {
    return std::nullopt;
  }
  auto rest = path.substr(kPrivilege.size() + 1);
  auto colon = rest.find(':');
  auto id = percent_decode(rest.substr(0, colon));
  // The path has to carry an action, so an id without a colon is a 404. The slash is looked for in
  // the raw text; an encoded one may be part of the id.
  if (rest.find('/') != std::string_view::npos || colon == std::string_view::npos || !id || id->empty()) {
    return base::make_unexpected(RouteError{404, "", "no such resource"});
  }
  r.request_id = std::move(*id);
  auto action = rest.substr(colon + 1);
  if (action == "approve") return expect("POST", ServiceCall::approve_privilege_request);
  if (action == "deny") return expect("POST", ServiceCall::deny_privilege_request);
  return base::make_unexpected(RouteError{404, "", "no such resource"});
}

// "/api/v1/sessions/{s}", "/api/v1/sessions/{s}/rtc-configuration", ".../participants",
// ".../participants/{p}", ".../participants/{p}:action",
// ".../participants/{p}/peer-connections[/{id}[/candidates]]". An action
// follows a literal colon; an encoded one ("%3A") belongs to the id.
base::Result<Route, RouteError> route(std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/api/v1/sessions/";
  auto unknown = [&] { return base::make_unexpected(RouteError{404, "", "no such resource"}); };
  if (!path.starts_with(kPrefix)) return unknown();
  auto segments = split(path.substr(kPrefix.size()), '/');
  std::vector<std::string> decoded;
  for (auto s : segments) {
    // The path is split before it is decoded, so "%2F" stays inside its segment. An empty segment
    // makes the path unknown, and with it any path that ends in a slash.
    auto d = percent_decode(s);
    if (!d || s.empty()) return unknown();
    decoded.push_back(std::move(*d));
  }
  // The call given here is a placeholder that expect replaces. `decoded` has a first element
  // because split gives at least one part and the loop above has checked it.
  Route r{ServiceCall::rtc_configuration, decoded[0], std::nullopt, std::nullopt, ""};
  auto expect = [&](std::string_view m, ServiceCall c) -> base::Result<Route, RouteError> {
    if (method != m) return base::make_unexpected(RouteError{405, "", "method not allowed"});
    r.call = c;
    return r;
  };
  // Ids are positive, so 0 stands for a text that is no id: such a
  // participant is unknown like any other.
  auto participant = [&](std::string_view raw) {
    auto d = percent_decode(raw);
    r.participant_id = (d ? parse_decimal(*d) : std::nullopt).value_or(0);
  };
  // The colon is searched in the raw segment: "s1:close" closes session s1, while "s1%3Aclose"
  // holds no literal colon and names a session called "s1:close".
  if (auto colon = segments[0].find(':'); colon != std::string_view::npos) {
    auto id = percent_decode(segments[0].substr(0, colon));
    if (segments.size() != 1 || !id || id->empty() || segments[0].substr(colon + 1) != "close") return unknown();
    r.session_id = std::move(*id);
    return expect("POST", ServiceCall::close_session);
  }
  if (segments.size() == 1) return expect("GET", ServiceCall::get_session);
  if (segments.size() == 2 && segments[1] == "rtc-configuration") return expect("GET", ServiceCall::rtc_configuration);
  if (segments.size() < 2 || segments[1] != "participants") return unknown();
  if (segments.size() == 2) return expect("POST", ServiceCall::create_participant);
  std::string_view pseg = segments[2];
  auto colon = pseg.find(':');
  // An action ends the path: "7:renew" gives participant 7 and the renewal, while a further
  // segment after an action makes the path unknown.
  if (colon != std::string_view::npos) {
    if (segments.size() != 3) return unknown();
    participant(pseg.substr(0, colon));
    auto action = pseg.substr(colon + 1);
    if (action == "renew") return expect("POST", ServiceCall::renew_participant);
    if (action == "prepareMigration") return expect("POST", ServiceCall::prepare_migration);
    if (action == "commitMigration") return expect("POST", ServiceCall::commit_migration);
    return unknown();
  }
  participant(pseg);
  if (segments.size() == 3) return expect("DELETE", ServiceCall::delete_participant);
  if (segments[3] != "peer-connections") return unknown();
  if (segments.size() == 4) return expect("POST", ServiceCall::create_peer_connection);
  // Index 4 exists, because paths of up to four segments have returned above.
  auto pc = base::Uuid::parse(decoded[4]);
  // An id that is not a UUID names no peer connection this service made.
  r.peer_connection_id = pc ? *pc : base::Uuid{};
  if (segments.size() == 5) {
    // Methods other than DELETE go through the GET check, so they end as a read or a 405.
    if (method == "DELETE") return expect("DELETE", ServiceCall::delete_peer_connection);
    return expect("GET", ServiceCall::read_peer_connection);
  }
  if (segments.size() == 6 && segments[5] == "candidates") return expect("POST", ServiceCall::add_candidates);
  return unknown();
}

}  // namespace

ServiceFault ServiceFault::error(unsigned status, std::string reason, std::optional<std::string> retry_delay) {
  ServiceFault f;
  f.kind = Kind::error;
  f.status = status;
  f.reason = std::move(reason);
  f.retry_delay = std::move(retry_delay);
  return f;
}
ServiceFault ServiceFault::session_unavailable(std::optional<std::string> retry_delay) {
  return error(503, "SESSION_UNAVAILABLE", std::move(retry_delay));
}
ServiceFault ServiceFault::peer_connection_aborted() { return error(409, "PEER_CONNECTION_ABORTED"); }
ServiceFault ServiceFault::participant_not_found() { return error(404, "PARTICIPANT_NOT_FOUND"); }
ServiceFault ServiceFault::session_closed() { return error(409, "SESSION_CLOSED"); }
// The call is carried out in full and just a 2xx status is replaced, so a call that fails keeps
// its own error status.
ServiceFault ServiceFault::answer_with_status(unsigned status) {
  ServiceFault f;
  f.kind = Kind::success_status;
  f.status = status;
  return f;
}
// handle returns for this fault before it dispatches, so a stalled call is recorded but changes no
// session, participant or peer connection.
ServiceFault ServiceFault::stalled() {
  ServiceFault f;
  f.kind = Kind::stall;
  return f;
}
// The wait comes before the dispatch, so the call acts on the state as it is after the delay.
ServiceFault ServiceFault::delayed(std::chrono::milliseconds delay) {
  ServiceFault f;
  f.kind = Kind::delay;
  f.delay = delay;
  return f;
}

const std::string* RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The sizes are compared first because std::equal is given just the start of `name` and trusts
    // it to be as long as `n`. The returned pointer lives as long as this record, and the first of
    // several equal headers wins.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &v;
    }
  }
  return nullptr;
}

// Everything the request coroutines touch. It is shared because the server's handler holds a
// reference besides the DeviceService, and because Sink needs a weak one. Functions whose names
// end in _locked expect the caller to hold `mu`, which is not recursive, so they must not take it
// again.
struct DeviceService::State : std::enable_shared_from_this<DeviceService::State> {
  struct PeerConnectionRecord {
    // A record is made before the agent is asked, so that candidates reported during the answer
    // find a place. The answer, the agent's fingerprint and the authorization are filled in
    // afterwards.
    std::int64_t participant_id = 0;
    std::string answer;
    v1::SignedMessage authorization;
    DtlsFingerprint participant_fingerprint{};
    DtlsFingerprint agent_fingerprint{};
    std::vector<v1::IceCandidate> agent_candidates;
    bool complete = false;
    bool answered = false;  // until then, the agent's candidates are kept but the id is not served
  };
  struct ParticipantRecord {
    std::string session_id;
    base::Bytes public_key;
    std::string client_name;
    bool read_only = false;
    std::vector<std::string> permissions;
    base::Timestamp created_at;
    // The hash of this message goes into the participant's peer authorizations, so a renewal has
    // to replace this one before it signs those.
    v1::SignedMessage authorization;
  };
  struct SessionRecord {
    std::string machine_id;
    bool closed = false;
    std::uint64_t sequence = 0;  // the order of creation, which lists keep
    base::Timestamp created_at;
    std::optional<base::Timestamp> closed_at;
    std::optional<v1::DesktopMode> desktop;  // none: a terminal session
  };
  struct ArmedFault {
    ServiceFault fault;
    std::size_t remaining;  // 0: every request
  };

  class Sink final : public AgentCandidateSink {
   public:
    // The state owns the agent and the agent may keep the sink, so a strong reference here would
    // form a cycle that keeps all three alive.
    explicit Sink(std::weak_ptr<State> st) : st_(std::move(st)) {}
    void add_candidate(const base::Uuid& id, v1::IceCandidate candidate) override {
      if (auto st = st_.lock()) st->agent_candidate(id, std::move(candidate), false);
    }
    void candidates_complete(const base::Uuid& id) override {
      if (auto st = st_.lock()) st->agent_candidate(id, std::nullopt, true);
    }

   private:
    std::weak_ptr<State> st_;
  };

  State(std::shared_ptr<AgentLink> a, DeviceServiceOptions o) : options(std::move(o)), agent(std::move(a)) {}

  const DeviceServiceOptions options;
  const std::shared_ptr<AgentLink> agent;
  // The agent hears one call at a time, in the order the service makes them.
  base::AsyncMutex agent_mu;
  base::Notifier changed;  // a peer connection's candidates or existence changed

  // Guards the mutable state below, which is reached from the server's thread, from test threads
  // and from the agent's. Release it before a co_await that can suspend: a coroutine parked with
  // it would block the others.
  mutable std::mutex mu;
  // Signals a newly recorded request to threads in wait_for. Coroutines waiting for candidates use
  // `changed` instead, which does not block their thread.
  mutable std::condition_variable cv;
  SigningKeys keys;
  std::map<std::string, SessionRecord> sessions;
  std::uint64_t next_session_sequence = 1;
  std::vector<v1::MachineResource> machines;
  std::vector<v1::PrivilegeRequestResource> privilege_requests;  // in the order raised
  EventPublisher publisher;
  // The transparent comparison lets handle look up an action by a view into the path, without
  // building a string.
  std::map<std::string, std::function<void()>, std::less<>> test_actions;
  std::map<std::int64_t, ParticipantRecord> participants;
  std::map<base::Uuid, PeerConnectionRecord> peer_connections;
  // Starts at 1, since 0 stands for an id text that is no number.
  std::int64_t next_participant_id = 1;
  std::map<ServiceCall, std::deque<ArmedFault>> faults;
  bool wrong_participant_key = false;
  bool unpadded_signing_keys = false;
  std::optional<std::int64_t> answered_participant_id;
  std::vector<RecordedRequest> requests;

  std::chrono::system_clock::time_point now() const { return std::chrono::system_clock::now(); }

  // The agent may report from any thread, so this takes `mu` itself. Reports for an unknown or
  // completed peer connection are dropped. Past the limit the candidate is dropped too, but the
  // end marker still counts, so a waiting read is answered. The wake-up comes after the lock is
  // released, so a woken reader does not run into it.
  void agent_candidate(const base::Uuid& id, std::optional<v1::IceCandidate> candidate, bool complete) {
    {
      std::lock_guard lock(mu);
      auto it = peer_connections.find(id);
      if (it == peer_connections.end() || it->second.complete) return;
      if (candidate && it->second.agent_candidates.size() < kCandidateLimit) {
        it->second.agent_candidates.push_back(std::move(*candidate));
      }
      if (complete) it->second.complete = true;
    }
    changed.notify_all();
  }

  // Under `mu`.
  std::vector<v1::SigningKey> published_keys_locked() const {
    auto list = keys.published();
    // Works on a copy, so the keys themselves keep their padding: 32 bytes take 44 Base64
    // characters with one '=', and 43 without it. The agent's list from key_set_locked is not
    // altered.
    if (unpadded_signing_keys) {
      for (auto& k : list) {
        while (!k.public_key.empty() && k.public_key.back() == '=') k.public_key.pop_back();
      }
    }
    return list;
  }

  ServiceKeySet key_set_locked() const { return ServiceKeySet{options.issuer, keys.published()}; }

  // Under `mu`.
  std::optional<ArmedFault> take_fault_locked(ServiceCall call) {
    auto it = faults.find(call);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    // The front entry is copied before it is counted down, so the caller's value does not depend
    // on the queue. Armed for two requests, an entry goes from 2 to 1 at the first and is removed
    // at the second. At 0 it stays, and entries behind it wait until clear_faults.
    ArmedFault f = it->second.front();
    if (f.remaining == 1) {
      it->second.pop_front();
    } else if (f.remaining > 1) {
      --it->second.front().remaining;
    }
    return f;
  }

  v1::RtcConfiguration rtc_configuration() const {
    v1::RtcConfiguration c = options.rtc_configuration;
    // A default timestamp means that the options name no expiry. An hour is then added to the
    // current time on each call, so replies carry a fresh one; a configured expiry is sent
    // unchanged.
    if (c.expires_at == base::Timestamp{}) c.expires_at = timestamp_of(now() + std::chrono::hours(1));
    return c;
  }

  // Under `mu`: a signed participant authorization for the participant's
  // current record.
  v1::SignedMessage participant_authorization_locked(std::int64_t id, const ParticipantRecord& p,
                                                     const std::string& machine_id, bool wrong_key) const {
    control::Authorization a;
    a.issuer = options.issuer;
    a.machine_id = machine_id;
    a.session_id = p.session_id;
    a.participant_id = static_cast<std::uint64_t>(id);
    a.user_id = options.user_id;
    a.display_name = options.user_name;
    a.client_name = p.client_name;
    if (wrong_key) {
      // The signature stays valid and just the key differs from the one the participant sent, so a
      // client has to compare the two to notice. Renewals pass false and carry the right key
      // again.
      a.participant_public_key = base::Bytes::copy_from(crypto::Ed25519KeyPair::generate().public_key());
    } else {
      a.participant_public_key = p.public_key;
    }
    a.read_only = p.read_only;
    // One reading of the clock serves both times, so they lie exactly one authorization_lifetime
    // apart.
    auto t = now();
    a.issued_at = proto_time(timestamp_of(t));
    a.expires_at = proto_time(timestamp_of(t + options.authorization_lifetime));
    return keys.sign(kAuthorizationScope, a.encode());
  }

  // Under `mu`.
  v1::SignedMessage peer_authorization_locked(const base::Uuid& pc_id, const PeerConnectionRecord& pc,
                                              const ParticipantRecord& p, const std::string& machine_id) const {
    transport::PeerAuthorization a;
    a.issuer = options.issuer;
    a.machine_id = machine_id;
    a.session_id = p.session_id;
    a.participant_id = static_cast<std::uint64_t>(pc.participant_id);
    a.peer_connection_id = base::Bytes::copy_from(std::span<const std::uint8_t>(pc_id.bytes()));
    a.participant_fingerprint_sha256 = bytes_of(pc.participant_fingerprint);
    a.agent_fingerprint_sha256 = bytes_of(pc.agent_fingerprint);
    // Ties this authorization to the exact bytes of the participant's own, which therefore has to
    // be signed and stored in `p` before this runs.
    a.participant_authorization_sha256 = sha256(p.authorization.message);
    auto t = now();
    a.issued_at = proto_time(timestamp_of(t));
    a.expires_at = proto_time(timestamp_of(t + options.authorization_lifetime));
    // The lease is a span of its own, counted from the same moment as the expiry above but set by
    // another option.
    a.lease_expires_at = proto_time(timestamp_of(t + options.lease));
    return keys.sign(kPeerAuthorizationScope, a.encode());
  }

  AgentParticipant agent_participant_locked(std::int64_t id, const ParticipantRecord& p) const {
    // Sessions are marked closed rather than erased, so the lookup finds the session of any
    // participant.
    return AgentParticipant{p.session_id, sessions.at(p.session_id).machine_id, id, p.public_key, p.authorization};
  }

  // ---- sessions, machines and privilege requests ----

  void publish(const std::string& name, nlohmann::json data) {
    // The publisher is copied under the lock and called after it, so a publisher that calls back
    // into the service does not deadlock. Callers must have released `mu` for the same reason.
    // Without a publisher the event is dropped.
    EventPublisher p;
    {
      std::lock_guard lock(mu);
      p = publisher;
    }
    if (p) p(ServiceEvent{name, data.dump()});
  }

  // Under `mu`.
  v1::SessionResource session_resource_locked(const std::string& id, const SessionRecord& s) const {
    v1::SessionResource out;
    if (s.closed) out.close_reason = v1::SessionCloseReason::close_requested;
    out.closed_at = s.closed_at;
    out.created_at = s.created_at;
    if (s.desktop) out.desktop = v1::DesktopState{":1", *s.desktop};
    out.id = id;
    // add_session accepts any text as a machine id; one that is no UUID is shown as the zero UUID.
    out.machine_id = base::Uuid::parse(s.machine_id).value_or(base::Uuid{});
    out.process_connected = !s.closed;
    out.state = s.closed ? v1::SessionState::closed : v1::SessionState::open;
    out.user.id = base::Uuid::parse(options.user_id).value_or(base::Uuid{});
    out.user.name = options.user_name;
    out.username = "tester";
    return out;
  }

  // Under `mu`.
  bool machine_listed_locked(const base::Uuid& id) const {
    return std::any_of(machines.begin(), machines.end(), [&](const auto& m) { return m.id == id; });
  }

  struct PageQuery {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
  };

  static base::Result<PageQuery, CannedReply> page_query(std::string_view query) {
    PageQuery q;
    // Each entry is a name, its destination and its upper limit; an absent parameter keeps the
    // default. page_size=101 is refused. The limits also keep the product in page_of within 64
    // bits, as it stays below INT32_MAX × 100.
    for (auto [name, target, max] : {std::tuple{"page", &q.page, INT32_MAX}, std::tuple{"page_size", &q.page_size, 100}}) {
      auto text = query_value(query, name);
      if (!text) continue;
      auto v = parse_decimal(*text);
      if (!v || *v < 1 || *v > max) return base::make_unexpected(bad_request(std::string(name) + " is out of range"));
      *target = *v;
    }
    return q;
  }

  // One page of `all`, and how many there are.
  template <typename List, typename T>
  static List page_of(std::vector<T> all, const PageQuery& q) {
    List out;
    out.page = q.page;
    out.page_size = q.page_size;
    out.total_count = static_cast<std::int64_t>(all.size());
    // With 45 items and 20 per page, page 3 runs from 40 to 45. Page 4 would start at 60, which is
    // clamped to 45 and gives an empty page, while total_count still says 45.
    const auto first = static_cast<std::size_t>(std::min<std::int64_t>((q.page - 1) * q.page_size, out.total_count));
    const auto last = std::min(all.size(), first + static_cast<std::size_t>(q.page_size));
    out.items.assign(std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(first)),
                     std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(last)));
    return out;
  }

  // UUIDs compare in either letter case, other ids as they are.
  static bool same_id(const std::string& a, const std::string& b) {
    // Session and user filters come from a caller who may write a UUID in capitals. If either text
    // is no UUID, the two have to be equal byte for byte.
    auto ua = base::Uuid::parse(a);
    auto ub = base::Uuid::parse(b);
    return ua && ub ? *ua == *ub : a == b;
  }

  CannedReply list_sessions(std::string_view query) {
    auto q = page_query(query);
    if (!q) return q.error();
    auto machine = query_value(query, "machine_id");
    auto user = query_value(query, "user_id");
    auto include_closed = query_value(query, "include_closed");
    // Just the two literal words are accepted, so "1" or "True" is a 400. Without the parameter
    // closed sessions are left out, as with "false".
    if (include_closed && *include_closed != "true" && *include_closed != "false") {
      return bad_request("include_closed is not a boolean");
    }
    std::lock_guard lock(mu);
    std::vector<std::pair<std::uint64_t, v1::SessionResource>> found;
    for (const auto& [id, s] : sessions) {
      if (machine && !same_id(*machine, s.machine_id)) continue;
      if (user && !same_id(*user, options.user_id)) continue;
      if (s.closed && include_closed != "true") continue;
      found.emplace_back(s.sequence, session_resource_locked(id, s));
    }
    // The map is ordered by id, which says nothing about age, so the sessions are put in order of
    // creation before the page is cut.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<v1::SessionResource> items;
    for (auto& f : found) items.push_back(std::move(f.second));
    return json_reply(200, page_of<v1::SessionList>(std::move(items), *q));
  }

  CannedReply get_session(const Route& r) {
    std::lock_guard lock(mu);
    auto it = sessions.find(r.session_id);
    if (it == sessions.end()) return error_reply(404, "SESSION_NOT_FOUND", "no such session");
    return json_reply(200, session_resource_locked(it->first, it->second));
  }

  // The session ends for every participant, as an operator's close does.
  base::Task<CannedReply> close_session_call(const Route& r) {
    std::vector<std::int64_t> ended;
    v1::SessionResource closed;
    {
      std::lock_guard lock(mu);
      auto it = sessions.find(r.session_id);
      if (it == sessions.end()) co_return error_reply(404, "SESSION_NOT_FOUND", "no such session");
      // Closing a closed session is allowed: nothing changes, `ended` stays empty, and the reply
      // shows the session with its first closing time.
      if (!it->second.closed) {
        it->second.closed = true;
        it->second.closed_at = timestamp_of(now());
        for (const auto& [id, p] : participants) {
          if (p.session_id == r.session_id) ended.push_back(id);
        }
        // The ids are collected first because this call erases from the map that the loop above
        // walks.
        for (auto id : ended) forget_participant_locked(id);
      }
      closed = session_resource_locked(it->first, it->second);
    }
    // `mu` is free from here on, as both the publisher and the agent are called without it. The
    // records are gone by now, so a woken read answers with an error. The reply waits until the
    // agent has heard of each ended participant.
    changed.notify_all();
    if (!ended.empty()) {
      announce_ended(r.session_id, ended, "session_closed");
      co_await tell_ended(r.session_id, std::move(ended));
    }
    co_return json_reply(200, closed);
  }

  CannedReply create_session(const std::string& body) {
    auto request = json::from_json<v1::CreateSessionRequest>(body);
    if (!request) return bad_request("the body is not a session request: " + request.error().message());
    std::lock_guard lock(mu);
    if (!machine_listed_locked(request->machine_id)) return error_reply(404, "MACHINE_NOT_FOUND", "no such machine");
    const std::string machine_id = request->machine_id.to_string();
    // One open desktop session per machine: a second request gets a 409 whose metadata names the
    // existing session, so the caller can go to it. A request without a desktop is not limited by
    // this.
    if (request->desktop) {
      for (const auto& [id, s] : sessions) {
        if (!s.closed && s.desktop && same_id(s.machine_id, machine_id)) {
          return error_reply(409, "USER_HAS_DESKTOP_SESSION", "the user has a desktop session on the machine",
                             std::nullopt, {{"sessionId", id}});
        }
      }
    }
    // Sessions are not erased, so closed ones count towards the limit as well.
    if (sessions.size() >= kRecordLimit) return error_reply(429, "", "too many sessions");
    std::string id = random_uuid().to_string();
    SessionRecord& s = sessions[id];
    s.machine_id = machine_id;
    s.sequence = next_session_sequence++;
    s.created_at = timestamp_of(now());
    if (request->desktop) s.desktop = request->desktop->mode;
    return json_reply(201, session_resource_locked(id, s));
  }

  CannedReply list_machines(std::string_view query) {
    auto q = page_query(query);
    if (!q) return q.error();
    // Without a keyword this is the empty string, which find locates in any name, so all machines
    // match.
    auto keyword = query_value(query, "keyword").value_or("");
    std::lock_guard lock(mu);
    std::vector<v1::MachineResource> items;
    for (const auto& m : machines) {
      if (m.name.find(keyword) != std::string::npos || m.hostname.find(keyword) != std::string::npos) {
        items.push_back(m);
      }
    }
    return json_reply(200, page_of<v1::MachineList>(std::move(items), *q));
  }

  // Under `mu`: a pending request whose time is up becomes expired.
  void expire_locked(v1::PrivilegeRequestResource& p) const {
    // Expiry is applied when a request is listed, looked up or decided, since no timer runs for
    // it. The pairs compare seconds first and nanoseconds second, and the moment of expires_at
    // itself already counts as expired. Decided requests keep their state.
    const auto t = timestamp_of(now());
    if (p.state == v1::PrivilegeRequestState::pending &&
        std::pair(p.expires_at.seconds, p.expires_at.nanos) <= std::pair(t.seconds, t.nanos)) {
      p.state = v1::PrivilegeRequestState::expired;
    }
  }

  CannedReply list_privilege_requests(std::string_view query) {
    auto q = page_query(query);
    if (!q) return q.error();
    std::optional<v1::PrivilegeRequestState> state;
    if (auto text = query_value(query, "state")) {
      using S = v1::PrivilegeRequestState;
      for (S candidate : {S::pending, S::approved, S::denied, S::expired, S::cancelled}) {
        // The words are compared with the codec's own names, so the filter accepts the spelling
        // that the JSON replies use.
        if (json::name_of(candidate) == *text) state = candidate;
      }
      if (!state) return bad_request("state is not a privilege request state");
    }
    auto machine = query_value(query, "machine_id");
    std::lock_guard lock(mu);
    std::vector<v1::PrivilegeRequestResource> items;
    for (auto& p : privilege_requests) {
      // Runs before the filter, so a request whose time is up is not listed under state=pending
      // but under its new state.
      expire_locked(p);
      if (state && p.state != *state) continue;
      if (machine && !same_id(*machine, p.machine_id.to_string())) continue;
      items.push_back(p);
    }
    return json_reply(200, page_of<v1::PrivilegeRequestList>(std::move(items), *q));
  }

  CannedReply decide_privilege_request(const Route& r, const std::string& body, bool approve) {
    std::optional<std::string> reason;
    // An approval ignores its body. A denial may come without one, which leaves the reason unset.
    if (!approve && !body.empty()) {
      auto parsed = json::from_json<v1::ReasonBody>(body);
      if (!parsed) return bad_request("the body is not a reason: " + parsed.error().message());
      reason = parsed->reason;
    }
    v1::PrivilegeRequestResource decided;
    {
      std::lock_guard lock(mu);
      auto id = base::Uuid::parse(r.request_id);
      auto it = std::find_if(privilege_requests.begin(), privilege_requests.end(),
                             [&](const auto& p) { return id && p.id == *id; });
      if (it == privilege_requests.end()) {
        return error_reply(404, "PRIVILEGE_REQUEST_NOT_FOUND", "no such privilege request");
      }
      // Expiry is settled before the state is tested, so a decision that comes too late gets the
      // 409 instead of succeeding.
      expire_locked(*it);
      if (it->state != v1::PrivilegeRequestState::pending) {
        return error_reply(409, "PRIVILEGE_REQUEST_NOT_PENDING", "the privilege request is decided already");
      }
      it->state = approve ? v1::PrivilegeRequestState::approved : v1::PrivilegeRequestState::denied;
      it->decided_at = timestamp_of(now());
      it->decided_by = v1::PrivilegeDecider::user;
      it->reason = reason;
      // The copy is taken under the lock, because `it` may dangle once another request is appended
      // to the vector.
      decided = *it;
    }
    publish("marquen.norla.privilege.decided", {{"id", decided.id.to_string()}});
    return json_reply(200, decided);
  }

  // Shared by the test control and the HTTP test path. A draft without a machine goes to the first
  // one listed, and errors come back as plain text that each caller wraps in its own way. The
  // event is published after the lock is released, as publish takes it again.
  base::Result<v1::PrivilegeRequestResource, std::string> raise(PrivilegeRequestDraft draft) {
    v1::PrivilegeRequestResource p;
    {
      std::lock_guard lock(mu);
      if (!draft.machine_id) {
        if (machines.empty()) return base::make_unexpected(std::string("no machine is listed"));
        draft.machine_id = machines.front().id;
      }
      if (!machine_listed_locked(*draft.machine_id)) {
        return base::make_unexpected("machine " + draft.machine_id->to_string() + " is not listed");
      }
      // Decided and expired requests stay in the list and count towards the limit.
      if (privilege_requests.size() >= kRecordLimit) return base::make_unexpected(std::string("too many requests"));
      const auto t = now();
      p.command_line = draft.command_line;
      p.created_at = timestamp_of(t);
      p.expires_at = timestamp_of(t + draft.lifetime);
      p.id = random_uuid();
      p.machine_id = *draft.machine_id;
      p.pam_service = draft.pam_service;
      p.remote_host = "";
      p.tty = draft.tty;
      p.username = draft.username;
      for (const auto& [id, s] : sessions) {
        // There is no break, so with several open sessions on the machine the last one in the
        // order of ids is named.
        if (!s.closed && same_id(s.machine_id, p.machine_id.to_string())) p.session_id = id;
      }
      privilege_requests.push_back(p);
    }
    publish("marquen.norla.privilege.requested", {{"id", p.id.to_string()}});
    return p;
  }

  // "POST /test/privilege-requests" with an optional JSON body naming
  // "machine_id", "username" and "command_line".
  CannedReply raise_call(const std::string& body) {
    PrivilegeRequestDraft draft;
    if (!body.empty()) {
      // The third argument turns exceptions off: a syntax error gives a discarded value, which is
      // no object and so gets the same 400 as an array or a number.
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (!j.is_object()) return bad_request("the body is not a JSON object");
      // A missing key is accepted and leaves `out` as it was, so the draft's default remains. A
      // value of another type or of more than 256 bytes is refused.
      auto text = [&](const char* key, std::string& out) -> bool {
        auto it = j.find(key);
        if (it == j.end()) return true;
        if (!it->is_string() || it->get_ref<const std::string&>().size() > 256) return false;
        out = it->get<std::string>();
        return true;
      };
      std::string machine;
      if (!text("machine_id", machine) || !text("username", draft.username) ||
          !text("command_line", draft.command_line)) {
        return bad_request("machine_id, username and command_line are short strings");
      }
      // An empty machine_id counts as none given, which lets raise choose the machine.
      if (!machine.empty()) {
        auto id = base::Uuid::parse(machine);
        if (!id) return bad_request("machine_id is not a UUID");
        draft.machine_id = *id;
      }
    }
    auto raised = raise(std::move(draft));
    if (!raised) return error_reply(409, "", raised.error());
    return json_reply(201, *raised);
  }

  // Looks up a participant of a session; an error reply when the session
  // or the participant is not there.
  std::optional<CannedReply> check_participant_locked(const Route& r) const {
    auto s = sessions.find(r.session_id);
    if (s == sessions.end()) return error_reply(404, "SESSION_NOT_FOUND", "no such session");
    if (s->second.closed) return error_reply(409, "SESSION_CLOSED", "the session is closed");
    // The checks go from the session inwards and stop where the route stops. No error therefore
    // means that whatever the route names exists, and callers rely on that when they use at()
    // under the same lock.
    if (!r.participant_id) return std::nullopt;
    auto p = participants.find(*r.participant_id);
    // Ids are numbered across all sessions, so a participant asked for under another session is
    // reported as unknown.
    if (p == participants.end() || p->second.session_id != r.session_id) {
      return error_reply(404, "PARTICIPANT_NOT_FOUND", "no such participant");
    }
    if (!r.peer_connection_id) return std::nullopt;
    auto pc = peer_connections.find(*r.peer_connection_id);
    // An id that is not answered yet, or belongs to another participant, looks the same as one
    // that does not exist.
    if (pc == peer_connections.end() || !pc->second.answered || pc->second.participant_id != *r.participant_id) {
      return error_reply(404, "PEER_CONNECTION_NOT_FOUND", "no such peer connection");
    }
    return std::nullopt;
  }

  // An error reply when the session's machine is listed offline.
  std::optional<CannedReply> check_machine_online_locked(const std::string& session_id) const {
    // Call this after check_participant_locked under the same lock, since at() needs the session
    // to exist. A machine that is not listed at all does not count as offline.
    const auto machine = base::Uuid::parse(sessions.at(session_id).machine_id);
    for (const auto& m : machines) {
      if (machine && m.id == *machine && !m.online) return error_reply(409, "MACHINE_OFFLINE", "the machine is offline");
    }
    return std::nullopt;
  }

  // Registers a peer connection, has the agent answer it and signs its peer
  // authorization. The peer connection is forgotten again when that fails.
  base::Task<base::Result<v1::PeerConnection, CannedReply>> open_peer_connection(std::int64_t participant_id,
                                                                               const std::string& offer) {
    // The fingerprint goes into the peer authorization later. It is checked before anything is
    // registered, so a bad offer leaves nothing to undo.
    auto offered = virtualdesktop::peer::sdp_fingerprint(offer);
    if (!offered) {
      co_return base::make_unexpected(bad_request("the offer has no usable fingerprint: " + std::string(offered.error().text)));
    }
    base::Uuid id = random_uuid();
    AgentOffer agent_offer;
    {
      std::lock_guard lock(mu);
      const auto& p = participants.at(participant_id);
      PeerConnectionRecord pc;
      pc.participant_id = participant_id;
      pc.participant_fingerprint = *offered;
      // Registered before the agent is called, as agent_candidate drops reports for an id it does
      // not find. The offer is then assembled as a copy, so the lock need not be held while the
      // agent works.
      peer_connections.emplace(id, std::move(pc));
      agent_offer = AgentOffer{agent_participant_locked(participant_id, p), id, offer, key_set_locked()};
    }
    auto forget = [&] {
      std::lock_guard lock(mu);
      peer_connections.erase(id);
    };
    // Held from the offer until the agent has taken its authorization, so no other agent call
    // comes between the two.
    auto guard = co_await agent_mu.lock();
    auto answer = co_await agent->answer_offer(agent_offer, std::make_shared<Sink>(weak_from_this()));
    if (!answer) {
      forget();
      co_return base::make_unexpected(
          error_reply(409, "PEER_CONNECTION_ABORTED", "the agent did not answer: " + answer.error().text));
    }
    auto answered = virtualdesktop::peer::sdp_fingerprint(*answer);
    if (!answered) {
      forget();
      co_await agent->close_peer_connection(id);  // the agent answered a peer connection no one will use
      co_return base::make_unexpected(error_reply(
          409, "PEER_CONNECTION_ABORTED", "the agent's answer has no usable fingerprint: " + std::string(answered.error().text)));
    }
    AgentAuthorization authorization;
    {
      std::lock_guard lock(mu);
      auto pit = participants.find(participant_id);
      auto it = peer_connections.find(id);
      // The participant may have been removed while the agent was answering. No close is sent
      // here, because whoever removed the participant tells the agent with participant_ended,
      // which waits its turn on agent_mu.
      if (pit == participants.end() || it == peer_connections.end()) {
        co_return base::make_unexpected(error_reply(404, "PARTICIPANT_NOT_FOUND", "the participant ended meanwhile"));
      }
      it->second.answer = *answer;
      it->second.agent_fingerprint = *answered;
      // Can be signed no earlier than this, as it names the fingerprints of both ends.
      it->second.authorization =
          peer_authorization_locked(id, it->second, pit->second, sessions.at(pit->second.session_id).machine_id);
      authorization = AgentAuthorization{agent_participant_locked(participant_id, pit->second), id,
                                         it->second.authorization, key_set_locked()};
    }
    auto authorized = co_await agent->authorize(authorization);
    if (!authorized) {
      // The id is dropped here before the agent is told to close it, so candidates it still
      // reports for it are ignored.
      forget();
      co_await agent->close_peer_connection(id);
      co_return base::make_unexpected(
          error_reply(409, "PEER_CONNECTION_ABORTED", "the agent refused its authorization: " + authorized.error().text));
    }
    guard.unlock();
    std::lock_guard lock(mu);
    // The lock was released during authorize, so the record is looked up once more. Everything in
    // the reply is read now, including candidates that arrived in the meantime.
    auto it = peer_connections.find(id);
    if (it == peer_connections.end()) {
      co_return base::make_unexpected(error_reply(404, "PARTICIPANT_NOT_FOUND", "the participant ended meanwhile"));
    }
    // From here on reads, uploads, deletions and renewals find this peer connection. The agent
    // already has its authorization by then.
    it->second.answered = true;
    co_return v1::PeerConnection{it->second.answer, it->second.authorization, it->second.agent_candidates,
                                 it->second.complete, id};
  }

  base::Task<CannedReply> rtc_configuration_call(const Route& r) {
    std::lock_guard lock(mu);
    if (auto e = check_participant_locked(r)) co_return *e;
    co_return json_reply(200, rtc_configuration());
  }

  base::Task<CannedReply> create_participant(const Route& r, const std::string& body) {
    auto request = json::from_json<v1::CreateParticipantRequest>(body);
    if (!request) co_return bad_request("the body is not a participant request: " + request.error().message());
    auto key = base::decode_base64(request->public_key);
    // The length is that of the decoded key, so a well-formed Base64 text of another size is
    // refused as well.
    if (!key || key->size() != crypto::kEd25519PublicKeySize) {
      co_return bad_request("public_key is not a Base64 Ed25519 key");
    }
    std::string client_name = request->client_name.value_or("");
    if (client_name.size() > kClientNameLimit) co_return bad_request("client_name is longer than 64 bytes");
    std::int64_t id = 0;
    {
      std::lock_guard lock(mu);
      // The route of this call names no participant, so this looks at the session alone.
      if (auto e = check_participant_locked(r)) co_return *e;
      if (auto e = check_machine_online_locked(r.session_id)) co_return *e;
      // The number is used up even if the agent then refuses the offer, so an id is not given out
      // twice.
      id = next_participant_id++;
      ParticipantRecord p;
      p.session_id = r.session_id;
      p.public_key = *key;
      p.client_name = client_name;
      p.read_only = request->read_only.value_or(false);
      if (request->permissions) {
        for (auto s : *request->permissions) p.permissions.emplace_back(json::name_of(s));
      }
      p.created_at = timestamp_of(now());
      // Signed after the fields above are set, since it copies them, and before the peer
      // connection opens, whose authorization holds the hash of this message.
      p.authorization =
          participant_authorization_locked(id, p, sessions.at(r.session_id).machine_id, wrong_participant_key);
      participants.emplace(id, std::move(p));
    }
    auto pc = co_await open_peer_connection(id, request->offer);
    std::lock_guard lock(mu);
    auto pit = participants.find(id);
    if (!pc) {
      // Undoes the registration. The participant may be gone already if its session was closed
      // during the wait, hence the test.
      if (pit != participants.end()) participants.erase(pit);
      co_return pc.error();
    }
    if (pit == participants.end()) co_return error_reply(404, "PARTICIPANT_NOT_FOUND", "the participant ended meanwhile");
    const ParticipantRecord& p = pit->second;
    v1::CreateParticipantResponse out;
    out.authorization = p.authorization;
    out.lease_expires_at = timestamp_of(now() + options.lease);
    out.participant.client_name = p.client_name;
    out.participant.created_at = p.created_at;
    // An override changes just the id in this reply. The record and the signed authorization keep
    // the real one, so a client that compares them sees two different ids.
    out.participant.id = answered_participant_id.value_or(id);
    out.participant.permissions = p.permissions;
    out.participant.read_only = p.read_only;
    out.participant.source_address = "127.0.0.1";
    out.participant.user.id = base::Uuid::parse(options.user_id).value_or(base::Uuid{});
    out.participant.user.name = options.user_name;
    out.peer_connection = std::move(*pc);
    out.rtc_configuration = rtc_configuration();
    out.signing_keys = published_keys_locked();
    co_return json_reply(201, out);
  }

  base::Task<CannedReply> renew_participant(const Route& r, const std::string& body) {
    auto request = json::from_json<v1::RenewParticipantRequest>(body);
    if (!request) co_return bad_request("the body is not a renewal: " + request.error().message());
    v1::RenewParticipantResponse out;
    std::vector<AgentAuthorization> renewed;
    {
      std::lock_guard lock(mu);
      if (auto e = check_participant_locked(r)) co_return *e;
      auto& p = participants.at(*r.participant_id);
      const std::string& machine_id = sessions.at(r.session_id).machine_id;
      // Replaced first, because each peer authorization signed in the loop below carries the hash
      // of this message.
      p.authorization = participant_authorization_locked(*r.participant_id, p, machine_id, false);
      out.authorization = p.authorization;
      out.lease_expires_at = timestamp_of(now() + options.lease);
      for (auto& [id, pc] : peer_connections) {
        // A peer connection still waiting for its answer is skipped; open_peer_connection signs
        // that one itself once the agent has answered, using the participant authorization current
        // by then.
        if (pc.participant_id != *r.participant_id || !pc.answered) continue;
        pc.authorization = peer_authorization_locked(id, pc, p, machine_id);
        out.peer_authorizations.push_back(pc.authorization);
        // Collected as copies under the lock and sent after it, since the agent is awaited and the
        // records may change meanwhile.
        renewed.push_back(AgentAuthorization{agent_participant_locked(*r.participant_id, p), id, pc.authorization,
                                             key_set_locked()});
      }
      out.rtc_configuration = rtc_configuration();
      out.signing_keys = published_keys_locked();
    }
    {
      // The agent hears the renewed authorizations before the participant does, so both ends have
      // them once the reply arrives. The first refusal ends the call with a 500.
      auto guard = co_await agent_mu.lock();
      for (const auto& a : renewed) {
        auto done = co_await agent->authorize(a);
        if (!done) co_return error_reply(500, "", "the agent refused a renewed authorization: " + done.error().text);
      }
    }
    co_return json_reply(200, out);
  }

  base::Task<CannedReply> delete_participant(const Route& r) {
    {
      std::lock_guard lock(mu);
      if (auto e = check_participant_locked(r)) co_return *e;
      forget_participant_locked(*r.participant_id);
    }
    // The records are gone already, so a read held for this participant wakes and answers 404
    // while the agent is still waiting to be told.
    changed.notify_all();
    announce_ended(r.session_id, {*r.participant_id}, "deleted");
    auto guard = co_await agent_mu.lock();
    co_await agent->participant_ended(r.session_id, *r.participant_id);
    co_return no_content();
  }

  void announce_ended(const std::string& session_id, const std::vector<std::int64_t>& ids, const char* reason) {
    for (auto id : ids) {
      // The participant id travels as text here, not as a JSON number. One event is sent per
      // participant.
      publish("marquen.norla.participant.ended",
              {{"session_id", session_id}, {"participant_id", std::to_string(id)}, {"reason", reason}});
    }
  }

  // Peer connections go together with their participant, so none is left without an owner. The
  // caller still has to wake `changed` and tell the agent, both after releasing `mu`.
  void forget_participant_locked(std::int64_t id) {
    participants.erase(id);
    std::erase_if(peer_connections, [&](const auto& e) { return e.second.participant_id == id; });
  }

  base::Task<CannedReply> create_peer_connection(const Route& r, const std::string& body) {
    auto request = json::from_json<v1::CreatePeerConnectionRequest>(body);
    if (!request) co_return bad_request("the body is not a peer connection request: " + request.error().message());
    {
      // The lock is given up again before the agent is involved, which is why open_peer_connection
      // repeats its lookups after each wait.
      std::lock_guard lock(mu);
      if (auto e = check_participant_locked(r)) co_return *e;
      if (auto e = check_machine_online_locked(r.session_id)) co_return *e;
    }
    auto pc = co_await open_peer_connection(*r.participant_id, request->offer);
    if (!pc) co_return pc.error();
    co_return json_reply(201, *pc);
  }

  base::Task<CannedReply> read_peer_connection(const Route& r, std::string_view query) {
    // How many candidates the caller has already. With the default 0 the first candidate is enough
    // to end the wait.
    std::int32_t known = 0;
    if (auto text = query_value(query, "known_candidates")) {
      auto v = parse_decimal(*text);
      if (!v || *v < 0 || *v > INT32_MAX) co_return bad_request("known_candidates is not a count");
      known = static_cast<std::int32_t>(*v);
    }
    auto deadline = std::chrono::steady_clock::now() + options.candidate_hold;
    for (;;) {
      // Registered before the state is read: a change between the check and the wait then still
      // wakes this loop. In the reverse order it would be missed and the reply held until the
      // deadline.
      auto waiter = changed.register_waiter();
      {
        std::lock_guard lock(mu);
        // Checked in each round, as the participant or the peer connection may have been removed
        // during the wait. The at() below depends on it.
        if (auto e = check_participant_locked(r)) co_return *e;
        const auto& pc = peer_connections.at(*r.peer_connection_id);
        auto left = deadline - std::chrono::steady_clock::now();
        // With known_candidates=2 and two candidates stored the reply is held; a third one
        // releases it with the full list of three, not just the new one. At the deadline the
        // unchanged list goes out, also as a 200.
        if (pc.agent_candidates.size() > static_cast<std::size_t>(known) || pc.complete || left <= left.zero()) {
          co_return json_reply(200, v1::PeerConnection{pc.answer, pc.authorization, pc.agent_candidates, pc.complete,
                                                       *r.peer_connection_id});
        }
      }
      (void)co_await base::timeout(deadline - std::chrono::steady_clock::now(),
                             wait_for_change(std::move(waiter)));
    }
  }

  base::Task<CannedReply> delete_peer_connection(const Route& r) {
    {
      std::lock_guard lock(mu);
      if (auto e = check_participant_locked(r)) co_return *e;
      peer_connections.erase(*r.peer_connection_id);
    }
    // Wakes reads held for this id, which then answer 404. The agent is told afterwards, in turn
    // with its other calls.
    changed.notify_all();
    auto guard = co_await agent_mu.lock();
    co_await agent->close_peer_connection(*r.peer_connection_id);
    co_return no_content();
  }

  base::Task<CannedReply> add_candidates(const Route& r, const std::string& body) {
    auto request = json::from_json<v1::AddCandidatesRequest>(body);
    if (!request) co_return bad_request("the body is not a candidate upload: " + request.error().message());
    {
      std::lock_guard lock(mu);
      if (auto e = check_participant_locked(r)) co_return *e;
    }
    // Held for the whole upload, so the candidates and the end marker reach the agent in order and
    // without another call in between. A refusal stops the upload, and the candidates before it
    // stay delivered.
    auto guard = co_await agent_mu.lock();
    if (request->candidates) {
      for (const auto& c : *request->candidates) {
        auto done = co_await agent->add_participant_candidate(*r.peer_connection_id, c);
        if (!done) co_return error_reply(500, "", "the agent refused a candidate: " + done.error().text);
      }
    }
    if (request->end_of_candidates.value_or(false)) {
      auto done = co_await agent->participant_candidates_complete(*r.peer_connection_id);
      if (!done) co_return error_reply(500, "", "the agent refused the end of candidates: " + done.error().text);
    }
    co_return no_content();
  }

  base::Task<CannedReply> migration_step(const Route& r, const std::string& body, MigrationPhase phase) {
    auto request = json::from_json<v1::MigrationStep>(body);
    if (!request) co_return bad_request("the body is not a migration step: " + request.error().message());
    {
      std::lock_guard lock(mu);
      if (auto e = check_participant_locked(r)) co_return *e;
    }
    auto guard = co_await agent_mu.lock();
    // The checkpoint passes through in both directions as bytes that are not looked into here.
    // Prepare and commit differ in `phase` alone, and no order between them is checked.
    auto answer = co_await agent->migrate(AgentMigrationStep{r.session_id, *r.participant_id, phase, request->checkpoint});
    if (!answer) co_return error_reply(409, "MIGRATION_REFUSED", "the agent refused the step: " + answer.error().text);
    co_return json_reply(200, v1::MigrationStep{*answer});
  }

  base::Task<void> tell_ended(std::string session_id, std::vector<std::int64_t> ids) {
    // Keeps the state alive across the waits below, since this may run detached. The arguments are
    // taken by value for the same reason: the caller's objects may be gone by the time they are
    // read.
    auto self = shared_from_this();
    auto guard = co_await agent_mu.lock();
    for (auto id : ids) co_await agent->participant_ended(session_id, id);
  }

  // Owns the registration while it waits. base::timeout takes a task, so the wait is wrapped in
  // one.
  static base::Task<void> wait_for_change(base::Notifier::Registration waiter) { co_await waiter.wait(); }

  base::Task<CannedReply> dispatch(const Route& r, const ReceivedRequest& req, std::string_view query) {
    // The switch has no default, so a compiler can point out a new call without a case. Calls that
    // do not involve the agent or a wait are plain functions.
    switch (r.call) {
      case ServiceCall::rtc_configuration: co_return co_await rtc_configuration_call(r);
      case ServiceCall::create_participant: co_return co_await create_participant(r, req.body);
      case ServiceCall::renew_participant: co_return co_await renew_participant(r, req.body);
      case ServiceCall::delete_participant: co_return co_await delete_participant(r);
      case ServiceCall::create_peer_connection: co_return co_await create_peer_connection(r, req.body);
      case ServiceCall::read_peer_connection: co_return co_await read_peer_connection(r, query);
      case ServiceCall::delete_peer_connection: co_return co_await delete_peer_connection(r);
      case ServiceCall::add_candidates: co_return co_await add_candidates(r, req.body);
      case ServiceCall::prepare_migration: co_return co_await migration_step(r, req.body, MigrationPhase::prepare);
      case ServiceCall::commit_migration: co_return co_await migration_step(r, req.body, MigrationPhase::commit);
      case ServiceCall::list_sessions: co_return list_sessions(query);
      case ServiceCall::create_session: co_return create_session(req.body);
      case ServiceCall::get_session: co_return get_session(r);
      case ServiceCall::close_session: co_return co_await close_session_call(r);
      case ServiceCall::list_machines: co_return list_machines(query);
      case ServiceCall::list_privilege_requests: co_return list_privilege_requests(query);
      case ServiceCall::approve_privilege_request: co_return decide_privilege_request(r, req.body, true);
      case ServiceCall::deny_privilege_request: co_return decide_privilege_request(r, req.body, false);
    }
    co_return error_reply(500, "", "unknown call");
  }

  base::Task<CannedReply> handle(ReceivedRequest req) {
    // `req` is taken by value, so the coroutine owns the text that `target`, `path` and `query`
    // point into across all its waits.
    std::string_view target = req.target;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    // Test paths are handled before the recording, the token check and the faults, so they do not
    // show up in requests() and need no token.
    if (path == "/test/privilege-requests" && req.method == "POST") co_return raise_call(req.body);
    if (path.starts_with("/test/") && req.method == "POST") {
      std::function<void()> action;
      {
        std::lock_guard lock(mu);
        // Six characters, the length of "/test/", are cut off to get the name. The action is
        // copied out and run after the lock is released, so it may use the service's own controls.
        if (auto it = test_actions.find(path.substr(6)); it != test_actions.end()) action = it->second;
      }
      if (!action) co_return error_reply(404, "", "no such resource");
      action();
      co_return no_content();
    }
    auto directory = directory_route(req.method, path);
    // The directory paths are tried first; none there leaves the path to the session routes, which
    // make the final 404.
    auto r = directory ? std::move(*directory) : route(req.method, path);
    {
      std::lock_guard lock(mu);
      // Refused requests are recorded as well: one without a route has no call, and one without a
      // valid token still counts for its call. The headers and body are copied, as the handler
      // reads them afterwards.
      requests.push_back(RecordedRequest{r ? std::optional(r->call) : std::nullopt, req.method, std::string(path),
                                         std::string(query), req.headers, req.body,
                                         std::chrono::steady_clock::now()});
    }
    // Wakes wait_for as soon as a request has arrived, before it is answered.
    cv.notify_all();
    if (!r) co_return error_reply(r.error().status, r.error().reason, r.error().message);
    if (options.bearer_token) {
      const std::string* auth = req.header("authorization");
      if (!auth || *auth != "Bearer " + *options.bearer_token) {
        co_return error_reply(401, "UNAUTHENTICATED", "no valid bearer token");
      }
    }
    std::optional<ArmedFault> fault;
    {
      std::lock_guard lock(mu);
      // Taken after the token check, so a request that is refused for its token does not use up a
      // fault.
      fault = take_fault_locked(r->call);
    }
    std::optional<unsigned> status_override;
    if (fault) {
      const ServiceFault& f = fault->fault;
      // An error or a stall ends the request here, without any effect on the state. A delay or
      // another status goes on to the dispatch below.
      switch (f.kind) {
        case ServiceFault::Kind::error:
          co_return error_reply(f.status, f.reason, "the service was told to fail this call", f.retry_delay);
        case ServiceFault::Kind::stall: co_return CannedReply{200, {}, "", true, std::nullopt};
        case ServiceFault::Kind::delay: co_await base::sleep(f.delay); break;
        case ServiceFault::Kind::success_status: status_override = f.status; break;
      }
    }
    CannedReply reply;
    try {
      reply = co_await dispatch(*r, req, query);
    } catch (const std::exception& e) {
      // An agent that throws fails this request, not the server's thread.
      reply = error_reply(500, "", std::string("the service failed: ") + e.what());
    }
    // An error of the call itself is kept, so the override cannot turn a failure into a success.
    if (status_override && reply.status >= 200 && reply.status < 300) reply.status = *status_override;
    co_return reply;
  }
};

DeviceService::DeviceService(std::shared_ptr<AgentLink> agent, DeviceServiceOptions options)
    : st_(std::make_shared<State>(std::move(agent), std::move(options))),
      authority_(st_->options.authority ? st_->options.authority
                                        : std::make_shared<TestAuthority>("norla stand-in service authority")) {
  auto cert = authority_->issue_server({st_->options.host}, {"127.0.0.1"});
  ca_file_ = st_->options.ca_file;
  // Without a given path the certificate goes into a new temporary file, whose name mkstemp writes
  // back into the template. The flag marks that file for removal; a path from the caller is
  // overwritten but not deleted.
  if (ca_file_.empty()) {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/norla-service-ca-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) std::abort();
    close(fd);
    ca_file_ = tmpl;
    remove_ca_file_ = true;
  }
  // Written before the server starts, so the file is in place by the time there is a port to
  // connect to.
  std::ofstream(ca_file_, std::ios::binary | std::ios::trunc) << authority_->cert_pem();
  // The handler holds its own reference to the state, so a request in progress does not depend on
  // the member st_.
  server_ = std::make_unique<HttpsServer>(
      cert,
      HttpsServer::AsyncHandler([st = st_](ReceivedRequest r) { return st->handle(std::move(r)); }),
      st_->options.port);
}

DeviceService::~DeviceService() {
  // The server goes first, while the certificate file and the other members still exist.
  server_.reset();
  if (remove_ca_file_) std::remove(ca_file_.c_str());
}

std::uint16_t DeviceService::port() const { return server_->port(); }
std::string DeviceService::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
std::string DeviceService::host_url() const { return "https://" + st_->options.host + ":" + std::to_string(port()); }
const std::string& DeviceService::ca_file() const { return ca_file_; }
const std::string& DeviceService::ca_pem() const { return authority_->cert_pem(); }
const std::string& DeviceService::issuer() const { return st_->options.issuer; }

std::string DeviceService::add_session(const std::string& machine_id, std::optional<std::string> session_id) {
  std::string id = session_id ? *session_id : random_uuid().to_string();
  std::lock_guard lock(st_->mu);
  auto& s = st_->sessions[id];
  // Reusing an id starts its record afresh, so a closed session with that id is open again and
  // moves to the end of the lists.
  s = State::SessionRecord{};
  s.machine_id = machine_id;
  s.sequence = st_->next_session_sequence++;
  s.created_at = timestamp_of(st_->now());
  // Counts as the desktop session of its machine, so a create_session call for another desktop
  // there gets the 409.
  s.desktop = v1::DesktopMode::seamless;
  return id;
}

void DeviceService::add_machine(v1::MachineResource machine) {
  std::lock_guard lock(st_->mu);
  st_->machines.push_back(std::move(machine));
}

void DeviceService::add_standin_machine(std::string_view id, std::span<const std::uint8_t> public_key) {
  v1::MachineResource machine;
  // The caller has to pass a well-formed UUID, since the parse result is used directly.
  machine.id = *base::Uuid::parse(id);
  machine.name = "Stand-in machine";
  machine.online = true;
  machine.public_key = base::encode_base64(public_key);
  add_machine(std::move(machine));
}

base::Result<v1::PrivilegeRequestResource, std::string> DeviceService::raise_privilege_request(
    PrivilegeRequestDraft draft) {
  return st_->raise(std::move(draft));
}

std::optional<v1::PrivilegeRequestResource> DeviceService::privilege_request(const base::Uuid& id) const {
  std::lock_guard lock(st_->mu);
  for (auto& p : st_->privilege_requests) {
    if (p.id != id) continue;
    // Applied before the copy, so the caller sees the same state that a listing over HTTP would
    // show.
    st_->expire_locked(p);
    return p;
  }
  return std::nullopt;
}

void DeviceService::set_test_action(const std::string& name, std::function<void()> action) {
  std::lock_guard lock(st_->mu);
  // An empty function takes the name away, after which a POST to it is a 404 again. Setting a name
  // twice replaces the first action.
  if (action) {
    st_->test_actions.insert_or_assign(name, std::move(action));
  } else {
    st_->test_actions.erase(name);
  }
}

// Affects what comes next: new participants and new peer connections on an offline machine get a
// 409, while those that exist carry on and can still be renewed. An id that is not listed changes
// nothing.
void DeviceService::set_machine_online(const base::Uuid& id, bool online) {
  std::lock_guard lock(st_->mu);
  for (auto& m : st_->machines) {
    if (m.id == id) m.online = online;
  }
}

void DeviceService::set_event_publisher(EventPublisher publisher) {
  std::lock_guard lock(st_->mu);
  // An event that is being published has copied the old function already and may still call it
  // after this returns.
  st_->publisher = std::move(publisher);
}

// Ends a session from a test's thread. Unlike the HTTP call it does not wait for the agent, and it
// sets a new closing time on a session that was closed before. An unknown id is ignored.
void DeviceService::close_session(const std::string& session_id) {
  std::vector<std::int64_t> ended;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->sessions.find(session_id);
    if (it == st_->sessions.end()) return;
    it->second.closed = true;
    it->second.closed_at = timestamp_of(st_->now());
    for (const auto& [id, p] : st_->participants) {
      if (p.session_id == session_id) ended.push_back(id);
    }
    for (auto id : ended) st_->forget_participant_locked(id);
  }
  // Called after the block has released `mu`, since announce_ended takes it again for each event.
  st_->changed.notify_all();
  st_->announce_ended(session_id, ended, "session_closed");
  tell_agent_ended(session_id, ended);
}

// The state runs no timer for leases, so a test calls this to end a participant as if its lease
// had run out, which is the reason the event gives.
void DeviceService::remove_participant(std::int64_t participant_id) {
  std::string session_id;
  {
    std::lock_guard lock(st_->mu);
    auto it = st_->participants.find(participant_id);
    if (it == st_->participants.end()) return;
    // Copied before the record is erased on the next line, as the event and the agent both need
    // it.
    session_id = it->second.session_id;
    st_->forget_participant_locked(participant_id);
  }
  st_->changed.notify_all();
  st_->announce_ended(session_id, {participant_id}, "lease_expired");
  tell_agent_ended(session_id, {participant_id});
}

void DeviceService::tell_agent_ended(const std::string& session_id, std::vector<std::int64_t> ids) {
  // Without ids there is nothing to say, so no task is started. Otherwise the task runs detached
  // and this returns before the agent has heard anything.
  if (ids.empty()) return;
  // On the server's thread, in turn with the agent's other calls.
  boost::asio::co_spawn(server_->executor(), st_->tell_ended(session_id, std::move(ids)), boost::asio::detached);
}

// Faults of one call are used in the order they were armed: an error for 2 requests followed by a
// delay for 1 fails the first two and slows the third. A `times` of 0 keeps the fault until
// clear_faults.
void DeviceService::fail(ServiceCall call, ServiceFault fault, std::size_t times) {
  std::lock_guard lock(st_->mu);
  st_->faults[call].push_back(State::ArmedFault{std::move(fault), times});
}

void DeviceService::clear_faults() {
  std::lock_guard lock(st_->mu);
  st_->faults.clear();
}

void DeviceService::set_wrong_participant_key(bool on) {
  std::lock_guard lock(st_->mu);
  st_->wrong_participant_key = on;
}

void DeviceService::set_unpadded_signing_keys(bool on) {
  std::lock_guard lock(st_->mu);
  st_->unpadded_signing_keys = on;
}

void DeviceService::set_answered_participant_id(std::optional<std::int64_t> id) {
  std::lock_guard lock(st_->mu);
  // None restores the real id. The setting is read when a reply is built, so it also reaches a
  // participant whose offer is still with the agent.
  st_->answered_participant_id = id;
}

void DeviceService::rotate_signing_key() {
  std::lock_guard lock(st_->mu);
  // Signing and listing the keys happen under the same lock, so a reply is built from the keys
  // either before or after the change, not from a mixture.
  st_->keys.rotate();
}

ServiceKeySet DeviceService::service_keys() const {
  std::lock_guard lock(st_->mu);
  return st_->key_set_locked();
}

std::vector<RecordedRequest> DeviceService::requests() const {
  std::lock_guard lock(st_->mu);
  // A copy, so the caller can walk it without the lock while further requests are recorded.
  return st_->requests;
}

std::vector<RecordedRequest> DeviceService::requests(ServiceCall call) const {
  std::lock_guard lock(st_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : st_->requests) {
    if (r.call == call) out.push_back(r);
  }
  return out;
}

std::size_t DeviceService::count(ServiceCall call) const { return requests(call).size(); }

std::size_t DeviceService::busiest_second(ServiceCall call) const {
  const auto of_call = requests(call);
  // Two indices move forward over the arrivals and `last` need not go back, as a later start
  // cannot end its window earlier. With arrivals at 0, 400, 900 and 1000 ms, the window from 0
  // holds three, since 1000 is no longer within the second, and the one from 400 holds three
  // again, so the result is 3.
  std::size_t most = 0;
  // Requests are recorded in arrival order: a window starts at each one.
  for (std::size_t first = 0, last = 0; first < of_call.size(); ++first) {
    while (last < of_call.size() && of_call[last].arrived - of_call[first].arrived < std::chrono::seconds(1)) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

bool DeviceService::wait_for(ServiceCall call, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(st_->mu);
  // Counts all requests recorded so far, not just those after this call, so it returns at once
  // when `n` is reached already. False means that the limit passed first.
  return st_->cv.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(st_->requests.begin(), st_->requests.end(),
                                                  [&](const RecordedRequest& r) { return r.call == call; })) >= n;
  });
}

// None means an unknown id, while an empty list means that no candidate has come yet. Peer
// connections still waiting for their answer are visible here, although the HTTP read hides them.
std::optional<std::vector<v1::IceCandidate>> DeviceService::agent_candidates(const base::Uuid& id) const {
  std::lock_guard lock(st_->mu);
  auto it = st_->peer_connections.find(id);
  if (it == st_->peer_connections.end()) return std::nullopt;
  return it->second.agent_candidates;
}

std::unique_ptr<DeviceService> start_device_service(std::shared_ptr<AgentLink> agent, std::uint16_t port,
                                                    std::string ca_file) {
  DeviceServiceOptions options;
  options.port = port;
  options.ca_file = std::move(ca_file);
  return std::make_unique<DeviceService>(std::move(agent), std::move(options));
}

}  // namespace norla_testing
