/*
 * Plays back scripted answers to posted forms, one queue per endpoint. `answer` and `fail` append
 * steps, and `post_form` records the request, takes the front step and returns its result.
 * `hold_next` leaves a receiver that the next step added for that endpoint picks up as its gate.
 * One mutex guards the script, the holds and the recorded requests.
 */
#include "desktop/signin/oidc/testing/scripted_provider_http.h"

namespace desktop_signin::testing {

std::string endpoint_of(const std::string& url) { return url.substr(url.rfind('/') + 1); }

void ScriptedProviderHttp::answer(const std::string& endpoint, std::uint16_t status, std::string body) {
  std::lock_guard lock(mu_);
  Step step{std::nullopt, ProviderResponse{status, base::Bytes::copy_from(std::string_view(body))}};
  // The oldest waiting hold goes to this step, so `hold_next` must come before the answer it
  // delays; steps already queued stay ungated.
  auto& holds = holds_[endpoint];
  if (!holds.empty()) {
    step.gate.emplace(std::move(holds.front()));
    holds.pop_front();
  }
  script_[endpoint].push_back(std::move(step));
}

void ScriptedProviderHttp::fail(const std::string& endpoint, std::string description) {
  std::lock_guard lock(mu_);
  Step step{std::nullopt, base::make_unexpected(std::move(description))};
  auto& holds = holds_[endpoint];
  if (!holds.empty()) {
    step.gate.emplace(std::move(holds.front()));
    holds.pop_front();
  }
  script_[endpoint].push_back(std::move(step));
}

base::ReplySender<base::Unit> ScriptedProviderHttp::hold_next(const std::string& endpoint) {
  auto [tx, rx] = base::reply_channel<base::Unit>();
  std::lock_guard lock(mu_);
  holds_[endpoint].push_back(std::move(rx));
  return std::move(tx);
}

base::Task<base::Result<ProviderResponse, std::string>> ScriptedProviderHttp::post_form(ProviderRequest request) {
  std::optional<Step> step;
  {
    std::lock_guard lock(mu_);
    // Taken before the request is moved into the record.
    std::string endpoint = endpoint_of(request.url);
    requests_.push_back(std::move(request));
    auto& steps = script_[endpoint];
    if (!steps.empty()) {
      step.emplace(std::move(steps.front()));
      steps.pop_front();
    }
  }
  if (!step) co_return base::make_unexpected(std::string("no scripted answer"));
  // Waits with the mutex released, so other calls can go on; the result is ignored because a
  // dropped sender also releases the answer.
  if (step->gate) (void)co_await step->gate->recv();
  co_return std::move(step->answer);
}

std::vector<ProviderRequest> ScriptedProviderHttp::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ProviderRequest> ScriptedProviderHttp::requests_to(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  std::vector<ProviderRequest> out;
  for (const auto& r : requests_) {
    if (endpoint_of(r.url) == endpoint) out.push_back(r);
  }
  return out;
}

// A held answer stops counting once a request has taken it, even while it still waits.
std::size_t ScriptedProviderHttp::pending(const std::string& endpoint) const {
  std::lock_guard lock(mu_);
  auto it = script_.find(endpoint);
  return it == script_.end() ? 0 : it->second.size();
}

}  // namespace desktop_signin::testing
