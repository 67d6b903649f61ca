/*
 * Answers one privilege prompt by building a signed decision at once and leaving the write to a
 * small coroutine. The stored request bytes and the service's time go into the decision, its
 * encoding is signed, and the finished message moves into the task that the caller awaits. A
 * missing prompt yields a task with nothing to do.
 */
#include "desktop/session/privilege/privilege_decisions.h"

#include <utility>

#include "base/log.h"
#include "norla/proto/privilege/privilege_decision.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace privilege = norla::proto::privilege;
namespace transport = virtualdesktop::transport;
namespace peer = virtualdesktop::peer;

namespace {

constexpr std::string_view kLog = "desktop_session::privilege";

base::Task<void> nothing_to_send() { co_return; }

base::Task<void> write_decision(transport::ChannelSender channel, privilege::pb::ClientMessage message) {
  auto sent = co_await transport::send_message(channel, message);
  if (!sent) base::log::info(kLog, "the decision was not sent", {{"error", sent.error().text()}});
}

}  // namespace

// A plain function, not a coroutine: the references and the string view are read before it
// returns, so the returned task does not depend on them.
base::Task<void> send_privilege_decision(std::string reason, const transport::ChannelSender& channel,
                                         const PromptTable& prompts, const peer::ParticipantSigner& participant,
                                         const peer::ServiceClock& service_clock, std::string_view request_id,
                                         bool approve) {
  auto prompt = prompts.find(std::string(request_id));
  if (prompt == prompts.end()) return nothing_to_send();
  auto decision =
      privilege::make_privilege_decision(prompt->second, approve, reason, peer::service_now(service_clock));
  privilege::pb::ClientMessage message;
  auto& signed_decision = message.set_decision();
  // The signature below covers exactly these stored bytes, so the decision must not be encoded
  // again after signing.
  signed_decision.decision = decision.encode();
  const auto signature =
      participant.key_pair().sign(privilege::decision_signing_message(signed_decision.decision));
  signed_decision.signature = base::Bytes::copy_from(signature);
  return write_decision(channel, std::move(message));
}

}  // namespace desktop::session
