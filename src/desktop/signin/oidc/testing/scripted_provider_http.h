#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/oneshot.h"
#include "desktop/signin/oidc/provider_http.h"

namespace desktop_signin::testing {

// A provider transport for tests: answers each endpoint ("token", "revoke",
// the last path segment) from its own script, in order, and records every
// request. An answer may be held back until the test releases it. A request
// with no scripted answer fails with "no scripted answer".
class ScriptedProviderHttp final : public ProviderHttp {
 public:
  void answer(const std::string& endpoint, std::uint16_t status, std::string body);
  void fail(const std::string& endpoint, std::string description);
  // The answer scripted next for `endpoint` waits until the returned sender
  // is used or dropped.
  base::ReplySender<base::Unit> hold_next(const std::string& endpoint);

  base::Task<base::Result<ProviderResponse, std::string>> post_form(ProviderRequest request) override;

  std::vector<ProviderRequest> requests() const;
  std::vector<ProviderRequest> requests_to(const std::string& endpoint) const;
  std::size_t pending(const std::string& endpoint) const;

 private:
  struct Step {
    std::optional<base::ReplyReceiver<base::Unit>> gate;
    base::Result<ProviderResponse, std::string> answer;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::deque<Step>> script_;
  std::map<std::string, std::deque<base::ReplyReceiver<base::Unit>>> holds_;
  std::vector<ProviderRequest> requests_;
};

std::string endpoint_of(const std::string& url);

}  // namespace desktop_signin::testing
