/*
 * Fills in the request messages of the port forwarding service and turns its create response into
 * a forward or an error status. Nothing here sends or encodes; callers get plain messages back and
 * keep no shared state.
 */
#include "norla/proto/portforward/forward_calls.h"

#include <utility>

namespace norla::proto::portforward {

pb::CreateForwardRequest create_forward_request(pb::ForwardSpec spec) {
  pb::CreateForwardRequest req;
  req.spec = std::move(spec);
  return req;
}

pb::DeleteForwardRequest delete_forward_request(std::uint64_t forward_id) {
  pb::DeleteForwardRequest req;
  req.forward_id = forward_id;
  return req;
}

pb::ReportListenerReadyRequest listener_ready_request(std::uint64_t forward_id,
                                                      pb::Endpoint bound) {
  pb::ReportListenerReadyRequest req;
  req.forward_id = forward_id;
  req.bound_endpoint = std::move(bound);
  return req;
}

pb::ReportListenerReadyRequest listener_failed_request(std::uint64_t forward_id,
                                                       std::int32_t code,
                                                       std::string_view error_text) {
  pb::ReportListenerReadyRequest req;
  req.forward_id = forward_id;
  // Emplacing makes the error present while bound_endpoint stays unset, which is what tells a
  // failure report from a ready one.
  auto& error = req.error.emplace();
  error.code = code;
  error.message = std::string(kCouldNotListenPrefix);
  error.message += error_text;
  return req;
}

base::Result<pb::Forward, Status> created_forward(pb::CreateForwardResponse response) {
  // A response lacking its forward becomes a failure here, so callers have one error path and need
  // not test the optional themselves.
  if (!response.forward) {
    Status s;
    s.code = kNoForwardCode;
    s.message = std::string(kNoForwardText);
    return base::make_unexpected(std::move(s));
  }
  return std::move(*response.forward);
}

}  // namespace norla::proto::portforward
