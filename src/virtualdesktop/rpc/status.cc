/*
 * Converts errors to and from google.rpc.Status, the form in which they cross a channel, and
 * renders them as one line of text. Decoding never fails: an odd code becomes Unknown, and details
 * that are foreign or unreadable leave their fields at the defaults. Encoding writes the details
 * that decoding looks for, so an error with a known code and a normalised delay survives the round
 * trip.
 */
#include "virtualdesktop/rpc/status.h"

#include <array>

#include "google/rpc/error_details.pb.h"

namespace virtualdesktop::rpc {

// The table is indexed by the code's number, so its order must follow RpcCode.
std::string_view code_name(RpcCode code) {
  static constexpr std::array<std::string_view, 17> kNames{
      "Ok",       "Cancelled",          "Unknown", "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // As unsigned, a negative code becomes huge (-1 is 4,294,967,295) and fails the same bounds
  // check.
  const auto v = static_cast<std::uint32_t>(code);
  return v < kNames.size() ? kNames[v] : std::string_view("Unknown");
}

// An empty reason or message is left out together with its separator.
std::string RpcError::text() const {
  std::string out(code_name(code));
  if (!reason.empty()) {
    out += ' ';
    out += reason;
  }
  if (!message.empty()) {
    out += ": ";
    out += message;
  }
  return out;
}

RpcError connection_lost_status() {
  return RpcError::make(RpcCode::Unavailable, "CONNECTION_LOST", "connection lost");
}

RpcError decode_status_details(const google::rpc::Status& status) {
  RpcError error;
  const auto raw = static_cast<std::uint32_t>(status.code);
  error.code = raw < 17 ? static_cast<RpcCode>(raw) : RpcCode::Unknown;
  error.message = status.message;
  for (const auto& detail : status.details) {
    // The whole URL must match; another prefix or a trailing space makes it a foreign detail.
    if (detail.type_url != kErrorInfoTypeUrl) continue;
    // Only the first ErrorInfo counts, even when it does not decode.
    if (auto info = google::rpc::ErrorInfo::decode(detail.value)) {
      error.reason = info->reason;
      for (const auto& [key, value] : info->metadata) error.metadata[key] = value;
    }
    break;
  }
  // A second pass, so that the two details may come in either order. Again only the first of its
  // type counts.
  for (const auto& detail : status.details) {
    if (detail.type_url != kRetryInfoTypeUrl) continue;
    if (auto info = google::rpc::RetryInfo::decode(detail.value); info && info->retry_delay) {
      const auto& d = *info->retry_delay;
      // If either part is negative, the delay stays unset.
      if (d.seconds >= 0 && d.nanos >= 0) {
        const auto nanos = static_cast<std::uint64_t>(d.nanos);
        // Carries whole seconds out of nanos: 3 s and 1,500,000,000 ns become 4 s and 500,000,000
        // ns.
        error.retry_delay = RetryDelay{static_cast<std::uint64_t>(d.seconds) + nanos / 1'000'000'000,
                                       static_cast<std::uint32_t>(nanos % 1'000'000'000)};
      }
    }
    break;
  }
  return error;
}

// The ErrorInfo is written even when reason and metadata are empty; RetryInfo only when there is a
// delay.
google::rpc::Status make_rpc_status(const RpcError& error) {
  google::rpc::Status status;
  status.code = static_cast<std::int32_t>(error.code);
  status.message = error.message;
  google::rpc::ErrorInfo info;
  info.reason = error.reason;
  info.domain = std::string(kErrorDomain);
  for (const auto& [key, value] : error.metadata) info.metadata.emplace(key, value);
  google::protobuf::Any any;
  any.type_url = std::string(kErrorInfoTypeUrl);
  any.value = info.encode();
  status.details.push_back(std::move(any));
  if (error.retry_delay) {
    google::rpc::RetryInfo retry;
    google::protobuf::Duration delay;
    delay.seconds = static_cast<std::int64_t>(error.retry_delay->seconds);
    delay.nanos = static_cast<std::int32_t>(error.retry_delay->nanos);
    retry.retry_delay = delay;
    google::protobuf::Any r;
    r.type_url = std::string(kRetryInfoTypeUrl);
    r.value = retry.encode();
    status.details.push_back(std::move(r));
  }
  return status;
}

}  // namespace virtualdesktop::rpc
