/*
 * Wraps the three forward RPCs and turns a failed bind into a status code with its text. Creation
 * hands its error back to the caller, while deletion and the listener report log theirs and finish
 * normally, so awaiting them yields nothing to check. The failures built here travel inside a
 * ListenOutcome to the report call, which picks its request by the alternative held.
 */
#include "desktop/session/portforward/forward_calls.h"

#include <boost/asio/error.hpp>

#include "base/log.h"
#include "norla/proto/portforward/forward_calls.h"

namespace desktop::session {

namespace rpc = virtualdesktop::rpc;
namespace pf = norla::proto::portforward;

ListenFailure listen_failure(const boost::system::error_code& error) {
  namespace errc = boost::system::errc;
  // Stands for every error that neither branch below matches, so network_unreachable keeps 14.
  std::int32_t code = static_cast<std::int32_t>(rpc::RpcCode::Unavailable);
  // Comparing with an errc value goes through the generic error condition, so the platform's own
  // number for the same error matches too.
  if (error == errc::address_in_use || error == errc::address_not_available) {
    code = static_cast<std::int32_t>(rpc::RpcCode::FailedPrecondition);
  } else if (error == errc::permission_denied || error == errc::operation_not_permitted) {
    code = static_cast<std::int32_t>(rpc::RpcCode::PermissionDenied);
  }
  return ListenFailure{code, error.message()};
}

ListenFailure listen_failure_not_literal() {
  return ListenFailure{static_cast<std::int32_t>(rpc::RpcCode::Unavailable), std::string(kNotAnAddressLiteral)};
}

base::Task<base::Result<std::uint64_t, rpc::RpcError>> call_create_forward(const rpc::RpcClient& client,
                                                                             const pfv1::ForwardSpec& spec) {
  auto answer = co_await client.call<pfv1::CreateForwardResponse>(pf::kCreateForwardPath,
                                                                   pf::create_forward_request(spec));
  if (!answer) co_return base::make_unexpected(std::move(answer.error()));
  // A call can succeed and still carry no forward, and the dereference below needs one.
  if (!answer->forward) {
    co_return base::make_unexpected(rpc::RpcError::make(rpc::RpcCode::Internal, "", std::string(pf::kNoForwardText)));
  }
  co_return answer->forward->forward_id;
}

base::Task<void> call_delete_forward(const rpc::RpcClient& client, std::uint64_t forward_id) {
  auto answer = co_await client.call<pfv1::DeleteForwardResponse>(pf::kDeleteForwardPath,
                                                                   pf::delete_forward_request(forward_id));
  if (!answer) {
    base::log::info(kPortForwardLog, "a forward was not deleted",
                    {{"error", answer.error().text()}, {"forward_id", forward_id}});
  }
}

base::Task<void> call_report_listener(const rpc::RpcClient& client, std::uint64_t forward_id, ListenOutcome outcome) {
  // The conditional evaluates only the branch it picks, so std::get never meets the wrong
  // alternative and the endpoint is moved out only when there is one.
  auto request = std::holds_alternative<pfv1::Endpoint>(outcome)
                     ? pf::listener_ready_request(forward_id, std::get<pfv1::Endpoint>(std::move(outcome)))
                     : pf::listener_failed_request(forward_id, std::get<ListenFailure>(outcome).code,
                                                   std::get<ListenFailure>(outcome).text);
  auto answer = co_await client.call<pfv1::ReportListenerReadyResponse>(pf::kReportListenerReadyPath, request);
  if (!answer) {
    base::log::info(kPortForwardLog, "a listener was not reported",
                    {{"error", answer.error().text()}, {"forward_id", forward_id}});
  }
}

}  // namespace desktop::session
