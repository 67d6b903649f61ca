/*
 * Sends operations through the REST clients to a loopback HTTPS server and checks both the outcome
 * that comes back and the requests the server recorded. A test stores a reply with `answer` or
 * `answer_raw`, then runs the operation with `call` or `call_204`; the server's handler returns
 * whatever reply is stored when the request arrives, so the reply has to be set first. The stored
 * reply is shared between the test body and the handler, and both take the fixture's mutex to
 * touch it. The tests without the fixture check base URL trimming and error texts, and need no
 * server.
 */
#include "rest/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>

#include "account/v1/client.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"
#include "eventbus/v1/client.h"
#include "http/testing/loopback_client.h"
#include "norla/v1/client.h"
#include "rest/service_result.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace {

using base::testing::TestRuntime;
using norla::v1::NorlaClient;
using norla_testing::CannedReply;
using norla_testing::HttpsServer;
using norla_testing::ReceivedRequest;
using rest::ClientErrorKind;
using rest::Operation;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;

// The services' errors have the same fields and texts, so the tag parameter of `ClientError` is
// what keeps them separate types that cannot be assigned to or compared with one another.
static_assert(!std::is_same_v<norla::v1::NorlaClientError, account::v1::AccountClientError>);
static_assert(!std::is_same_v<account::v1::AccountClientError, eventbus::v1::EventBusClientError>);

// The server certificate, the loopback client and the base URLs all use this name. They have to
// agree, since an HTTPS client checks the certificate against the host it asked for.
constexpr std::string_view kHost = "api.service.test";

// The answer type of the test operations: any JSON object.
base::Result<nlohmann::json, std::string> decode_object(std::string_view text) {
  // The parser throws on malformed input, and also when text follows a complete value. The catch
  // below turns that into the error text that the client puts into `ErrorResponse::message`.
  try {
    auto j = nlohmann::json::parse(text);
    // Valid JSON of another shape gets past the parser and is refused here; `[1]` gives "expected
    // an object".
    if (!j.is_object()) return base::make_unexpected(std::string("expected an object"));
    return j;
  } catch (const nlohmann::json::exception& e) {
    return base::make_unexpected(std::string(e.what()));
  }
}

// `reason` is pasted in without escaping, so it must hold no quote or backslash. Code, message and
// status are there because the typed reading of the envelope demands all three.
std::string envelope(const std::string& reason) {
  return R"({"error":{"code":9,"message":"no","status":"FAILED_PRECONDITION","reason":")" + reason + R"("}})";
}

// The order of the members matters: the server takes its certificate from `ca`, and its handler
// uses `mu` and `next`. Destruction runs in reverse, so the server goes away before the state its
// handler reads.
class RestClientTest : public ::testing::Test {
 protected:
  TestRuntime rt;
  norla_testing::TestAuthority ca;
  std::mutex mu;
  // This reply stays in force until a test replaces it, so a request sent without a prior `answer`
  // gets 200 with an empty object.
  CannedReply next{200, {}, "{}", false, std::nullopt};
  // The handler returns a copy made under the lock, so a later `answer` cannot change a reply that
  // is already on its way.
  HttpsServer server{ca.issue_server({std::string(kHost)}), [this](const ReceivedRequest&) {
                       std::lock_guard lock(mu);
                       return next;
                     }};
  std::shared_ptr<http::HttpClient> http_client =
      http::testing::loopback_client(rt.executor(), ca.cert_pem(), std::string(kHost));

  std::string base() const { return "https://" + std::string(kHost) + ":" + std::to_string(server.port()); }

