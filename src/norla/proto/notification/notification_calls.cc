/*
 * Fills in the two requests that answer a notification and converts its expiration to the local
 * clock. The conversion checks the ranges first and returns a text as its error, so out-of-range
 * input never reaches the time arithmetic.
 */
#include "norla/proto/notification/notification_calls.h"

#include <limits>
#include <utility>

namespace norla::proto::notification {

pb::InvokeNotificationActionRequest action_request(std::uint64_t notification_id,
                                                   std::string action_key) {
  pb::InvokeNotificationActionRequest req;
  req.notification_id = notification_id;
  req.action_key = std::move(action_key);
  return req;
}

pb::DismissNotificationRequest dismiss_request(std::uint64_t notification_id) {
  pb::DismissNotificationRequest req;
  req.notification_id = notification_id;
  return req;
}

base::Result<std::chrono::system_clock::time_point, std::string> local_expiration(
    const ::google::protobuf::norla_pb::Timestamp& expires_at) {
  using namespace std::chrono;
  using Rep = system_clock::duration::rep;
  using Period = system_clock::duration::period;
  // Whole seconds the clock's duration can hold, keeping room for the nanos.
  constexpr Rep kTicksPerSecond = Period::den / Period::num;
  // With 64-bit nanosecond ticks this is 9223372036 - 1 = 9223372035; the second given up leaves
  // room for up to 999'999'999 nanos.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<Rep>::max() / kTicksPerSecond - 1;
  constexpr std::int64_t kMinSeconds = std::numeric_limits<Rep>::min() / kTicksPerSecond + 1;
  // Nanos count forward even before the epoch: -1 second with 500'000'000 nanos is half a second
  // before it, so negative nanos are malformed.
  if (expires_at.nanos < 0 || expires_at.nanos > 999'999'999 || expires_at.seconds > kMaxSeconds ||
      expires_at.seconds < kMinSeconds) {
    return base::make_unexpected(std::string(kExpirationNotRepresentableText));
  }
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(expires_at.seconds) +
                                            nanoseconds(expires_at.nanos)));
}

}  // namespace norla::proto::notification
