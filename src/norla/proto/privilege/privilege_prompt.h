#pragma once

// Reading the agent's messages on the privilege channel. A prompt's request
// is decoded for the user, but its bytes are kept exactly as they arrived:
// the decision's digest is taken over them, unknown fields included.

#include <string>
#include <variant>

#include "base/bytes.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"

namespace norla::proto::privilege {

namespace pb = ::marquen::norla::privilege::v1;

struct ApproveAllowed {
  bool allowed = false;
};

struct PromptReceived {
  base::Bytes request_bytes;  // as received, for the decision's digest
  pb::PrivilegeRequest request;
};

struct RequestClosed {
  std::string request_id;
  pb::PrivilegeOutcome outcome{};  // already mapped to a known value
};

// Nothing to do: a notice, no member, or a prompt whose request does not decode.
struct NothingToDo {};

using PrivilegeEvent = std::variant<NothingToDo, ApproveAllowed, PromptReceived, RequestClosed>;

PrivilegeEvent read_server_message(const pb::ServerMessage& msg);

}  // namespace norla::proto::privilege
