/*
 * Builds a test client by mapping one host name to the loopback address and handing that table,
 * with the extra authority, to `build_http_client`.
 */
#include "http/testing/loopback_client.h"

#include <boost/asio/ip/address.hpp>

#include "base/bytes.h"
#include "base/version.h"
#include "http/connector.h"

namespace http::testing {

std::shared_ptr<HttpClient> loopback_client(base::Executor executor, std::string_view ca_pem, std::string host) {
  AddressTable addresses;
  // The 0 is only a placeholder, since the port comes from each request.
  addresses.emplace(std::move(host),
                    boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return build_http_client(std::move(executor), {base::Bytes::copy_from(ca_pem)}, std::move(addresses),
                           base::kUserAgent)
      ->http;
}

}  // namespace http::testing
