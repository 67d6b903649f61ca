// The operations of the three service clients, against a loopback HTTPS
// server: the exact request each one sends and how its typed answer is read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "account/v1/client.h"
#include "base/testing/test_runtime.h"
#include "eventbus/v1/client.h"
#include "http/testing/loopback_client.h"
#include "json/codec.h"
#include "norla/v1/client.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace {

using base::testing::TestRuntime;
using json::to_json;
using norla::v1::NorlaClient;
using norla_testing::CannedReply;
using norla_testing::HttpsServer;
using norla_testing::ReceivedRequest;
using ::testing::StartsWith;
namespace v1 = norla::v1;

// The server's certificate is issued for this name and base() puts it in the URL, so the two have
// to agree for the TLS name check to pass.
constexpr std::string_view kHost = "api.service.test";
// Must stay a well-formed UUID in lowercase: seamless_session() dereferences the parse result, and
// the create_session case expects this exact text back in the body.
constexpr std::string_view kMachine = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The failure body shared by the three services' tests; whether a client decodes it depends on the
// operation and the status it is sent with.
std::string envelope() {
  return R"({"error":{"code":5,"message":"no","status":"NOT_FOUND","reason":"SESSION_NOT_FOUND"}})";
}

// A header's value, or "<absent>", so that a missing header fails the
// comparison instead of the test.
std::string header(const ReceivedRequest& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v ? *v : "<absent>";
}

// Runs real clients against a local TLS server that gives one prepared reply. A test sets the
// reply with answer(), runs a call, then inspects last(). The declaration order matters: the
// server's handler uses mu and next, so both are declared before it and destroyed after it, and
// the client, which needs the runtime's executor and the server's certificate authority, comes
// last.
class ServiceOperationsTest : public ::testing::Test {
 protected:
  TestRuntime rt;
  norla_testing::TestAuthority ca;
  std::mutex mu;
  // The reply stays in place until the next answer() call and is not used up by a request, so
  // several calls may share it.
  CannedReply next{200, {}, "{}", false, std::nullopt};
  HttpsServer server{ca.issue_server({std::string(kHost)}), [this](const ReceivedRequest&) {
                       // The handler and the test body both touch next, so each side takes the
                       // lock, and the handler returns a copy.
                       std::lock_guard lock(mu);
                       return next;
                     }};
  std::shared_ptr<http::HttpClient> http_client =
      http::testing::loopback_client(rt.executor(), ca.cert_pem(), std::string(kHost));
  // The port is known only from the running server, so the URL is put together on each call
  // instead of being a constant.
  std::string base() const { return "https://" + std::string(kHost) + ":" + std::to_string(server.port()); }

  NorlaClient norla() {
    NorlaClient c(http_client, base());
    // The token set here is what the device cases look for in the authorization header.
    c.bearer_token = "project-token";
    return c;
  }

