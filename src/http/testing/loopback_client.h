#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/async.h"
#include "http/http_client.h"

// Test support: the shared HTTP client aimed at a server of the test.
namespace http::testing {

// A client that trusts the authority `ca_pem` besides the system's roots and
// reaches `host` at 127.0.0.1, on the port each request names.
std::shared_ptr<HttpClient> loopback_client(base::Executor executor, std::string_view ca_pem, std::string host);

}  // namespace http::testing
