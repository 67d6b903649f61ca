/*
 * Turns an operation into an HTTP request and sorts what comes back. `perform` builds and sends
 * the request and yields an answer for any HTTP status; it fails only if the body could not be
 * written or no complete response arrived. `judge` then compares the status with the one the
 * operation expects, and `undecodable` covers an answer whose status was right but whose body
 * could not be read. Both move the answer's contents into the error they return.
 */
#include "rest/client.h"

#include <algorithm>

namespace rest {

// Strips every trailing slash, so "api//" gives "api" and "///" gives an empty string. `perform`
// joins base and path with nothing between them.
std::string trim_base_url(std::string_view base_url) {
  // "/" is one byte in UTF-8 and never part of another character, so
  // trimming bytes trims whole characters.
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

namespace detail {

// `limit` matters only for body_limit. That kind and timeout ignore `detail`, while `other` passes
// it on without a prefix.
std::string client_error_text(ClientErrorKind kind, const std::string& detail, std::uint64_t limit) {
  switch (kind) {
    case ClientErrorKind::network:
      return "Network error: " + detail;
    case ClientErrorKind::middleware:
      return "Middleware error: " + detail;
    case ClientErrorKind::serialize:
      return "Failed to serialize request: " + detail;
    case ClientErrorKind::authentication:
      return "Authentication error: " + detail;
    case ClientErrorKind::timeout:
      return "Request timeout";
    case ClientErrorKind::body_limit:
      return "Response body exceeded configured limit of " + std::to_string(limit) + " bytes";
    case ClientErrorKind::configuration:
      return "Configuration error: " + detail;
    case ClientErrorKind::other:
      return detail;
  }
  return detail;
}

std::string json_write_error_text(const JsonWriteError& e) {
  std::string out = e.message;
  if (e.line && e.column) out += " at line " + std::to_string(*e.line) + " column " + std::to_string(*e.column);
  return out;
}

// Both parameters are taken by value so that they live in the coroutine's frame; `record` is still
// read after the suspension at the send.
base::Task<base::Result<Answer, Failure>> perform(ClientRecord record, Operation op) {
  http::Request request;
  request.method = op.method;
  request.url = record.base_url + op.path;
  if (!op.query.empty()) {
    // A path that already has a query, such as "/a?x=1", is continued with "&".
    request.url += request.url.find('?') == std::string::npos ? '?' : '&';
    request.url += form_encode(op.query);
  }
  if (op.json_body) {
    // The body was written to JSON beforehand and may hold an error instead; that ends the call
    // before anything is sent.
    if (!*op.json_body) {
      co_return base::make_unexpected(
          Failure{ClientErrorKind::serialize, json_write_error_text(op.json_body->error())});
    }
    request.body = **op.json_body;
    request.headers.add("content-type", "application/json");
  } else if (op.method == "POST") {
    request.headers.add("content-length", "0");
  }
  if (record.bearer_token) request.headers.add("authorization", "Bearer " + *record.bearer_token);
  // An operation answered with JSON asks for it, and its own accept header
  // wins over an extra one of any letter case.
  bool json_answer = op.success_status != 204;
  for (const auto& [name, value] : record.extra_headers) {
    if (json_answer && http::equals_ignoring_ascii_case(name, "accept")) continue;
    request.headers.add(name, value);
  }
  if (json_answer) request.headers.add("accept", "application/json");
  request.body_limit = record.body_limit;

  auto response = co_await record.http_client->send(std::move(request));
  if (!response) {
    const auto& e = response.error();
    switch (e.kind) {
      case http::HttpError::Kind::body:
      case http::HttpError::Kind::truncated:
        co_return base::make_unexpected(Failure{ClientErrorKind::network, e.text()});
      case http::HttpError::Kind::body_limit:
        co_return base::make_unexpected(Failure{ClientErrorKind::body_limit, {}, record.body_limit});
      default:
        co_return base::make_unexpected(Failure{ClientErrorKind::middleware, e.text()});
    }
  }
  Answer answer;
  answer.status = response->status;
  answer.headers = std::move(response->headers);
  answer.body = std::move(response->body);
  // Invalid UTF-8 is replaced in `text` only; `body` keeps the exact bytes.
  answer.text = lossy_utf8(answer.body.span());
  co_return answer;
}

// An empty result means the status was the expected one and leaves `answer` untouched; otherwise
// its headers, text and body have been moved out.
std::optional<ErrorResponse> judge(Answer& answer, const Operation& op) {
  if (answer.status == op.success_status) return std::nullopt;
  ErrorResponse r;
  r.status = answer.status;
  // A 201 where 200 was expected lands here, and its body is not tried as an error envelope.
  if (answer.status >= 200 && answer.status <= 299) {
    r.message = "unexpected successful status " + std::to_string(answer.status) +
                "; generated return type selects `" + std::to_string(op.success_status) + "`";
  } else if (op.envelope_statuses.empty() ||
             std::find(op.envelope_statuses.begin(), op.envelope_statuses.end(), answer.status) !=
                 op.envelope_statuses.end()) {
    auto envelope = read_error_body(answer.text);
    if (envelope) {
      r.error = std::move(*envelope);
    } else {
      r.message = envelope.error().text();
    }
  }
  r.headers = std::move(answer.headers);
  r.text = std::move(answer.text);
  r.body = std::move(answer.body);
  return r;
}

ErrorResponse undecodable(Answer&& answer, const std::string& reader_error) {
  ErrorResponse r;
  r.status = answer.status;
  r.message = "failed to deserialize 2xx response body: " + reader_error;
  r.headers = std::move(answer.headers);
  r.text = std::move(answer.text);
  r.body = std::move(answer.body);
  return r;
}

}  // namespace detail

}  // namespace rest
