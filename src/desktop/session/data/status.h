#pragma once

// The failure value every data operation of a session reports: the shared
// protobuf Status with a gRPC code, a lower-case text and no details.

#include <cstdint>
#include <string>

#include "google/rpc/status.pb.h"

namespace desktop::session::data {

using Status = ::google::rpc::norla_pb::Status;

// gRPC codes the data exchange uses.
enum class Code : std::int32_t {
  cancelled = 1,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
};

inline Status new_status(Code code, std::string message) {
  Status s;
  s.code = static_cast<std::int32_t>(code);
  s.message = std::move(message);
  return s;
}

}  // namespace desktop::session::data
