#pragma once

// The client's side of the SSH agent provider channel: the request it opens
// the channel with, how it reads the agent's status reports, and the size
// rule every agent message must meet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "marquen/norla/sshagent/v1/sshagent.pb.h"

namespace norla::proto::sshagent {

namespace pb = ::marquen::norla::sshagent::v1;

inline constexpr std::string_view kProviderChannelType = "marquen.norla.sshagent.v1";
inline constexpr std::string_view kConnectionChannelType = "marquen.norla.sshagent.v1.connection";

// The largest agent message (without its 4-byte length prefix) either side
// takes; the provider request announces it.
inline constexpr std::uint32_t kMaxAgentMessageBytes = 262144;
inline constexpr std::uint32_t kProviderLimit = 0xFFFFFFFF;

// The one-byte failure answer of the SSH agent protocol, given to requests
// the forwarding does not pass on.
inline constexpr std::uint8_t kAgentFailureAnswer = 5;
// The transport's close code for a connection channel whose request has an
// unusable length.
inline constexpr std::uint32_t kBadRequestCloseCode = 4;
inline constexpr std::string_view kUnusableAnswerText = "an answer of unusable length";

// Reads the process environment. Callers take it as a parameter so that the
// computer's name can be given in tests without touching the real environment.
class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's value as stored, or none when it is not set.
  virtual std::optional<std::string> variable(std::string_view name) const = 0;
};

// The environment of this process.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(std::string_view name) const override;
};

// "<computer name> 的 SSH Agent", or "SSH Agent" without a usable name. The
// name is COMPUTERNAME, or HOSTNAME when COMPUTERNAME is unset or not UTF-8.
std::string agent_display_name(const Environment& env);

pb::ProviderRequest make_provider_request(const Environment& env);

// What one ProviderStatus tells the forwarding.
struct ProviderNotReady {
  friend bool operator==(const ProviderNotReady&, const ProviderNotReady&) = default;
};
struct ProviderReady {
  std::string auth_sock_path;
  friend bool operator==(const ProviderReady&, const ProviderReady&) = default;
};
struct ProviderFailed {
  std::string message;  // the status error's message; empty without an error
  friend bool operator==(const ProviderFailed&, const ProviderFailed&) = default;
};
using ProviderReport = std::variant<ProviderNotReady, ProviderReady, ProviderFailed>;

ProviderReport provider_report(const pb::ProviderStatus& status);

// Whether an agent message of `size` bytes may travel: 1 to 262144 bytes.
constexpr bool agent_message_size_usable(std::size_t size) {
  return size >= 1 && size <= kMaxAgentMessageBytes;
}

}  // namespace norla::proto::sshagent
