/*
 * Checks path joining, the encoded bytes of call and cancel messages, and the form of request ids.
 * Encoding is tested with a fixed id through call_message, while make_call, whose id is random, is
 * checked by pattern.
 */
#include "norla/proto/rpc/rpc_call.h"

#include <gtest/gtest.h>

#include <set>

namespace norla::proto::rpc {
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

TEST(RpcMethodPath, JoinsServiceAndMethod) {
  EXPECT_EQ(method_path("marquen.norla.portforward.v1.PortForwardService", "CreateForward"),
            "/marquen.norla.portforward.v1.PortForwardService/CreateForward");
}

TEST(RpcCall, EncodesFieldsInOrderWithFortySecondTimeout) {
  const std::uint8_t payload[] = {0x08, 0x01};
  // The call is 0x13 = 19 bytes: 3 for the id, 8 for the method, 4 for the payload and 4 for the
  // timeout, whose seconds value 0x28 is 40.
  EXPECT_EQ(to_hex(call_message("r", "/a.B/C", base::Bytes::copy_from(payload)).encode()),
            "0a13" "0a0172" "12062f612e422f43" "1a020801" "22020828");
  // An empty payload is left out; the timeout is still written.
  EXPECT_EQ(to_hex(call_message("r", "/a.B/C", {}).encode()),
            "0a0f" "0a0172" "12062f612e422f43" "22020828");
  EXPECT_EQ(to_hex(cancel_message("r").encode()), "12030a0172");
}

TEST(RpcRequestId, SetsVersionAndVariantBits) {
  std::array<std::uint8_t, 16> ones;
  // All ones and all zeros together show that the fixed bits are both cleared and set, and that
  // the others are kept.
  ones.fill(0xFF);
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_text({}), "00000000-0000-4000-8000-000000000000");
}

TEST(RpcRequestId, FreshCallsCarryDistinctVersion4Ids) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto msg = make_call("/a.B/C", {});
    ASSERT_TRUE(msg.has_value());
    const auto& id = msg->call()->request_id;
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[pos], '-') << id;
    EXPECT_EQ(id[14], '4') << id;
    // The variant fixes the top two bits of this digit at 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace norla::proto::rpc
