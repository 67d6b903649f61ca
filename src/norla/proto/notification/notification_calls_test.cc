/*
 * Checks the exact protobuf bytes of the two notification requests, how an urgency value chooses
 * silent or reminder display, and which server timestamps convert to a local clock time. The cases
 * need no channel or session, since each one compares a function's result with a literal.
 */
#include "norla/proto/notification/notification_calls.h"

#include <gtest/gtest.h>

#include <limits>

namespace norla::proto::notification {
namespace {

std::string to_hex(const base::Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s.push_back(kDigits[x >> 4]);
    s.push_back(kDigits[x & 15]);
  }
  return s;
}

TEST(NotificationCalls, EncodeAsSent) {
  // Field 1 is the varint 7 (08 07), then field 2 is a 7-byte string (12 07) holding "default".
  EXPECT_EQ(to_hex(action_request(7, "default").encode()), "0807120764656661756c74");
  EXPECT_EQ(to_hex(dismiss_request(7).encode()), "0807");
  // A zero id is the proto3 default and is left off the wire, so the whole message is empty.
  EXPECT_EQ(to_hex(dismiss_request(0).encode()), "");
}

TEST(NotificationPresentation, UrgencyChoosesSoundAndScenario) {
  for (int u : {0, 1, 2, 3, 4}) {
    const auto urgency = static_cast<pb::NotificationUrgency>(u);
    EXPECT_EQ(shown_silently(urgency), u == 1) << u;
    EXPECT_EQ(shown_as_reminder(urgency), u == 3) << u;
  }
}

TEST(NotificationPresentation, ExpirationWithinTheClockRange) {
  using namespace std::chrono;
  ::google::protobuf::norla_pb::Timestamp ts;
  ts.seconds = 1700000000;
  ts.nanos = 5;
  auto at = local_expiration(ts);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(duration_cast<nanoseconds>(at->time_since_epoch()).count(), 1700000000000000005);

  // The first two overflow a 64-bit nanosecond count; the last two sit just outside the valid
  // nanos range of 0 to 999999999.
  const std::pair<std::int64_t, std::int32_t> bad[] = {
      {std::numeric_limits<std::int64_t>::max(), 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {0, -1},
      {0, 1'000'000'000},
  };
  for (auto [s, n] : bad) {
    ts.seconds = s;
    ts.nanos = n;
    auto r = local_expiration(ts);
    ASSERT_FALSE(r.has_value()) << s << " " << n;
    EXPECT_EQ(r.error(), "notification expiration is not representable");
  }
}

}  // namespace
}  // namespace norla::proto::notification
