/*
 * Checks the bytes of the client's terminal messages, the output position across attaches, and how
 * an exit is judged. Position tests drive one OutputPosition through a sequence of calls, so each
 * expectation depends on the steps before it.
 */
#include "norla/proto/terminal/terminal_stream.h"

#include <gtest/gtest.h>

#include <limits>

namespace norla::proto::terminal {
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

TEST(TerminalClientMessages, EncodeAsSent) {
  // Offset 0 is a default and is left out, so only the replay flag 10 01 remains; offset 100 adds
  // 08 64.
  EXPECT_EQ(to_hex(attach_message(0).encode()), "0a021001");
  EXPECT_EQ(to_hex(attach_message(100).encode()), "0a0408641001");
  EXPECT_EQ(to_hex(resize_message(0, 0, 0, 0).encode()), "1a0408011001");
  // 80 is 0x50 and 24 is 0x18; 640 needs two varint bytes, 80 05, since 5 * 128 = 640. The zero
  // height is omitted.
  EXPECT_EQ(to_hex(resize_message(80, 24, 640, 0).encode()), "1a0708501018188005");
}

TEST(TerminalOutputPosition, FollowsAttachAndOutput) {
  OutputPosition pos;
  pb::TerminalAttached first;
  first.offset = 10;
  first.replay_end = 25;
  first.size = pb::TerminalSize{80, 24, 0, 0};
  auto view = pos.on_attached(first);
  EXPECT_EQ(pos.value(), 10u);
  // The replay runs from 10 to 25, which makes 15 bytes, yet the position stays at 10 until output
  // is counted.
  EXPECT_EQ(view.replay_bytes, 15u);
  EXPECT_EQ(view.size, (pb::TerminalSize{80, 24, 0, 0}));
  pos.on_output(5);
  EXPECT_EQ(pos.value(), 15u);

  // No size: the previous one stands. replay_end behind offset: no replay.
  pos.on_size(pb::TerminalSize{100, 30, 0, 0});
  pb::TerminalAttached again;
  again.offset = 40;
  again.replay_end = 20;
  again.reset = true;
  view = pos.on_attached(again);
  EXPECT_TRUE(view.reset);
  EXPECT_EQ(view.replay_bytes, 0u);
  EXPECT_EQ(view.size, (pb::TerminalSize{100, 30, 0, 0}));
  EXPECT_EQ(pos.value(), 40u);
}

TEST(TerminalOutputPosition, SaturatesAtTheTop) {
  OutputPosition pos;
  pb::TerminalAttached attached;
  // Only 2 bytes of room are left, so adding 10 must stop at the maximum instead of wrapping round
  // to 7.
  attached.offset = std::numeric_limits<std::uint64_t>::max() - 2;
  pos.on_attached(attached);
  pos.on_output(10);
  EXPECT_EQ(pos.value(), std::numeric_limits<std::uint64_t>::max());
}

TEST(TerminalExit, OnlyExitCodeZeroSucceeds) {
  pb::TerminalExit none;
  pb::TerminalExit zero;
  // Setting the code to 0 still marks it as present, which is what separates a clean exit from one
  // with neither code nor signal.
  zero.set_exit_code(0);
  pb::TerminalExit one;
  one.set_exit_code(1);
  pb::TerminalExit killed;
  killed.set_signal("TERM");
  EXPECT_FALSE(exit_succeeded(none));
  EXPECT_TRUE(exit_succeeded(zero));
  EXPECT_FALSE(exit_succeeded(one));
  EXPECT_FALSE(exit_succeeded(killed));
  // Field 1 then field 2: the signal replaces the code.
  const std::uint8_t wire[] = {0x08, 0x00, 0x12, 0x01, 'K'};
  auto decoded = pb::TerminalExit::decode(std::span<const std::uint8_t>(wire));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(exit_succeeded(*decoded));
}

}  // namespace
}  // namespace norla::proto::terminal