  // Call this before the operation it is meant for, since the handler reads next when the request
  // arrives.
  void answer(unsigned status, std::string body) {
    std::lock_guard lock(mu);
    next = CannedReply{status, {}, std::move(body), false, std::nullopt};
  }
  // A 204 with bytes in it, which the usual reply writer would not send.
  void answer_204(std::string body) {
    std::lock_guard lock(mu);
    // The last field carries the whole response as raw text, with a Content-Length that matches
    // the body; the empty body field before it is not where the bytes go.
    next = CannedReply{204,
                       {},
                       "",
                       false,
                       "HTTP/1.1 204 No Content\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body};
  }

  template <typename Outcome>
  Outcome run(base::Task<Outcome> task) {
    // The runtime wraps the operation's own outcome in a result of its own. Only that outer layer
    // is checked here, so a call that ends in an error response still passes and is judged by the
    // test.
    auto r = rt.run(std::move(task), TestRuntime::Time::frozen);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  ReceivedRequest last() {
    // Takes the list of requests seen so far and picks the newest. Requests from earlier calls in
    // the same test stay in the list, which is why the last one is used and not the first.
    auto seen = server.requests();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? ReceivedRequest{} : seen.back();
  }
};

// Sets just the desktop mode and the machine, so the JSON expected for create_session holds these
// two members and shows that unset ones are left out.
v1::CreateSessionRequest seamless_session() {
  v1::CreateSessionRequest body;
  body.desktop = v1::DesktopRequest{};
  body.desktop->mode = v1::DesktopMode::seamless;
  body.machine_id = *base::Uuid::parse(kMachine);
  return body;
}

// The remaining fields keep their defaults; to_json still writes a body that decodes as a session,
// which the success cases rely on.
v1::SessionResource session_named(std::string id) {
  v1::SessionResource s;
  s.id = std::move(id);
  return s;
}

// Each device-service operation: the request it sends, answered with its
// success status and a body of its answer type.
TEST_F(ServiceOperationsTest, DeviceOperationsSendTheirRequests) {
  const std::string sid = "a/b:c";  // sent as a%2Fb%3Ac
  const std::string pid = "p 1";    // sent as p%201
  // The action suffixes such as ":renew" are appended to this as they are, while a colon inside an
  // id is sent as %3A, so the two cannot be confused in the target.
  const std::string part = "/api/v1/sessions/a%2Fb%3Ac/participants/p%201";
  // One operation: the reply to prepare, the call to make and the request it should produce. The
  // status also selects which headers are expected.
  struct Case {
    std::string name;
    unsigned status;
    std::string answer;
    std::function<bool()> call;  // true when the outcome is a success
    std::string method;
    std::string target;
    std::optional<std::string> body;  // none: no body at all
  };
  // The operations return different outcome types; this reduces each to a bool so that one table
  // can hold them all.
  auto ok = [](const auto& outcome) { return outcome.succeeded(); };
  // The lambdas in the table capture this client and the ids above by reference, so these must
  // live until the loop has finished.
  const NorlaClient c = norla();
  // Building the table sends nothing: a call runs only when the loop reaches it, after its reply
  // is in place. Where the request type is default-constructed, the expected body comes from
  // to_json of the same value. An operation with no request body, such as approving or denying
  // without a reason, expects none at all, not an empty object.
  std::vector<Case> cases = {
      {"create_session", 201, to_json(session_named("s")),
       [&] { return ok(run(c.create_session(seamless_session()))); }, "POST", "/api/v1/sessions",
       R"({"desktop":{"mode":"seamless"},"machine_id":")" + std::string(kMachine) + R"("})"},
      {"get_session", 200, to_json(session_named("s")), [&] { return ok(run(c.get_session(sid))); }, "GET",
       "/api/v1/sessions/a%2Fb%3Ac", std::nullopt},
      {"list_sessions", 200, to_json(v1::SessionList{}),
       [&] {
         // Query values are form-encoded, unlike path parameters: the blank in "m 1" becomes "+"
         // here but %20 in a path. A false flag is set and therefore sent, not treated as absent.
         return ok(run(c.list_sessions({1, 100, "m 1", "u&1", false})));
       },
       "GET", "/api/v1/sessions?page=1&page_size=100&machine_id=m+1&user_id=u%261&include_closed=false", std::nullopt},
      {"list_sessions without query", 200, to_json(v1::SessionList{}), [&] { return ok(run(c.list_sessions({}))); },
       "GET", "/api/v1/sessions", std::nullopt},
      {"close_session", 200, to_json(session_named("s")), [&] { return ok(run(c.close_session(sid))); }, "POST",
       "/api/v1/sessions/a%2Fb%3Ac:close", std::nullopt},
      {"list_machines without query", 200, to_json(v1::MachineList{}), [&] { return ok(run(c.list_machines({}))); },
       "GET", "/api/v1/machines", std::nullopt},
      {"list_machines", 200, to_json(v1::MachineList{}),
       [&] {
         // The first member, the page, is unset and so is missing from the query, with page_size
         // taking its place after the question mark.
         return ok(run(c.list_machines({std::nullopt, 100, "desk"})));
       },
       "GET", "/api/v1/machines?page_size=100&keyword=desk", std::nullopt},
      {"get_rtc_configuration", 200, to_json(v1::RtcConfiguration{}),
       [&] { return ok(run(c.get_rtc_configuration(sid))); }, "GET", "/api/v1/sessions/a%2Fb%3Ac/rtc-configuration",
       std::nullopt},
      {"create_participant", 201, to_json(v1::CreateParticipantResponse{}),
       [&] { return ok(run(c.create_participant(sid, v1::CreateParticipantRequest{}))); }, "POST",
       "/api/v1/sessions/a%2Fb%3Ac/participants", to_json(v1::CreateParticipantRequest{})},
      {"renew_participant", 200, to_json(v1::RenewParticipantResponse{}),
       [&] { return ok(run(c.renew_participant(sid, pid, v1::RenewParticipantRequest{}))); }, "POST", part + ":renew",
       to_json(v1::RenewParticipantRequest{})},
      {"delete_participant", 204, "", [&] { return ok(run(c.delete_participant(sid, pid))); }, "DELETE", part,
       std::nullopt},
      {"create_peer_connection", 201, to_json(v1::PeerConnection{}),
       [&] { return ok(run(c.create_peer_connection(sid, pid, v1::CreatePeerConnectionRequest{}))); }, "POST",
       part + "/peer-connections", to_json(v1::CreatePeerConnectionRequest{})},
      {"get_peer_connection", 200, to_json(v1::PeerConnection{}),
       [&] { return ok(run(c.get_peer_connection(sid, pid, "pc/9", -3))); }, "GET",
       part + "/peer-connections/pc%2F9?known_candidates=-3", std::nullopt},
      {"get_peer_connection without query", 200, to_json(v1::PeerConnection{}),
       [&] { return ok(run(c.get_peer_connection(sid, pid, "pc", std::nullopt))); }, "GET",
       part + "/peer-connections/pc", std::nullopt},
      {"delete_peer_connection", 204, "", [&] { return ok(run(c.delete_peer_connection(sid, pid, "pc"))); }, "DELETE",
       part + "/peer-connections/pc", std::nullopt},
      {"add_candidates", 204, "", [&] { return ok(run(c.add_candidates(sid, pid, "pc", v1::AddCandidatesRequest{}))); },
       "POST", part + "/peer-connections/pc/candidates", to_json(v1::AddCandidatesRequest{})},
      {"prepare_migration", 200, to_json(v1::MigrationStep{}),
       [&] { return ok(run(c.prepare_migration(sid, pid, v1::MigrationStep{}))); }, "POST", part + ":prepareMigration",
       to_json(v1::MigrationStep{})},
      {"commit_migration", 200, to_json(v1::MigrationStep{}),
       [&] { return ok(run(c.commit_migration(sid, pid, v1::MigrationStep{}))); }, "POST", part + ":commitMigration",
       to_json(v1::MigrationStep{})},
      {"list_privilege_requests", 200, to_json(v1::PrivilegeRequestList{}),
       [&] {
         // The enum value is written by its name, and the unset last filter leaves no trace in the
         // query.
         return ok(run(c.list_privilege_requests({1, 100, v1::PrivilegeRequestState::pending, std::nullopt})));
       },
       "GET", "/api/v1/privilege-requests?page=1&page_size=100&state=pending", std::nullopt},
      {"approve_privilege_request", 200, to_json(v1::PrivilegeRequestResource{}),
       [&] { return ok(run(c.approve_privilege_request("r:1"))); }, "POST", "/api/v1/privilege-requests/r%3A1:approve",
       std::nullopt},
      {"deny_privilege_request without reason", 200, to_json(v1::PrivilegeRequestResource{}),
       [&] { return ok(run(c.deny_privilege_request("r1", std::nullopt))); }, "POST",
       "/api/v1/privilege-requests/r1:deny", std::nullopt},
      {"deny_privilege_request", 200, to_json(v1::PrivilegeRequestResource{}),
       [&] { return ok(run(c.deny_privilege_request("r1", "not now"))); }, "POST", "/api/v1/privilege-requests/r1:deny",
       R"({"reason":"not now"})"},
  };
  for (const auto& k : cases) {
    // The cases share one loop, so the name is what identifies a failing one.
    SCOPED_TRACE(k.name);
    // A 204 goes through the raw reply, here with an empty body and an explicit Content-Length of
    // 0.
    if (k.status == 204) {
      answer_204("");
    } else {
      answer(k.status, k.answer);
    }
    // The call has to come before last(), because it is what makes the server record the request.
    EXPECT_TRUE(k.call());
    auto r = last();
    EXPECT_EQ(r.method, k.method);
    EXPECT_EQ(r.target, k.target);
    EXPECT_EQ(header(r, "authorization"), "Bearer project-token");
    // Operations answered with JSON ask for it; the 204 ones ask for nothing.
    if (k.status == 204) {
      EXPECT_EQ(r.header("accept"), nullptr);
    } else {
      // Counting catches a header that was sent twice, which reading its value would not show.
      EXPECT_EQ(r.count("accept"), 1u);
    }
    // Absent and empty differ: with a body, both its exact bytes and its content type are checked;
    // without one, even the content type must be missing.
    if (k.body) {
      EXPECT_EQ(r.body, *k.body);
      EXPECT_EQ(header(r, "content-type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-type"), nullptr);
      // A bodiless POST says so; GET and DELETE say nothing.
      if (k.method == "POST") {
        EXPECT_EQ(header(r, "content-length"), "0");
      } else {
        EXPECT_EQ(r.header("content-length"), nullptr);
      }
    }
  }
}

// Each operation accepts one success status. Any other 2xx, or a body of the wrong shape, comes
// back as an error response with a message, while a failing status with an envelope fills the
// error field instead.
TEST_F(ServiceOperationsTest, ReadsTheTypedAnswerOnlyForTheOneSuccessStatus) {
  const NorlaClient c = norla();

  // The baseline: the same body is sent again below with a different status, so only the status
  // can explain the different outcome.
  answer(201, to_json(session_named("s-1")));
  auto created = run(c.create_session(seamless_session()));
  ASSERT_TRUE(created.succeeded());
  EXPECT_EQ(created.value()->id, "s-1");

  // The same valid session answered 200 is outside the contract.
  answer(200, to_json(session_named("s-1")));
  auto wrong = run(c.create_session(seamless_session()));
  ASSERT_NE(wrong.error_response(), nullptr);
  // The error keeps the status that was received, so an error response can carry a 2xx;
  // into_service_result relies on this to tell an unreadable answer from a rejection.
  EXPECT_EQ(wrong.error_response()->status, 200);
  EXPECT_EQ(wrong.error_response()->message, "unexpected successful status 200; generated return type selects `201`");

  // A 201 body that is not a session.
  answer(201, R"({"id":"s-1"})");
  // The body is valid JSON with the right id, but it lacks other members that a session requires.
  auto partial = run(c.create_session(seamless_session()));
  ASSERT_NE(partial.error_response(), nullptr);
  // Only the start of the message is compared, so the test does not depend on which missing field
  // is reported first.
  EXPECT_THAT(partial.error_response()->message.value_or(""),
              StartsWith("failed to deserialize 2xx response body: missing field"));

  // 204 succeeds whatever the body holds; 200 does not.
  answer_204("ignored");
  EXPECT_TRUE(run(c.delete_participant("s", "p")).succeeded());
  answer(200, "{}");
  // The body "{}" plays no part here: the status alone decides, and the message names the expected
  // 204.
  auto deleted = run(c.delete_participant("s", "p"));
  ASSERT_NE(deleted.error_response(), nullptr);
  EXPECT_EQ(deleted.error_response()->message, "unexpected successful status 200; generated return type selects `204`");

  // A failing device-service status reads the envelope.
  answer(404, envelope());
  auto missing = run(c.get_session("gone"));
  ASSERT_NE(missing.error_response(), nullptr);
  ASSERT_TRUE(missing.error_response()->error.has_value());
  // With the envelope decoded into error, no message is set; the message is left for answers that
  // could not be read as expected.
  EXPECT_FALSE(missing.error_response()->message.has_value());
}

// Covers the account client, whose paths start with /account/v1 and whose project listing sends
// its filter as a JSON body.
TEST_F(ServiceOperationsTest, AccountOperationsSendTheirRequests) {
  account::v1::AccountClient c(http_client, base());
  c.bearer_token = "access";

  answer(200, to_json(account::v1::AccountResource{}));
  EXPECT_TRUE(run(c.get_current_account()).succeeded());
  auto me = last();
  EXPECT_EQ(me.method, "GET");
  EXPECT_EQ(me.target, "/account/v1/me");
  EXPECT_EQ(header(me, "authorization"), "Bearer access");

  // A copy with another token carries that token alone.
  answer(200, to_json(account::v1::AccountResource{}));
  EXPECT_TRUE(run(c.with_bearer_token("other").get_current_account()).succeeded());
  EXPECT_EQ(last().count("authorization"), 1u);
  EXPECT_EQ(header(last(), "authorization"), "Bearer other");
  // The copy got its own token, and the client it was made from still holds the first.
  EXPECT_EQ(*c.bearer_token, "access");

  // Only the fields set here may appear in the JSON, in the order expected below.
  account::v1::ProjectQuery q;
  q.page = 1;
  q.page_size = 50;
  q.statuses = std::vector{account::v1::ProjectStatus::active};
  answer(200, to_json(account::v1::ProjectAccessList{}));
  EXPECT_TRUE(run(c.query_projects(q)).succeeded());
  auto projects = last();
  // QUERY is the method itself, not a GET with parameters: the filter travels in the body, and the
  // target has no query string.
  EXPECT_EQ(projects.method, "QUERY");
  EXPECT_EQ(projects.target, "/account/v1/projects");
  EXPECT_EQ(projects.body, R"({"page":1,"page_size":50,"statuses":["active"]})");
  EXPECT_EQ(header(projects, "content-type"), "application/json");

  answer(201, to_json(account::v1::ScopedTokenResponseBody{}));
  // The slash in the id must be escaped as %2F, or it would split the path into another segment.
  EXPECT_TRUE(run(c.create_scoped_token("p/1")).succeeded());
  auto token = last();
  EXPECT_EQ(token.method, "POST");
  EXPECT_EQ(token.target, "/account/v1/projects/p%2F1/scoped-tokens");
  EXPECT_EQ(header(token, "content-length"), "0");
  EXPECT_EQ(token.header("content-type"), nullptr);

  // Every failing account status reads the envelope, 500 included.
  answer(500, envelope());
  // The plain id "p" is enough, as only the answer's decoding is of interest here.
  auto failed = run(c.create_scoped_token("p"));
  ASSERT_NE(failed.error_response(), nullptr);
  EXPECT_TRUE(failed.error_response()->error.has_value());
}

// The ticket operation decodes the envelope for a fixed set of statuses, so the same body gives a
// typed error for one status and none for another.
TEST_F(ServiceOperationsTest, TicketOperationReadsTheEnvelopeForItsStatusesOnly) {
  eventbus::v1::EventBusClient c(http_client, base());
  c.bearer_token = "project-token";
  // The event names are expected in the request in this same order.
  eventbus::v1::RealtimeTicketRequest body{{"session.closed", "machine.changed"}};

  eventbus::v1::RealtimeTicket ticket;
  ticket.ticket = "t-1";
  answer(201, to_json(ticket));
  auto got = run(c.create_realtime_ticket(body));
  ASSERT_TRUE(got.succeeded());
  EXPECT_EQ(got.value()->ticket, "t-1");
  auto sent = last();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v1/realtime/tickets");
  EXPECT_EQ(sent.body, R"({"events":["session.closed","machine.changed"]})");

  // The first five statuses are those whose envelope is decoded; 402 and 500 get the identical
  // body to show that the status, not the content, makes the difference.
  for (unsigned status : {400u, 401u, 403u, 404u, 503u, 402u, 500u}) {
    answer(status, envelope());
    auto out = run(c.create_realtime_ticket(body));
    ASSERT_NE(out.error_response(), nullptr) << status;
    // Both groups still give an error response; only the presence of the decoded envelope differs.
    EXPECT_EQ(out.error_response()->error.has_value(), status != 402 && status != 500) << status;
  }
}

}  // namespace
