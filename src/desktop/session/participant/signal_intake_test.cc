#include "desktop/session/participant/signal_intake.h"

#include <gtest/gtest.h>

namespace desktop::session {
namespace {

using Ts = ::google::protobuf::norla_pb::Timestamp;
using std::chrono::system_clock;

TEST(FormatPeerConnectionId, SixteenBytesOnly) {
  std::array<std::uint8_t, 16> id{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  EXPECT_EQ(format_peer_connection_id(id), "01234567-89ab-cdef-fedc-ba9876543210");
  EXPECT_EQ(format_peer_connection_id(std::span(id).first(15)), "");
  EXPECT_EQ(format_peer_connection_id({}), "");
}

TEST(TimestampToSystemTime, RefusesWhatNoSystemTimeHolds) {
  EXPECT_EQ(timestamp_to_system_time(Ts{1700000000, 5}),
            system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5)));
  EXPECT_EQ(timestamp_to_system_time(Ts{0, 0}), system_clock::time_point());
  EXPECT_FALSE(timestamp_to_system_time(std::nullopt));
  EXPECT_FALSE(timestamp_to_system_time(Ts{1, -1}));
  EXPECT_FALSE(timestamp_to_system_time(Ts{-1, 0}));
  EXPECT_FALSE(timestamp_to_system_time(Ts{std::numeric_limits<std::int64_t>::max(), 999999999}));
}

TEST(RtcConfigurationFromResource, CopiesServersAndShiftsThePolicy) {
  norla::v1::RtcConfiguration resource;
  resource.expires_at = {1700000100, 7};
  resource.ice_servers = {{"secret", {"turn:a", "turns:b"}, "user"}, {std::nullopt, {"stun:c"}, std::nullopt}};
  resource.ice_transport_policy = norla::v1::IceTransportPolicy::relay;
  auto config = rtc_configuration_from_resource(resource);
  ASSERT_TRUE(config.expiry);
  EXPECT_EQ(config.expiry->seconds, 1700000100);
  EXPECT_EQ(config.expiry->nanoseconds, 7u);
  ASSERT_EQ(config.ice_servers.size(), 2u);
  EXPECT_EQ(config.ice_servers[0].urls, (std::vector<std::string>{"turn:a", "turns:b"}));
  EXPECT_EQ(config.ice_servers[0].username, "user");
  EXPECT_EQ(config.ice_servers[0].credential, "secret");
  EXPECT_EQ(config.ice_servers[1].urls, (std::vector<std::string>{"stun:c"}));
  EXPECT_EQ(config.ice_servers[1].username, "");
  EXPECT_EQ(config.transport_policy, virtualdesktop::peer::kRelayTransportPolicy);
  resource.ice_transport_policy = norla::v1::IceTransportPolicy::all;
  EXPECT_EQ(rtc_configuration_from_resource(resource).transport_policy, 1u);
}

}  // namespace
}  // namespace desktop::session
