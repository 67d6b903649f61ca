#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "http/http_client.h"
#include "rest/error_body.h"
#include "rest/text.h"

// The request pipeline shared by the REST clients of the three services.
// A client is a plain record; an operation describes one endpoint call (its
// method, encoded path, query, JSON body and its one success status), and
// `BasicClient::call` sends it and judges the answer.
namespace rest {

// The largest answer body a client accepts (8 MiB).
inline constexpr std::size_t kBodyLimit = 8388608;

// A failure of a JSON writer, for the request body.
struct JsonWriteError {
  std::string message;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
};

enum class ClientErrorKind {
  network,         // the HTTP layer failed while the body was being read
  middleware,      // the request was not sent or no answer came
  serialize,       // the request body could not be written
  authentication,  // no operation produces the last four; they keep the type
  timeout,         // complete for the callers that match on it
  body_limit,
  configuration,
  other,
};

namespace detail {
std::string client_error_text(ClientErrorKind kind, const std::string& detail, std::uint64_t limit);
std::string json_write_error_text(const JsonWriteError& e);
}  // namespace detail

// A call that got no usable answer. One type per service (`Service` is a
// tag), with the same variants and texts.
template <typename Service>
struct ClientError {
  ClientErrorKind kind = ClientErrorKind::other;
  std::string detail;       // the inner error's text; empty for timeout and body_limit
  std::uint64_t limit = 0;  // body_limit: the limit in bytes

  static ClientError from_json_error(const JsonWriteError& e) {
    return ClientError{ClientErrorKind::serialize, detail::json_write_error_text(e), 0};
  }
  // "Network error: ...", "Middleware error: ...", "Failed to serialize
  // request: ...", "Authentication error: ...", "Request timeout",
  // "Response body exceeded configured limit of N bytes",
  // "Configuration error: ...", or the text alone.
  std::string text() const { return detail::client_error_text(kind, detail, limit); }

  friend bool operator==(const ClientError&, const ClientError&) = default;
};

// The service answered, but not with the operation's success.
struct ErrorResponse {
  http::Headers headers;
  // Outside 200-299: the body read as the error envelope, when it read.
  std::optional<Error> error;
  std::string text;  // the body as text, ill-formed UTF-8 replaced by U+FFFD
  base::Bytes body;  // the body as received
  // Why a 2xx answer did not count, or why a non-2xx body did not read.
  std::optional<std::string> message;
  std::uint16_t status = 0;
};

// The decoded answer, the service's unsuccessful answer, or a client error.
template <typename T, typename E>
struct CallOutcome {
  std::variant<T, ErrorResponse, E> result;

  bool succeeded() const { return result.index() == 0; }
  T* value() { return std::get_if<0>(&result); }
  const T* value() const { return std::get_if<0>(&result); }
  const ErrorResponse* error_response() const { return std::get_if<1>(&result); }
  const E* client_error() const { return std::get_if<2>(&result); }
};

struct Operation {
  std::string method = "GET";  // GET, POST, DELETE or QUERY
  std::string path;            // fixed pieces joined with `encode_path_param` values
  // The query parameters that are present, in the operation's declared order.
  std::vector<std::pair<std::string, std::string>> query;
  // The JSON body as written (or the writer's failure); absent: no body.
  std::optional<base::Result<base::Bytes, JsonWriteError>> json_body;
  std::uint16_t success_status = 200;  // 200, 201 or 204
  // The error statuses whose body is read as the error envelope; empty means
  // every status outside 200-299.
  std::vector<std::uint16_t> envelope_statuses;
};

// The client record, the same for every service.
struct ClientRecord {
  std::string base_url;  // without trailing "/"
  std::optional<std::string> bearer_token;
  std::shared_ptr<http::HttpClient> http_client;
  std::map<std::string, std::string> extra_headers;  // ascending byte order of the name
  std::size_t body_limit = kBodyLimit;
};

// `base_url` with every trailing "/" removed ("https://h//" -> "https://h").
std::string trim_base_url(std::string_view base_url);

namespace detail {

struct Answer {
  std::uint16_t status = 0;
  http::Headers headers;
  base::Bytes body;
  std::string text;
};

struct Failure {
  ClientErrorKind kind;
  std::string detail;
  std::uint64_t limit = 0;
};

// Steps 1 to 9 of a call: builds and sends the request, reads the body
// under the limit.
base::Task<base::Result<Answer, Failure>> perform(ClientRecord record, Operation op);

// Judges an answer whose status is not the operation's success status; null
// when it is.
std::optional<ErrorResponse> judge(Answer& answer, const Operation& op);

// The success status with a body that did not read.
ErrorResponse undecodable(Answer&& answer, const std::string& reader_error);

template <typename E>
std::string error_text(const E& e) {
  if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return e.text();
  }
}

}  // namespace detail

template <typename Service>
class BasicClient : public ClientRecord {
 public:
  using Error = ClientError<Service>;
  template <typename T>
  using Outcome = CallOutcome<T, Error>;

  BasicClient(std::shared_ptr<http::HttpClient> http, std::string_view base_url) {
    this->http_client = std::move(http);
    this->base_url = trim_base_url(base_url);
  }

  static std::string encode_path_param(std::string_view param) { return rest::encode_path_param(param); }

  // Sends `op` (success status 200 or 201) and decodes a success body with
  // `decode`, a callable `(std::string_view text) -> Result<T, E>` whose
  // error is a text or has `text()`. The call works on a copy of the record,
  // so the client may go away while it runs.
  template <typename T, typename Decode>
  base::Task<Outcome<T>> call(Operation op, Decode decode) const {
    return run<T>(static_cast<const ClientRecord&>(*this), std::move(op), std::move(decode));
  }

  // Sends `op` whose success status is 204; a success body is not looked at.
  base::Task<Outcome<base::Unit>> call_without_answer(Operation op) const {
    return run<base::Unit>(static_cast<const ClientRecord&>(*this), std::move(op), nullptr);
  }

 private:
  template <typename T, typename Decode>
  static base::Task<Outcome<T>> run(ClientRecord record, Operation op, Decode decode) {
    auto answer = co_await detail::perform(std::move(record), op);
    if (!answer) {
      auto& f = answer.error();
      co_return Outcome<T>{Error{f.kind, std::move(f.detail), f.limit}};
    }
    if (auto other = detail::judge(*answer, op)) co_return Outcome<T>{std::move(*other)};
    if constexpr (std::is_same_v<Decode, std::nullptr_t>) {
      co_return Outcome<T>{base::Unit{}};
    } else {
      auto value = decode(std::string_view(answer->text));
      if (!value) co_return Outcome<T>{detail::undecodable(std::move(*answer), detail::error_text(value.error()))};
      co_return Outcome<T>{std::move(*value)};
    }
  }
};

}  // namespace rest