  // Replaces the stored reply; it is not a queue. Two calls to the client after one `answer` get
  // the same reply.
  void answer(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu);
    next = CannedReply{status, std::move(headers), std::move(body), false, std::nullopt};
  }
  // The caller writes the complete response, status line and framing included. That is how a test
  // can announce a Content-Length that the bytes do not fulfil.
  void answer_raw(std::string bytes) {
    std::lock_guard lock(mu);
    next = CannedReply{200, {}, "", false, std::move(bytes)};
  }

  // Runs the task on the fixture's runtime. A refused or failed call is still a value here, an
  // outcome holding an `ErrorResponse` or a client error; the check below concerns the run itself.
  template <typename Client>
  typename Client::template Outcome<nlohmann::json> call(const Client& client, Operation op) {
    auto r = rt.run(client.template call<nlohmann::json>(std::move(op), decode_object), TestRuntime::Time::frozen);
    // A fatal gtest assertion returns void, so a helper that returns a value can only use the
    // EXPECT form.
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  // The counterpart of `call` for operations whose success status is 204. No decoder is passed, so
  // the outcome holds a `Unit` and a success body is not parsed.
  template <typename Client>
  typename Client::template Outcome<base::Unit> call_204(const Client& client, Operation op) {
    auto r = rt.run(client.call_without_answer(std::move(op)), TestRuntime::Time::frozen);
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Query, JSON body and `envelope_statuses` keep their defaults: no query, no body, and the
  // envelope is tried for every status outside 200-299.
  static Operation op(std::string method, std::string path, std::uint16_t success) {
    Operation o;
    o.method = std::move(method);
    o.path = std::move(path);
    o.success_status = success;
    return o;
  }
};

TEST(TrimBaseUrl, RemovesEveryTrailingSlash) {
  EXPECT_EQ(rest::trim_base_url("https://h//"), "https://h");
  EXPECT_EQ(rest::trim_base_url("https://h/api/"), "https://h/api");
  EXPECT_EQ(rest::trim_base_url("https://h"), "https://h");
  EXPECT_EQ(rest::trim_base_url("///"), "");
  // The constructor only stores the HTTP client, so null will do as long as no call is made. The
  // two bytes before the slash are one UTF-8 character and must survive the trimming.
  EXPECT_EQ(NorlaClient(nullptr, "https://h/\xC3\xA9/").base_url, "https://h/\xC3\xA9");
}

// All four requests are sent first and examined afterwards by index, in sending order. A call
// inserted between them shifts the indices used on `seen`.
TEST_F(RestClientTest, BuildsTheRequestFromTheRecordAndTheOperation) {
  // If the two slashes were kept, the first target would begin with "///api" and the comparison
  // below would fail.
  NorlaClient client(http_client, base() + "//");
  client.bearer_token = "tok";
  // The map sorts by byte value, where capitals come before small letters: "Accept", "X-A", "x-b".
  client.extra_headers = {{"Accept", "text/plain"}, {"x-b", "2"}, {"X-A", "1"}};

  // GET with a query, answered 200 with JSON.
  Operation get = op("GET", "/api/v1/sessions/" + NorlaClient::encode_path_param(" /\xC3\xA9"), 200);
  get.query = {{"page", "2"}, {"machine_id", "a b"}, {"include_closed", "false"}};
  // The reply calls itself text/plain and is still decoded, so the content type of an answer plays
  // no part in judging it.
  answer(200, R"({"id":"s"})", {{"content-type", "text/plain"}});
  auto got = call(client, get);
  ASSERT_TRUE(got.succeeded());
  EXPECT_EQ((*got.value())["id"], "s");

  // POST without a body and a 204 operation with one.
  answer(200, "{}");
  ASSERT_TRUE(call(client, op("POST", "/api/v1/sessions/s:close", 200)).succeeded());
  Operation add = op("POST", "/api/v1/sessions/s/participants/1/peer-connections/p/candidates", 204);
  add.json_body = base::Bytes::copy_from(R"({"end_of_candidates":true})");
  answer(204, "");
  ASSERT_TRUE(call_204(client, add).succeeded());

  // A query string only when a parameter is present; no token, no headers.
  NorlaClient plain(http_client, base());
  answer(200, "{}");
  ASSERT_TRUE(call(plain, op("DELETE", "/api/v1/x", 200)).succeeded());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  const auto& g = seen[0];
  EXPECT_EQ(g.method, "GET");
  // A space becomes "%20" in the path but "+" in the query, and the slash inside the parameter
  // becomes "%2F" so that it does not start a new segment. The query names are not in alphabetical
  // order, which shows that the declared order is kept.
  EXPECT_EQ(g.target, "/api/v1/sessions/%20%2F%C3%A9?page=2&machine_id=a+b&include_closed=false");
  EXPECT_EQ(*g.header("authorization"), "Bearer tok");
  EXPECT_EQ(g.count("accept"), 1u);
  // An operation that expects JSON sets its own Accept in place of the record's "text/plain"; the
  // count above shows that the two are not both sent.
  EXPECT_EQ(*g.header("accept"), "application/json");
  EXPECT_EQ(g.header("content-type"), nullptr);
  EXPECT_EQ(g.header("content-length"), nullptr);
  EXPECT_EQ(*g.header("user-agent"), "marquen-norla-desktop/0.1.4");
  // The extra headers in byte order of their names, after authorization.
  std::vector<std::string> names;
  for (const auto& [n, v] : g.headers) names.push_back(n);
  // A missing header yields `names.size()`, which is not less than any other result. Each
  // left-hand name in the comparisons below must therefore really be present.
  auto pos = [&](std::string_view n) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (http::equals_ignoring_ascii_case(names[i], n)) return i;
    }
    return names.size();
  };
  EXPECT_LT(pos("authorization"), pos("X-A"));
  EXPECT_LT(pos("X-A"), pos("x-b"));
  EXPECT_LT(pos("x-b"), pos("accept"));

  const auto& close = seen[1];
  EXPECT_EQ(close.method, "POST");
  EXPECT_EQ(close.target, "/api/v1/sessions/s:close");
  // Without a body, POST announces a length of zero, while the GET above and the DELETE below send
  // no Content-Length.
  EXPECT_EQ(*close.header("content-length"), "0");
  EXPECT_EQ(close.header("content-type"), nullptr);

  const auto& candidates = seen[2];
  EXPECT_EQ(*candidates.header("content-type"), "application/json");
  EXPECT_EQ(candidates.body, R"({"end_of_candidates":true})");
  // A 204 operation passes every extra header and asks for nothing itself.
  EXPECT_EQ(candidates.count("accept"), 1u);
  EXPECT_EQ(*candidates.header("accept"), "text/plain");
  EXPECT_EQ(*candidates.header("x-a"), "1");

  const auto& del = seen[3];
  EXPECT_EQ(del.target, "/api/v1/x");
  EXPECT_EQ(del.header("authorization"), nullptr);
  EXPECT_EQ(del.header("content-length"), nullptr);
  EXPECT_EQ(del.header("x-a"), nullptr);
}

