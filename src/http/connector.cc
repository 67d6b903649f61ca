/*
 * Sets up the network context that the program shares and opens plain TCP connections for uses
 * outside the HTTP client. Extra certificates go from PEM text to DER and are parsed once before
 * anything is built; they then feed both the TLS context made here and the HTTP client. The
 * address table likewise serves both paths, as overrides in the client and as a lookup in
 * connect_service_host.
 */
#include "http/connector.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstring>
#include <optional>

#include "base/race.h"
#include "http/openssl_error.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using detail::openssl_error_text;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves `in` past what it consumed, so a pointer short of the end reveals extra bytes: a
// 900-byte certificate in a 910-byte buffer is an error.
base::Result<X509Ptr, std::string> parse_der(const base::Bytes& der) {
  const unsigned char* in = der.data();
  X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
  if (!cert) return base::make_unexpected(openssl_error_text());
  if (in != der.data() + der.size()) {
    return base::make_unexpected(std::string("trailing bytes after a certificate"));
  }
  return cert;
}

}  // namespace

std::string ConnectorError::text() const {
  switch (kind) {
    case Kind::ca_file:
      return "the certificate authority file is not usable: " + detail;
    case Kind::build:
      return "the HTTP client cannot be built: " + detail;
  }
  return detail;
}

base::Result<std::vector<base::Bytes>, std::string> read_pem_certificates(
    std::span<const std::uint8_t> pem) {
  std::vector<base::Bytes> out;
  if (pem.empty()) return out;
  // The BIO reads straight from `pem` without copying it, so the caller's bytes must stay alive
  // throughout the loop.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  if (!bio) return base::make_unexpected(openssl_error_text());
  // Drops errors left on this thread by earlier OpenSSL calls, so that those examined after a
  // failed read stem from this loop.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // OpenSSL reports the end of the input as a missing start line. Text without any section
      // therefore gives an empty list, not an error.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // no further section: the end of the text
        return out;
      }
      return base::make_unexpected(openssl_error_text());
    }
    if (std::strcmp(name, "CERTIFICATE") == 0) {
      // Copied because OpenSSL owns `data`, which is freed below.
      out.push_back(base::Bytes::copy_from(std::span<const std::uint8_t>(data, static_cast<std::size_t>(len))));
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// One unreadable certificate fails the whole build as `ca_file`; later failures are of kind
// `build`.
base::Result<Connector, ConnectorError> build_http_client(base::Executor executor,
                                                          const std::vector<base::Bytes>& ca_files,
                                                          AddressTable addresses,
                                                          std::string_view user_agent) {
  auto ca_error = [](std::string d) {
    return base::make_unexpected(ConnectorError{ConnectorError::Kind::ca_file, std::move(d)});
  };
  auto build_error = [](std::string d) {
    return base::make_unexpected(ConnectorError{ConnectorError::Kind::build, std::move(d)});
  };

  std::vector<base::Bytes> roots;
  std::vector<X509Ptr> parsed;
  for (const auto& file : ca_files) {
    auto certs = read_pem_certificates(file);
    if (!certs) return ca_error(std::move(certs.error()));
    for (auto& der : *certs) {
      auto cert = parse_der(der);
      if (!cert) return ca_error(std::move(cert.error()));
      parsed.push_back(std::move(*cert));
      // Moved only after parse_der has read it. The DER form goes to the HTTP client, the parsed
      // form to the TLS context.
      roots.push_back(std::move(der));
    }
  }

  std::shared_ptr<asio::ssl::context> tls;
  // Asio's context constructor throws on failure; the catch turns that into a result like the
  // other steps.
  try {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  } catch (const std::exception& e) {
    return build_error(e.what());
  }
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return build_error(openssl_error_text());
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return build_error(openssl_error_text());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  // The store takes its own reference to each certificate, so `parsed` may be released on return.
  for (const auto& cert : parsed) {
    // The same certificate given twice is no failure.
    if (X509_STORE_add_cert(store, cert.get()) != 1) ERR_clear_error();
  }
  tls->set_verify_mode(asio::ssl::verify_peer);

  ClientOptions options;
  options.user_agent = std::string(user_agent);
  options.extra_roots_der = std::move(roots);
  // Has to run before `addresses` is moved into the Connector. A port of 0 is passed on as it is,
  // and the client then keeps the request's port.
  for (const auto& [host, endpoint] : addresses) {
    options.overrides.push_back(HostOverride{host, endpoint.address(), endpoint.port()});
  }
  // This also fails when a name in the table is empty or contains a colon.
  auto client = HttpClient::create(std::move(executor), std::move(options));
  if (!client) return build_error(std::move(client.error()));
  return Connector{std::move(*client), std::move(tls), std::move(addresses)};
}

namespace {

// Asio's errors land in `ec` instead of being thrown. Without a fixed address the resolved ones
// are tried in turn until one connects, and a failed lookup skips that attempt.
base::Task<base::Result<tcp::socket, ConnectError>> connect_once(std::string host, std::uint16_t port,
                                                                 std::optional<tcp::endpoint> fixed) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  base::error_code ec;
  if (fixed) {
    if (fixed->port() == 0) fixed->port(port);
    co_await socket.async_connect(*fixed, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) co_return base::make_unexpected(ConnectError{false, ec.message()});
  co_return std::move(socket);
}

}  // namespace

base::Task<base::Result<tcp::socket, ConnectError>> connect_service_host(std::string host,
                                                                         std::uint16_t port,
                                                                         const AddressTable& addresses) {
  std::optional<tcp::endpoint> fixed;
  // Scans instead of using find(), whose comparison is case-sensitive: "ID.example.com" has to
  // match "id.example.com". The endpoint is copied, so the table is not needed once the connection
  // starts.
  for (const auto& [name, endpoint] : addresses) {
    if (equals_ignoring_ascii_case(name, host)) {
      fixed = endpoint;
      break;
    }
  }
  // One limit spans the name lookup and all connection attempts together. An empty `out` means
  // that it ran out; otherwise it holds connect_once's own result, whether socket or error.
  auto out = co_await base::timeout(std::chrono::seconds(15), connect_once(std::move(host), port, fixed));
  if (!out) co_return base::make_unexpected(ConnectError{true, "the connection timed out"});
  co_return std::move(*out);
}

}  // namespace http
