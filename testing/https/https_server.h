#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "testing/tls/test_certificates.h"

namespace norla_testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  // The first value of a header, compared without regard to letter case.
  const std::string* header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

struct CannedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Never answer: keep the connection open until the client goes away.
  bool hold = false;
  // Write these bytes as the whole answer instead, then close the connection
  // (for answers that break off).
  std::optional<std::string> raw;
};

// An HTTP/1.1 server over TLS on 127.0.0.1, on a thread of its own, that
// answers each request with what the handler returns and records requests.
class HttpsServer {
 public:
  using Handler = std::function<CannedReply(const ReceivedRequest&)>;

  // A handler that may wait (on the server's thread) before it answers, for
  // answers that depend on what happens meanwhile. Other connections are
  // served while it waits.
  using AsyncHandler = std::function<boost::asio::awaitable<CannedReply>(ReceivedRequest)>;

  // `port` 0: any free port.
  HttpsServer(const IssuedCertificate& certificate, Handler handler, std::uint16_t port = 0);
  HttpsServer(const IssuedCertificate& certificate, AsyncHandler handler, std::uint16_t port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // The executor of the server's thread, on which asynchronous handlers run.
  boost::asio::any_io_executor executor() const;
  std::vector<ReceivedRequest> requests() const;
  std::size_t connections() const;
  // Waits in real time until `n` held requests have seen their client close
  // the connection; false when `limit` passed first.
  bool wait_abandoned(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until `n` requests have arrived.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  void start(const IssuedCertificate& certificate, std::uint16_t port);

  struct State;
  std::unique_ptr<State> st_;
  std::uint16_t port_ = 0;
};

}  // namespace norla_testing
