/*
 * Sorts a decoded server message into the one event the client acts on, testing its possible
 * members in turn.
 */
#include "norla/proto/privilege/privilege_prompt.h"

#include <utility>

#include "norla/proto/privilege/privilege_decision.h"

namespace norla::proto::privilege {

PrivilegeEvent read_server_message(const pb::ServerMessage& msg) {
  if (const auto* hello = msg.server_hello()) return ApproveAllowed{hello->approve_allowed};
  if (const auto* prompt = msg.privilege_prompt()) {
    // A request that fails to decode cannot be shown to the user, so the prompt is dropped without
    // an error.
    auto request = pb::PrivilegeRequest::decode(prompt->request);
    if (!request) return NothingToDo{};
    return PromptReceived{prompt->request, std::move(*request)};
  }
  if (const auto* closed = msg.privilege_request_closed()) {
    return RequestClosed{closed->request_id, known_outcome(closed->outcome)};
  }
  return NothingToDo{};
}

}  // namespace norla::proto::privilege