TEST_F(RestClientTest, UsesTheQueryMethodWithAJsonBody) {
  account::v1::AccountClient client(http_client, base());
  Operation q = op("QUERY", "/account/v1/projects", 200);
  q.json_body = base::Bytes::copy_from(R"({"page":1,"page_size":20})");
  answer(200, R"({"items":[]})");
  ASSERT_TRUE(call(client, q).succeeded());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "QUERY");
  EXPECT_EQ(seen[0].body, R"({"page":1,"page_size":20})");
  EXPECT_EQ(*seen[0].header("content-type"), "application/json");
}

// One status counts as success. Another 2xx becomes an `ErrorResponse` whose message names both
// statuses, even when its body would decode. Outside 200-299 the body is read as the envelope, and
// either `error` is set or `message` says why the reading failed.
TEST_F(RestClientTest, JudgesTheStatusAgainstTheOperationsOneSuccess) {
  NorlaClient client(http_client, base());
  struct Case {
    std::uint16_t success;
    unsigned status;
    std::string body;
    bool succeeds;
    // Compared as a fragment, so the parser's wording after the fixed part stays open. Where a
    // failing case gives nullopt, the response must carry no message.
    std::optional<std::string> message;  // of the ErrorResponse
    bool envelope;                       // the ErrorResponse carries `error`
  };
  const std::string valid = R"({"id":"s"})";
  // White space around the object is accepted, but the extra "x" makes the whole body unreadable.
  // The empty 500 body reports column 0 because no byte was read.
  std::vector<Case> cases = {
      {201, 201, valid, true, std::nullopt, false},
      {201, 200, valid, false, "unexpected successful status 200; generated return type selects `201`", false},
      {200, 201, valid, false, "unexpected successful status 201; generated return type selects `200`", false},
      {200, 204, "", false, "unexpected successful status 204; generated return type selects `200`", false},
      {204, 204, "", true, std::nullopt, false},
      {204, 204, "not looked at", true, std::nullopt, false},
      {204, 200, valid, false, "unexpected successful status 200; generated return type selects `204`", false},
      {200, 200, "not json", false, "failed to deserialize 2xx response body: ", false},
      {200, 200, valid + " x", false, "failed to deserialize 2xx response body: ", false},
      {200, 200, " \n" + valid + "\n ", true, std::nullopt, false},
      {200, 404, envelope("SESSION_NOT_FOUND"), false, std::nullopt, true},
      {200, 404, "<html>not found</html>", false, "syntax error", false},
      {200, 500, "", false, "EOF while parsing a value at line 1 column 0", false},
      {200, 302, envelope("MOVED"), false, std::nullopt, true},
      {200, 503, R"({"error":{"message":"only a message"}})", false, "missing field `code`", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.success) + " answered " + std::to_string(c.status) + " " + c.body);
    if (c.status == 204) {
      // A 204 answer carries no body by definition; a server that sends
      // bytes anyway is written by hand.
      answer_raw("HTTP/1.1 204 No Content\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    } else {
      answer(c.status, c.body);
    }
    Operation o = op("GET", "/x", c.success);
    // `r` points into one of the two outcomes below, so they are declared outside the branches and
    // must live until the last check.
    const rest::ErrorResponse* r = nullptr;
    std::optional<norla::v1::NorlaClient::Outcome<nlohmann::json>> json_outcome;
    std::optional<norla::v1::NorlaClient::Outcome<base::Unit>> unit_outcome;
    if (c.success == 204) {
      unit_outcome = call_204(client, o);
      EXPECT_EQ(unit_outcome->succeeded(), c.succeeds);
      r = unit_outcome->error_response();
    } else {
      json_outcome = call(client, o);
      EXPECT_EQ(json_outcome->succeeded(), c.succeeds);
      r = json_outcome->error_response();
    }
    // A successful outcome has no `ErrorResponse`, so `r` is null for these cases.
    if (c.succeeds) continue;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.status);
    // Text and raw bytes agree because the bodies here are ASCII; ill-formed UTF-8 would be
    // replaced in `text` alone.
    EXPECT_EQ(r->text, c.body);
    EXPECT_EQ(r->body.as_string_view(), c.body);
    EXPECT_EQ(r->error.has_value(), c.envelope);
    if (c.message) {
      ASSERT_TRUE(r->message.has_value());
      EXPECT_THAT(*r->message, HasSubstr(*c.message));
    } else {
      EXPECT_FALSE(r->message.has_value());
    }
  }
}

