/*
 * Pins the wire bytes of the forwarding requests, the split between ready and failed listener
 * reports, the error made from an empty create response, and the datagram size limit. Expected hex
 * is split into string pieces at field boundaries, so a mismatch can be traced to one field.
 */
#include "norla/proto/portforward/forward_calls.h"

#include <gtest/gtest.h>

namespace norla::proto::portforward {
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

TEST(ForwardCalls, ListenerReportsCarryEitherEndpointOrError) {
  // Forward id 3, then an 8-byte endpoint: the string "::1" (0a 03 3a3a31) and the port as varint
  // 90 3f, which is 16 + 63 * 128 = 8080.
  EXPECT_EQ(to_hex(listener_ready_request(3, pb::Endpoint{"::1", 8080}).encode()),
            "0803" "1208" "0a033a3a3110903f");
  const auto failed = listener_failed_request(3, 14, "not an address literal");
  EXPECT_FALSE(failed.bound_endpoint.has_value());
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.error->code, 14);
  EXPECT_EQ(failed.error->message, "this end could not listen: not an address literal");
  EXPECT_TRUE(failed.error->details.empty());
  EXPECT_EQ(to_hex(delete_forward_request(3).encode()), "0803");
}

TEST(ForwardCalls, CreateSendsTheWholeSpec) {
  pb::ForwardSpec spec;
  spec.direction = pb::ForwardDirection::Local;
  spec.listen_endpoint = pb::Endpoint{"127.0.0.1", 0};
  spec.target_endpoint = pb::Endpoint{"h", 22};
  spec.protocol = pb::ForwardProtocol::Tcp;
  // The spec is 0x18 = 24 bytes: 2 for the direction, 13 for the listen endpoint, 7 for the target
  // and 2 for the protocol. Listen port 0 is a default value and adds no bytes.
  EXPECT_EQ(to_hex(create_forward_request(spec).encode()),
            "0a18" "0801" "120b0a093132372e302e302e31" "1a050a01681016" "2001");
}

TEST(ForwardCalls, ResponseWithoutForwardFails) {
  auto missing = created_forward(pb::CreateForwardResponse{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, 13);
  EXPECT_EQ(missing.error().message, "the session answered without a forward");

  pb::CreateForwardResponse response;
  response.forward.emplace().forward_id = 9;
  auto created = created_forward(response);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->forward_id, 9u);
}

TEST(ForwardTraffic, UdpDatagramLimit) {
  EXPECT_TRUE(udp_datagram_forwardable(0));
  // The limit itself still passes; 1097 is the first size refused.
  EXPECT_TRUE(udp_datagram_forwardable(1096));
  EXPECT_FALSE(udp_datagram_forwardable(1097));
}

}  // namespace
}  // namespace norla::proto::portforward
