#pragma once

// The three PortForwardService calls the forward manager makes, one at a
// time: create a forward, delete one, and report whether this computer could
// listen for a local forward.

#include <cstdint>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/result.h"
#include <boost/system/error_code.hpp>
#include "desktop/session/events/session_events.h"
#include "virtualdesktop/rpc/client.h"

namespace desktop::session {

inline constexpr std::string_view kPortForwardLog = "desktop_session::portforward";
inline constexpr std::string_view kNotAnAddressLiteral = "not an address literal";

// Why this computer could not listen: the status code the session is told
// and the failure's text.
struct ListenFailure {
  std::int32_t code = 14;
  std::string text;
  friend bool operator==(const ListenFailure&, const ListenFailure&) = default;
};
// 9 for an address in use or not available, 7 for a denied permission, 14
// for anything else.
ListenFailure listen_failure(const boost::system::error_code& error);
ListenFailure listen_failure_not_literal();

using ListenOutcome = std::variant<pfv1::Endpoint, ListenFailure>;

// The session's id of the new forward; a response without a forward is code
// 13 "the session answered without a forward".
base::Task<base::Result<std::uint64_t, virtualdesktop::rpc::RpcError>> call_create_forward(
    const virtualdesktop::rpc::RpcClient& rpc, const pfv1::ForwardSpec& spec);
// A failure is logged, not passed on: the forward is already gone here.
base::Task<void> call_delete_forward(const virtualdesktop::rpc::RpcClient& rpc, std::uint64_t forward_id);
// A failure is logged, not passed on.
base::Task<void> call_report_listener(const virtualdesktop::rpc::RpcClient& rpc, std::uint64_t forward_id,
                                      ListenOutcome outcome);

}  // namespace desktop::session