// For a status that is not listed, nobody tries to read the body, so `error` and `message` both
// stay empty and the caller has only the text. Here 500 and 402 are unlisted, 503 and 401 are
// listed.
TEST_F(RestClientTest, ReadsTheEnvelopeOnlyForTheStatusesAnOperationNames) {
  eventbus::v1::EventBusClient client(http_client, base());
  Operation ticket = op("POST", "/api/v1/realtime/tickets", 201);
  ticket.envelope_statuses = {400, 401, 403, 404, 503};
  for (unsigned status : {500u, 402u, 503u, 401u}) {
    answer(status, envelope("X"));
    auto out = call(client, ticket);
    ASSERT_NE(out.error_response(), nullptr);
    bool decoded = status == 503 || status == 401;
    EXPECT_EQ(out.error_response()->error.has_value(), decoded) << status;
    EXPECT_FALSE(out.error_response()->message.has_value()) << status;
    EXPECT_EQ(out.error_response()->text, envelope("X"));
  }
}

TEST_F(RestClientTest, LimitsTheBodyAtEightMebibytes) {
  NorlaClient client(http_client, base());
  EXPECT_EQ(client.body_limit, 8388608u);
  // The characters around the padding take 8 bytes in front and 2 behind, hence the 10 subtracted.
  // The body is then exactly at the limit, which is still accepted.
  std::string exact = "{\"pad\":\"" + std::string(8388608 - 10, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 8388608u);
  answer(200, exact);
  auto ok = call(client, op("GET", "/big", 200));
  ASSERT_TRUE(ok.succeeded());
  EXPECT_EQ((*ok.value())["pad"].get<std::string>().size(), 8388608u - 10);

  for (unsigned status : {200u, 404u}) {
    // A trailing space leaves the JSON valid, so the length alone causes the failure. The limit
    // also holds for a 404, which then arrives as a client error and not as an `ErrorResponse`.
    answer(status, exact + " ");
    auto over = call(client, op("GET", "/big", 200));
    ASSERT_NE(over.client_error(), nullptr) << status;
    EXPECT_EQ(over.client_error()->kind, ClientErrorKind::body_limit);
    EXPECT_EQ(over.client_error()->text(), "Response body exceeded configured limit of 8388608 bytes");
  }
}

