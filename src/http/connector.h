#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "http/http_client.h"

namespace http {

// Host names that are never looked up, each with the socket address to use;
// a port of 0 means the port of the request or connection itself.
using AddressTable = std::unordered_map<std::string, boost::asio::ip::tcp::endpoint>;

// The shared network context, made once at start and then only read.
struct Connector {
  std::shared_ptr<HttpClient> http;
  // For TLS connections made outside `http` (the realtime websocket): TLS 1.2
  // and 1.3, the system's roots plus the extra ones, peers verified. The
  // host name check is per connection: set it on each stream
  // (`asio::ssl::host_name_verification`) before its handshake.
  std::shared_ptr<boost::asio::ssl::context> tls;
  AddressTable addresses;
};

struct ConnectorError {
  enum class Kind { ca_file, build };
  Kind kind;
  std::string detail;

  std::string text() const;
};

// Builds the shared client. `ca_files` holds the contents of each extra
// certificate-authority file, in order; every CERTIFICATE section of each is
// trusted besides the system's roots. `executor` runs the client's transfers.
base::Result<Connector, ConnectorError> build_http_client(base::Executor executor,
                                                          const std::vector<base::Bytes>& ca_files,
                                                          AddressTable addresses,
                                                          std::string_view user_agent);

// Every CERTIFICATE section of PEM text, as DER, in order of appearance.
// Sections of other kinds and text between sections are skipped; a section
// that does not read fails with the reader's description.
base::Result<std::vector<base::Bytes>, std::string> read_pem_certificates(
    std::span<const std::uint8_t> pem);

struct ConnectError {
  bool timed_out = false;
  std::string message;

  const std::string& text() const { return message; }
};

// Opens a TCP connection to `host`: to the listed address when the host is in
// `addresses` (with `port` unless the entry names one), else to the
// addresses the name resolves to. Limited to 15 s on the caller's clock
// ("the connection timed out").
base::Task<base::Result<boost::asio::ip::tcp::socket, ConnectError>> connect_service_host(
    std::string host, std::uint16_t port, const AddressTable& addresses);

}  // namespace http
