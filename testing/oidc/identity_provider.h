#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace norla_testing {

// testing/oidc/identity_provider.mjs under node for the lifetime of the
// object: a real OpenID Connect provider on 127.0.0.1 whose login completes
// by itself, or shows a form for `login` ("USER:PASSWORD") when given. It
// also ends when this process goes, since its standard input closes then.
class IdentityProvider {
 public:
  explicit IdentityProvider(const std::string& client_id, const std::optional<std::string>& login = std::nullopt);
  ~IdentityProvider();
  IdentityProvider(const IdentityProvider&) = delete;
  IdentityProvider& operator=(const IdentityProvider&) = delete;

  // "http://127.0.0.1:<port>"; empty when it did not start.
  const std::string& issuer() const { return issuer_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string issuer_;
};

}  // namespace norla_testing
