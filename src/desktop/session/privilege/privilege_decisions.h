#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "base/async.h"
#include "base/bytes.h"
#include "virtualdesktop/peer/trust/participant_signer.h"
#include "virtualdesktop/peer/trust/service_trust.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// The open privilege prompts of a session: request id to the request bytes
// exactly as they arrived, which the decision's digest covers.
using PromptTable = std::unordered_map<std::string, base::Bytes>;

// Answers the prompt `request_id` on the privilege channel: a decision
// stamped with the service's time, with the first 200 characters of
// `reason` when denying and no reason when approving, signed with the
// participant's key so that the agent knows this participant decided. An
// unknown request id sends nothing. The message is built at once; the
// returned task writes it, and a failed write is only logged, since the
// agent's prompt times out by itself.
base::Task<void> send_privilege_decision(std::string reason, const virtualdesktop::transport::ChannelSender& channel,
                                         const PromptTable& prompts,
                                         const virtualdesktop::peer::ParticipantSigner& participant,
                                         const virtualdesktop::peer::ServiceClock& service_clock,
                                         std::string_view request_id, bool approve);

}  // namespace desktop::session
