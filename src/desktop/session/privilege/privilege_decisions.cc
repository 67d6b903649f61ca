#include "desktop/session/privilege/privilege_decisions.h"

#include <utility>

#include "base/log.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace privilege = norla::proto::privilege;
namespace transport = virtualdesktop::transport;

namespace {

constexpr std::string_view kLog = "desktop_session::privilege";

base::Task<void> nothing_to_send() { co_return; }

base::Task<void> write_decision(transport::ChannelSender channel, privilege::pb::ClientMessage message) {
  auto sent = co_await transport::send_message(channel, message);
  if (!sent) base::log::info(kLog, "the decision was not sent", {{"error", sent.error().text()}});
}

}  // namespace

base::Task<void> send_privilege_decision(std::string reason, const transport::ChannelSender& channel,
                                         const PromptTable& prompts, const privilege::Ed25519SecretKey& participant_key,
                                         std::chrono::system_clock::time_point decided_at, std::string_view request_id,
                                         bool approve) {
  auto prompt = prompts.find(std::string(request_id));
  if (prompt == prompts.end()) return nothing_to_send();
  auto decision = privilege::make_privilege_decision(prompt->second, approve, reason, decided_at);
  return write_decision(channel, privilege::sign_privilege_decision(decision, participant_key));
}

}  // namespace desktop::session
