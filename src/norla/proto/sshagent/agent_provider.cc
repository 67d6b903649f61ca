/*
 * Builds the request that opens the provider channel and turns the agent's status messages into a
 * ProviderReport. The display name is looked up through the Environment passed in, and nothing is
 * kept between calls.
 */
#include "norla/proto/sshagent/agent_provider.h"

#include <cstdlib>
#include <span>

#include "norla/proto/utf8.h"

namespace norla::proto::sshagent {

namespace {

// An empty string passes, so an empty COMPUTERNAME ends the search without trying HOSTNAME.
bool is_text(const std::string& s) {
  return norla::proto::is_valid_utf8(
      std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

std::optional<std::string> ProcessEnvironment::variable(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str())) return std::string(value);
  return std::nullopt;
}

std::string agent_display_name(const Environment& env) {
  std::optional<std::string> name = env.variable("COMPUTERNAME");
  if (!name || !is_text(*name)) {
    name = env.variable("HOSTNAME");
    if (name && !is_text(*name)) name.reset();
  }
  // The escaped bytes are the UTF-8 form of U+7684.
  if (name && !name->empty()) return *name + " \xE7\x9A\x84 SSH Agent";
  return "SSH Agent";
}

pb::ProviderRequest make_provider_request(const Environment& env) {
  pb::ProviderRequest req;
  req.display_name = agent_display_name(env);
  req.max_message_bytes = kMaxAgentMessageBytes;
  req.limit = kProviderLimit;
  return req;
}

ProviderReport provider_report(const pb::ProviderStatus& status) {
  switch (status.state) {
    case pb::ProviderState::Pending:
      return ProviderNotReady{};
    case pb::ProviderState::Ready:
      return ProviderReady{status.auth_sock_path};
    // State 0 and numbers unknown to this client land here too, so an unexpected state reads as a
    // failure, not as an endless wait.
    default:
      return ProviderFailed{status.error ? status.error->message : std::string()};
  }
}

}  // namespace norla::proto::sshagent
