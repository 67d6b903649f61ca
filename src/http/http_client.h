#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"

namespace http {

inline constexpr base::Clock::duration kNoTimeLimit = base::Clock::duration::max();

// Header fields in the order they were given or received. Names compare
// without regard to ASCII letter case, as HTTP defines them.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name`, or null.
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const Field& operator[](std::size_t i) const { return fields_[i]; }

 private:
  std::vector<Field> fields_;
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

inline constexpr std::size_t kDefaultBodyLimit = 8388608;

struct Request {
  // Any token method, extension methods such as "QUERY" included.
  std::string method = "GET";
  std::string url;  // http or https
  Headers headers;
  // Absent: no body. A POST without a body is sent with a zero length.
  std::optional<base::Bytes> body;
  // The largest answer body accepted; a longer one fails the request with
  // `body_limit` as soon as it grows past this, without holding the rest.
  // Bounded by default, so that no caller can forget to bound what a server
  // makes us hold.
  std::size_t body_limit = kDefaultBodyLimit;
  // A limit on the whole exchange, answer body included, on the caller's
  // clock. Absent: the client's `request_timeout`, so that a server that
  // accepts and never answers cannot hold a call for ever. `kNoTimeLimit`
  // sets none, for a caller that limits each of its waits itself.
  std::optional<base::Clock::duration> timeout;
};

enum class Version { http1_0, http1_1, http2 };

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  base::Bytes body;
  Version version = Version::http1_1;
};

// What comes before the body of an answer.
struct ResponseHead {
  std::uint16_t status = 0;
  Headers headers;
  Version version = Version::http1_1;
  std::string url;  // the address that answered
};

struct HttpError {
  enum class Kind {
    invalid_request,  // the request could not be built: URL, method or a header
    transport,        // no answer: connection, TLS, sending or a protocol fault
    connect_timeout,  // the connection was not up within the connect limit
    timeout,          // the request's own time limit passed
    body,             // the answer came but reading its body failed
    truncated,        // the connection ended before the declared length
    body_limit,       // the answer's body grew past the request's limit
  };

  Kind kind;
  std::string message;

  const std::string& text() const { return message; }
};

class HttpClient;

// An answer whose body is read as it arrives. Once `kStreamWindow` bytes
// wait unread (with at most one more chunk of libcurl's), the transfer is
// paused until they are read, so a slow reader holds the server back instead
// of making us buffer. Dropping the stream abandons the transfer. One reader
// at a time.
class ResponseStream {
 public:
  static constexpr std::size_t kStreamWindow = std::size_t{1} << 20;

  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  const ResponseHead& head() const { return head_; }

  // The body bytes that arrived since the last call, waiting for some when
  // none have; nothing once the body has ended. The request's time limit
  // still holds for every call. A call abandoned midway loses nothing.
  base::Task<base::Result<std::optional<base::Bytes>, HttpError>> next();

 private:
  friend class HttpClient;
  struct Handle;
  ResponseStream(std::unique_ptr<Handle> handle, ResponseHead head, base::Clock::time_point deadline);

  std::unique_ptr<Handle> handle_;
  ResponseHead head_;
  base::Clock::time_point deadline_;
};

// A host name that is never looked up: connections to it go to `address`,
// on `port`, or on the request's own port when `port` is 0. The certificate
// is still checked against the host name of the request.
struct HostOverride {
  std::string host;
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

// Extra trust anchors in their DER encoding, parsed when the client is built.
struct ClientOptions {
  std::string user_agent;
  base::Clock::duration connect_timeout = std::chrono::seconds(15);
  // The limit of a whole exchange whose request sets none; long transfers
  // (an installer download) set their own.
  base::Clock::duration request_timeout = std::chrono::seconds(60);
  std::vector<base::Bytes> extra_roots_der;
  std::vector<HostOverride> overrides;
};

// The process's one HTTP client: HTTP/1.1 and HTTP/2 (negotiated by ALPN)
// over TLS 1.2 or 1.3, with the system's trusted roots plus the extra ones,
// and host names always checked. Copies of the shared handle share one
// connection pool, so concurrent requests to one host are multiplexed on one
// HTTP/2 connection.
//
// The transfers run on a strand of the executor it is built with, driven by
// readiness of their sockets: no runtime thread ever blocks on the network.
// `send` may be called from any task of any context.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static base::Result<std::shared_ptr<HttpClient>, std::string> create(base::Executor executor,
                                                                      ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole answer. A task that is stopped
  // while waiting abandons the transfer: its stream (or, on HTTP/1.1, its
  // connection) is closed.
  base::Task<base::Result<Response, HttpError>> send(Request request);

  // Sends the request and waits for the answer's head; the body is read from
  // the stream. The request's time limit and body limit cover the whole
  // exchange, body included.
  base::Task<base::Result<ResponseStream, HttpError>> open(Request request);

  const ClientOptions& options() const { return options_; }

  // The number of transfers currently attached to the client, for tests
  // that check that an abandoned request lets go of its transfer.
  std::size_t active_transfers_for_testing() const;

 private:
  struct Private;
  struct Transfer;
  struct Socket;

  HttpClient(base::Executor executor, ClientOptions options);

  friend class ResponseStream;

  base::Result<std::shared_ptr<Transfer>, HttpError> prepare(Request&& request);
  base::Task<base::Result<ResponseStream, HttpError>> run(std::shared_ptr<Transfer> transfer,
                                                          base::Clock::time_point deadline);
  void start(const std::shared_ptr<Transfer>& transfer);
  void resume(const std::shared_ptr<Transfer>& transfer);
  void abandon(const std::shared_ptr<Transfer>& transfer);
  void drain_completions();
  void finish(const std::shared_ptr<Transfer>& transfer, int code);

  static int on_socket(void* easy, int fd, int what, void* clientp, void* socketp);
  static int on_timer(void* multi, long timeout_ms, void* clientp);
  void watch(const std::shared_ptr<Socket>& socket);
  void socket_ready(const std::shared_ptr<Socket>& socket, int flags);
  void timer_fired(std::uint64_t generation);

  ClientOptions options_;
  std::unique_ptr<Private> p_;
};

}  // namespace http
