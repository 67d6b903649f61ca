/*
 * Feeds hand-written protobuf frames through decoding and read_server_message, then checks which
 * event comes out and what it holds. The frames are raw bytes so that unknown fields, repeated
 * members and truncated requests can be expressed, which an encoder would not produce.
 */
#include "norla/proto/privilege/privilege_prompt.h"

#include <gtest/gtest.h>

#include <vector>

namespace norla::proto::privilege {
namespace {

PrivilegeEvent read(std::vector<std::uint8_t> frame) {
  auto msg = pb::ServerMessage::decode(base::Bytes::from_vector(std::move(frame)));
  EXPECT_TRUE(msg.has_value());
  // The fallback holds NothingToDo, the variant's first alternative; by then the expectation above
  // has already failed the test.
  return msg ? read_server_message(*msg) : PrivilegeEvent{};
}

TEST(PrivilegePrompt, HelloGivesTheApproveFlag) {
  // A hello of length zero: the member is present, and its missing flag reads as false.
  auto absent = read({0x0a, 0x00});
  ASSERT_TRUE(std::holds_alternative<ApproveAllowed>(absent));
  EXPECT_FALSE(std::get<ApproveAllowed>(absent).allowed);
  auto set = read({0x0a, 0x02, 0x08, 0x01});
  ASSERT_TRUE(std::holds_alternative<ApproveAllowed>(set));
  EXPECT_TRUE(std::get<ApproveAllowed>(set).allowed);
}

TEST(PrivilegePrompt, KeepsRequestBytesAndDecodesTheRequest) {
  // request_id "r", a PAM authentication, then a keyring access that replaces
  // it, then an unknown field 15 that the digest must still cover.
  const std::vector<std::uint8_t> request = {0x0a, 0x01, 'r', 0x4a, 0x00, 0x52, 0x00, 0x78, 0x05};
  // The prompt wraps the request as its field 1, whose tag and length add 2 bytes: a 9-byte
  // request gives an outer length of 11. One-byte lengths work up to 127.
  std::vector<std::uint8_t> frame = {0x12, static_cast<std::uint8_t>(request.size() + 2), 0x0a,
                                     static_cast<std::uint8_t>(request.size())};
  frame.insert(frame.end(), request.begin(), request.end());
  auto event = read(frame);
  ASSERT_TRUE(std::holds_alternative<PromptReceived>(event));
  const auto& prompt = std::get<PromptReceived>(event);
  EXPECT_EQ(prompt.request_bytes.to_vector(), request);
  EXPECT_EQ(prompt.request.request_id, "r");
  EXPECT_TRUE(prompt.request.has_keyring_access());
}

TEST(PrivilegePrompt, IgnoresUndecodableRequestsAndNotices) {
  const std::vector<std::vector<std::uint8_t>> frames = {
      {0x12, 0x03, 0x0a, 0x01, 0x0a},  // the request is cut short
      {0x22, 0x02, 0x08, 0x01},        // a notice with a body
      {},                              // no member
  };
  for (const auto& f : frames) EXPECT_TRUE(std::holds_alternative<NothingToDo>(read(f)));
}

TEST(PrivilegePrompt, ClosedOutcomeAboveFourIsUnspecified) {
  // A 5-byte closed message: request id "r", then outcome 7, which is outside the known range. The
  // second frame differs just in its outcome, 3, and keeps it.
  auto event = read({0x1a, 0x05, 0x0a, 0x01, 'r', 0x10, 0x07});
  ASSERT_TRUE(std::holds_alternative<RequestClosed>(event));
  EXPECT_EQ(std::get<RequestClosed>(event).request_id, "r");
  EXPECT_EQ(std::get<RequestClosed>(event).outcome, pb::PrivilegeOutcome::Unspecified);
  auto kept = read({0x1a, 0x05, 0x0a, 0x01, 'r', 0x10, 0x03});
  EXPECT_EQ(static_cast<int>(std::get<RequestClosed>(kept).outcome), 3);
}

}  // namespace
}  // namespace norla::proto::privilege
