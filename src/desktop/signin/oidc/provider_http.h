#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/async.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"

namespace desktop_signin {

// One form POST to the identity provider.
struct ProviderRequest {
  std::string url;
  std::string form_body;  // application/x-www-form-urlencoded
  base::Clock::duration timeout{};  // the whole exchange, answer body included
  std::size_t body_limit = 0;       // a longer answer body fails the request
};

struct ProviderResponse {
  std::uint16_t status = 0;
  base::Bytes body;
};

// What the token and revocation calls need of the process's HTTP client.
// A failure to send, to get an answer in time or to read its body comes back
// as the client's description of it.
class ProviderHttp {
 public:
  virtual ~ProviderHttp() = default;
  virtual base::Task<base::Result<ProviderResponse, std::string>> post_form(ProviderRequest request) = 0;
};

}  // namespace desktop_signin
