#pragma once

// Building the client's messages on a service channel: the method path, a
// call with its fresh request id and the fixed 40-second timeout, and the
// cancellation of a call.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"

namespace norla::proto::rpc {

namespace pb = ::marquen::norla::rpc::v1;

// How long every call of this client may take; sent with each call.
inline constexpr std::chrono::seconds kCallTimeout{40};

// "/<service>/<method>", where `service` is the package, a full stop and the
// service name (the same text as the service's channel type).
std::string method_path(std::string_view service, std::string_view method);

// The random source could not give bytes for a request id.
struct RandomSourceError {
  std::string message;
  friend bool operator==(const RandomSourceError&, const RandomSourceError&) = default;
};
inline constexpr std::string_view kRandomSourceFailedText =
    "the random source gave no bytes for a request id";

// The 36-character lower-case text of a version 4 UUID made of `random`
// (its version and variant bits are overwritten).
std::string uuid_v4_text(std::array<std::uint8_t, 16> random);

// A fresh version 4 UUID text from the operating system's random source.
base::Result<std::string, RandomSourceError> random_request_id();

// A call of `method` carrying `payload`, under `request_id`, with the 40 s
// timeout and no resume token.
pb::ClientMessage call_message(std::string request_id, std::string method, base::Bytes payload);

// The same with a fresh request id.
base::Result<pb::ClientMessage, RandomSourceError> make_call(std::string method,
                                                             base::Bytes payload);

pb::ClientMessage cancel_message(std::string request_id);

}  // namespace norla::proto::rpc