TEST_F(RestClientTest, TellsTheClientErrorsApart) {
  NorlaClient client(http_client, base());

  // A body that cannot be written: nothing is sent.
  Operation bad_body = op("POST", "/x", 201);
  bad_body.json_body = base::make_unexpected(rest::JsonWriteError{"invalid number", 1, 2});
  auto serialize = call(client, bad_body);
  ASSERT_NE(serialize.client_error(), nullptr);
  EXPECT_EQ(serialize.client_error()->text(), "Failed to serialize request: invalid number at line 1 column 2");
  EXPECT_EQ(norla::v1::NorlaClientError::from_json_error({"x", std::nullopt, std::nullopt}).text(),
            "Failed to serialize request: x");

  // A header that would split the request: refused before sending.
  NorlaClient injected = client;
  injected.bearer_token = "tok\r\nx-admin: 1";
  auto header = call(injected, op("GET", "/x", 200));
  ASSERT_NE(header.client_error(), nullptr);
  EXPECT_EQ(header.client_error()->kind, ClientErrorKind::middleware);
  EXPECT_THAT(header.client_error()->text(), StartsWith("Middleware error: "));
  // This check has to stay ahead of the broken-off answer at the end, whose request does reach the
  // server.
  EXPECT_TRUE(server.requests().empty());

  // Nothing listens.
  asio::io_context other;
  std::uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nothing listens on that port when the client connects.
    asio::ip::tcp::acceptor a(other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  NorlaClient nowhere(http_client, "https://" + std::string(kHost) + ":" + std::to_string(closed_port));
  auto refused = call(nowhere, op("GET", "/x", 200));
  ASSERT_NE(refused.client_error(), nullptr);
  EXPECT_EQ(refused.client_error()->kind, ClientErrorKind::middleware);

  // The answer breaks off inside its body.
  answer_raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":");
  auto cut = call(client, op("GET", "/x", 200));
  ASSERT_NE(cut.client_error(), nullptr);
  EXPECT_EQ(cut.client_error()->kind, ClientErrorKind::network);
  EXPECT_THAT(cut.client_error()->text(), StartsWith("Network error: "));
}

// The errors are built by hand, because no operation produces some of these kinds. The limit shows
// up only in the `body_limit` text, and `other` adds no prefix to its detail.
TEST(ClientErrorText, HasOneTextPerVariant) {
  using E = account::v1::AccountClientError;
  EXPECT_EQ((E{ClientErrorKind::network, "reset", 0}).text(), "Network error: reset");
  EXPECT_EQ((E{ClientErrorKind::middleware, "refused", 0}).text(), "Middleware error: refused");
  EXPECT_EQ((E{ClientErrorKind::serialize, "x", 0}).text(), "Failed to serialize request: x");
  EXPECT_EQ((E{ClientErrorKind::authentication, "x", 0}).text(), "Authentication error: x");
  EXPECT_EQ((E{ClientErrorKind::timeout, "", 0}).text(), "Request timeout");
  EXPECT_EQ((E{ClientErrorKind::body_limit, "", 8388608}).text(),
            "Response body exceeded configured limit of 8388608 bytes");
  EXPECT_EQ((E{ClientErrorKind::configuration, "x", 0}).text(), "Configuration error: x");
  EXPECT_EQ((E{ClientErrorKind::other, "as is", 0}).text(), "as is");
}

TEST_F(RestClientTest, TurnsOutcomesIntoServiceErrors) {
  base::testing::LogCapture log{base::log::Level::info};
  NorlaClient client(http_client, base());

  answer(200, "{}");
  auto wrong = rest::into_service_result(call(client, op("POST", "/api/v1/sessions", 201)), "desktop_norla::api");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().text(), "200 unreadable: unexpected successful status 200; generated return type selects `201`");
  // An answer that does not fit the operation is logged as a warning as well as returned.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0],
            "WARN desktop_norla::api a response did not match this client's contract error=" + wrong.error().text());

  answer(404, R"({"error":{"code":5,"status":"NOT_FOUND","message":"session not found","reason":"SESSION_NOT_FOUND"}})");
  auto missing = rest::into_service_result(call(client, op("GET", "/api/v1/sessions/s", 200)), "desktop_norla::api");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "404 SESSION_NOT_FOUND: session not found");

  // The typed reading of this body fails; the service error still has it.
  answer(503, R"({"error":{"message":"maintenance","retry_delay":"30s"}})");
  auto busy = rest::into_service_result(call(client, op("GET", "/x", 200)), "desktop_norla::api");
  ASSERT_FALSE(busy.has_value());
  // The dash stands where the reason would be, as this body gives none. Code and status are
  // missing too, which the summary reading permits.
  EXPECT_EQ(busy.error().text(), "503 -: maintenance");
  EXPECT_EQ(busy.error().rejected()->retry_delay, std::chrono::seconds(30));

  answer(200, R"({"id":"s"})");
  auto fine = rest::into_service_result(call(client, op("GET", "/x", 200)), "desktop_norla::api");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ((*fine)["id"], "s");

  Operation bad_body = op("POST", "/x", 201);
  bad_body.json_body = base::make_unexpected(rest::JsonWriteError{"bad", std::nullopt, std::nullopt});
  auto none = rest::into_service_result(call(client, bad_body), "desktop_norla::api");
  ASSERT_FALSE(none.has_value());
  // A call that got no answer has no status to show, so the client error's own text follows the
  // fixed words.
  EXPECT_EQ(none.error().text(), "no answer: Failed to serialize request: bad");
  // Still the one line from the first case: neither the service's refusals nor the unsent request
  // added a line.
  EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
