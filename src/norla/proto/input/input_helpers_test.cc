/*
 * Checks the input helpers against exact wire bytes and worked numbers. Byte comparisons show
 * which fields are left out at their defaults and which are written even when zero or empty. Tests
 * of stateful helpers reuse one object over several calls, so their expectations depend on the
 * order of the lines: wheel fractions, the latest ordered number and the composition's beginning
 * all carry over.
 */
#include "norla/proto/input/input_helpers.h"

#include <gtest/gtest.h>

#include <vector>

namespace norla::proto::input {
namespace {

using Bytes = std::vector<std::uint8_t>;
Bytes bytes_of(const base::Bytes& b) { return {b.begin(), b.end()}; }

// One object serves all kinds of input, so successive calls must differ whatever the number is
// used for.
TEST(InputHelpersTest, SequenceStartsAtOneAndIsSharedByEveryKind) {
  InputSequence seq;
  EXPECT_EQ(seq.next(), 1u);
  EXPECT_EQ(seq.next(), 2u);
}

TEST(InputHelpersTest, EscapeKeyHasNoLocksAndNoWindow) {
  // Field 1, no field 2 on a release, 3 = 65307, 4 = "Escape", no 5 or 6.
  auto release = escape_key(9, false);
  // 0x0e is the length, 14 = 2 (input_seq) + 4 (keysym) + 8 (key). The keysym 65307 is 0xff1b,
  // which in groups of seven bits, lowest first, becomes 9b fe 03.
  EXPECT_EQ(bytes_of(release.encode()),
            (Bytes{0x0a, 0x0e, 0x08, 0x09, 0x18, 0x9b, 0xfe, 0x03, 0x22, 0x06, 'E', 's', 'c', 'a',
                   'p', 'e'}));
  EXPECT_TRUE(escape_key(9, true).key()->pressed);
  auto held = held_key_release(3, 97, "a", 6);
  // Here the window is written, as 30 06, unlike in the Escape message. The keysym 97 is 0x61, and
  // pressed = false again takes no bytes.
  EXPECT_EQ(bytes_of(held.encode()),
            (Bytes{0x0a, 0x09, 0x08, 0x03, 0x18, 0x61, 0x22, 0x01, 'a', 0x30, 0x06}));

  // The clipboard sequence follows only when the session has one; 0 is written.
  OrderingFields ordering;
  ordering.fill_ordered(release, std::nullopt);
  EXPECT_FALSE(release.key()->clipboard_sequence.has_value());
  ordering.fill_ordered(release, 0);
  Bytes with_clip = bytes_of(release.encode());
  // Guards the iterator arithmetic below. The last two bytes are the key of field 7 (0x38) and its
  // value 0.
  ASSERT_GE(with_clip.size(), 2u);
  EXPECT_EQ((Bytes(with_clip.end() - 2, with_clip.end())), (Bytes{0x38, 0x00}));
}

TEST(InputHelpersTest, LocksAllOffAreStillWritten) {
  v1::KeyInput key;
  key.locks = make_locks(false, false);
  // A present but empty submessage is its key and a zero length. That keeps "all locks off"
  // distinct from "no locks given", which writes nothing.
  EXPECT_EQ(bytes_of(key.encode()), (Bytes{0x2a, 0x00}));
  EXPECT_FALSE(make_locks(true, true).third_lock);
}

TEST(InputHelpersTest, MotionCarriesTheLatestOrderedInput) {
  OrderingFields ordering;
  v1::PointerMotion motion{.input_seq = 1, .window_id = 0, .x = -1, .y = 0, .ordered_input_seq = 0};
  // Nothing ordered has gone out yet, so the motion refers to 0 and the field stays off the wire.
  ordering.fill_motion(motion);
  // Bare encoding: no ClientMessage key, no length; x = zigzag 1, no y, no field 5.
  EXPECT_EQ(bytes_of(motion_datagram(motion, 1200).value()), (Bytes{0x08, 0x01, 0x18, 0x01}));

  v1::ClientMessage button;
  button.set_button(v1::PointerButton{.input_seq = 2});
  ordering.fill_ordered(button, 7);
  EXPECT_EQ(button.button()->clipboard_sequence, 7u);
  v1::ClientMessage wheel;
  wheel.set_wheel(v1::PointerWheel{.input_seq = 3});
  // The wheel takes no clipboard sequence but still counts as ordered input, so the motion below
  // must point to 3 and no longer to the button's 2.
  ordering.fill_ordered(wheel, 7);
  motion.input_seq = 4;
  ordering.fill_motion(motion);
  EXPECT_EQ(motion.ordered_input_seq, 3u);
}

TEST(InputHelpersTest, MotionDatagramLimit) {
  v1::PointerMotion motion{.input_seq = 1, .window_id = 2, .x = 3, .y = 4, .ordered_input_seq = 5};
  std::size_t len = motion.encoded_len();
  EXPECT_TRUE(motion_datagram(motion, len).has_value());
  EXPECT_FALSE(motion_datagram(motion, len - 1).has_value());
  // The large limit gives way to the cap of 1100, which this short motion is still well under.
  EXPECT_EQ(motion_datagram(motion, 1 << 20)->size(), len);
}

TEST(InputHelpersTest, WheelAccumulates) {
  using Delta = WheelAccumulator::Delta;
  // Lines and pixels get separate accumulators so that fractions left by one case can't shift the
  // next.
  WheelAccumulator lines;
  EXPECT_EQ(lines.add_lines(0, 3), (Delta{0, -360}));  // away from the user
  EXPECT_EQ(lines.add_lines(-1, 0), (Delta{-120, 0}));

  WheelAccumulator pixels;
  EXPECT_EQ(pixels.add_pixels(0.5, 0), std::nullopt);      // 0.6
  EXPECT_EQ(pixels.add_pixels(0.5, 0), (Delta{1, 0}));     // 1.2 -> 1, 0.2 carried
  EXPECT_EQ(pixels.add_pixels(0, -0.5), std::nullopt);     // y 0.6
  EXPECT_EQ(pixels.add_pixels(3, -0.5), (Delta{3, 1}));    // x 0.2+3.6, y 1.2

  WheelAccumulator huge;
  // 1e12 lines are 1.2e14 units, far beyond 32 bits. Negating the vertical delta turns -1e12 into
  // the positive limit.
  EXPECT_EQ(huge.add_lines(1e12, -1e12), (Delta{2147483647, 2147483647}));
  EXPECT_EQ(huge.add_lines(0, 1e12), (Delta{0, -2147483647 - 1}));
  // Only the new 0.6 is pending. Had the cut-off part been kept, this call would report a large
  // delta.
  EXPECT_EQ(huge.add_pixels(0.5, 0), std::nullopt);  // nothing cut off by a clamp carries
}

TEST(InputHelpersTest, Utf16Offsets) {
  struct Case {
    std::string_view text;
    std::size_t byte_offset;
    std::uint32_t units;
  };
  const Case cases[] = {
      {"ab", 2, 2},
      {"\xf0\x9f\x98\x80", 4, 2},        // outside the BMP: a surrogate pair
      {"\xc3\xa9x", 2, 1},               // 2-byte character
      {"\xe4\xb8\xad\xe6\x96\x87", 3, 1},
      {"ab", 99, 2},
      {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_offset(c.text, c.byte_offset), c.units) << c.text;
}

TEST(InputHelpersTest, CompositionRepeatsItsBeginning) {
  CompositionBuilder comp(10, 4, "ctx", 77, 3);
  // Refers into the builder itself, which later steps leave unchanged.
  const auto& begin = *comp.begin().composition();
  EXPECT_EQ(begin.composition_id, 10u);
  EXPECT_EQ(begin.phase, v1::CompositionPhase::Begin);

  // Byte offset 4 is the end of one 4-byte character, so both cursors become 2, its surrogate
  // pair.
  auto update = comp.update(11, "\xf0\x9f\x98\x80", 4, 4);
  const auto& u = *update.composition();
  EXPECT_EQ(u.input_seq, 11u);
  EXPECT_EQ(u.composition_id, 10u);
  EXPECT_EQ(u.input_context_id, "ctx");
  EXPECT_EQ(u.focus_serial, 77u);
  EXPECT_EQ(u.resize_counter, 3u);
  EXPECT_EQ(u.window_id, 4u);
  EXPECT_EQ(u.cursor_begin, 2u);
  EXPECT_EQ(u.cursor_end, 2u);
  // The offsets are given in reverse, 2 then 1; the end is lifted to the beginning.
  EXPECT_GE(comp.update(12, "abc", 2, 1).composition()->cursor_end, 2u);

  auto key = comp.key(13, true, "a", make_locks(true, false));
  EXPECT_TRUE(key.composition()->text.empty());
  ASSERT_TRUE(key.composition()->key.has_value());
  EXPECT_TRUE(key.composition()->key->locks->caps_lock);

  auto commit = comp.commit(14, "ab");
  EXPECT_EQ(commit.composition()->cursor_begin, 2u);
  EXPECT_EQ(commit.composition()->cursor_end, 2u);
  EXPECT_EQ(commit.composition()->phase, v1::CompositionPhase::Commit);
  // The key given in step 13 must not leak into the commit, since both start from the Begin
  // message.
  EXPECT_FALSE(commit.composition()->key.has_value());
  auto cancel = comp.cancel(15);
  EXPECT_EQ(cancel.composition()->phase, v1::CompositionPhase::Cancel);
  EXPECT_TRUE(cancel.composition()->text.empty());
}

TEST(InputHelpersTest, TextCommitKindIsOne) {
  auto msg = text_commit(5, "hi", 2, "ctx", 9);
  EXPECT_EQ(msg.text()->text_kind, 1);
  EXPECT_EQ(msg.text()->input_context_id, "ctx");
}

}  // namespace
}  // namespace norla::proto::input
