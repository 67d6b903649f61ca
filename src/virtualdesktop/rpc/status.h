#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "google/rpc/status.pb.h"

namespace virtualdesktop::rpc {

// The gRPC status codes, numbered as gRPC numbers them.
enum class RpcCode : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

std::string_view code_name(RpcCode code);

struct RetryDelay {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000
  friend bool operator==(const RetryDelay&, const RetryDelay&) = default;
};

// The failure of a request/response call: a code, an upper-case reason such
// as "CONNECTION_LOST", a message, metadata and an optional retry delay. On
// a channel it travels as a google.rpc Status with ErrorInfo and RetryInfo
// details.
struct RpcError {
  RpcCode code = RpcCode::Unknown;
  std::string reason;
  std::string message;
  std::unordered_map<std::string, std::string> metadata;
  std::optional<RetryDelay> retry_delay;

  static RpcError make(RpcCode code, std::string reason, std::string message) {
    return RpcError{code, std::move(reason), std::move(message), {}, std::nullopt};
  }

  // "Unavailable CONNECTION_LOST: connection lost", "Internal: boom", "NotFound".
  std::string text() const;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// The domain of every ErrorInfo this side sends.
inline constexpr std::string_view kErrorDomain = "norla.marquen.net";
inline constexpr std::string_view kErrorInfoTypeUrl = "type.googleapis.com/google.rpc.ErrorInfo";
inline constexpr std::string_view kRetryInfoTypeUrl = "type.googleapis.com/google.rpc.RetryInfo";

// Unavailable, "CONNECTION_LOST", "connection lost": what every call gets
// when its channel is gone.
RpcError connection_lost_status();

// A received Status as an RpcError; details that do not decode only leave
// their fields empty.
RpcError decode_status_details(const google::rpc::Status& status);
// The Status that carries `error` on a channel.
google::rpc::Status make_rpc_status(const RpcError& error);

}  // namespace virtualdesktop::rpc
