/*
 * Builds and completes the messages of the input channel. Free functions and the composition
 * builder make messages from numbers the caller supplies; the ordering fields are filled in
 * afterwards, and a motion is then encoded bare for a datagram. Two pieces of state outlive a
 * call: the number of the latest ordered input, which later motions refer to, and the wheel
 * fractions not yet reported. The composition builder keeps its Begin message unchanged and
 * derives every later step from a copy of it.
 */
#include "norla/proto/input/input_helpers.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norla::proto::input {

namespace {

constexpr double kUnitsPerLine = 120.0;
constexpr double kUnitsPerPixel = 1.2;

// Both limits are exact as doubles, so the cast stays in range after the clamp. A NaN would pass
// through the clamp, so callers must keep it out, as add() does by skipping non-finite deltas.
std::int32_t clamp32(double v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(v, lo, hi));
}

}  // namespace

// Messages must pass through here in sending order, because the last one seen wins, even if its
// number is lower. The clipboard value is assigned as given, so nullopt clears one set earlier.
void OrderingFields::fill_ordered(v1::ClientMessage& msg,
                                  std::optional<std::uint64_t> clipboard_sequence) {
  std::uint64_t seq = 0;
  switch (msg.message_case()) {
    case v1::ClientMessage::MessageCase::kKey: {
      auto* key = msg.key();
      key->clipboard_sequence = clipboard_sequence;
      seq = key->input_seq;
      break;
    }
    case v1::ClientMessage::MessageCase::kButton: {
      auto* button = msg.button();
      button->clipboard_sequence = clipboard_sequence;
      seq = button->input_seq;
      break;
    }
    case v1::ClientMessage::MessageCase::kMotion: seq = msg.motion()->input_seq; break;
    case v1::ClientMessage::MessageCase::kWheel: seq = msg.wheel()->input_seq; break;
    case v1::ClientMessage::MessageCase::kText: seq = msg.text()->input_seq; break;
    case v1::ClientMessage::MessageCase::kComposition: seq = msg.composition()->input_seq; break;
    // An empty message has no number; returning here keeps the previous one instead of resetting
    // it to 0.
    case v1::ClientMessage::MessageCase::kNotSet: return;
  }
  last_ordered_ = seq;
}

std::optional<base::Bytes> motion_datagram(const v1::PointerMotion& motion,
                                           std::size_t max_datagram) {
  // The limit is inclusive: a motion of exactly the smaller of the two sizes is still sent.
  if (motion.encoded_len() > std::min(max_datagram, kMaxMotionDatagram)) return std::nullopt;
  return motion.encode();
}

v1::ClientMessage escape_key(std::uint64_t input_seq, bool pressed) {
  v1::ClientMessage msg;
  auto& key = msg.set_key();
  key.input_seq = input_seq;
  key.pressed = pressed;
  key.keysym = kEscapeKeysym;
  key.key = "Escape";
  return msg;
}

v1::ClientMessage held_key_release(std::uint64_t input_seq, std::uint32_t keysym, std::string key,
                                   std::uint64_t window_id) {
  v1::ClientMessage msg;
  msg.set_key(v1::KeyInput{.input_seq = input_seq,
                           .pressed = false,
                           .keysym = keysym,
                           .key = std::move(key),
                           .locks = std::nullopt,
                           .window_id = window_id,
                           .clipboard_sequence = std::nullopt});
  return msg;
}

v1::LockState make_locks(bool caps_lock, bool num_lock) {
  return v1::LockState{.caps_lock = caps_lock, .num_lock = num_lock, .third_lock = false};
}

v1::ClientMessage text_commit(std::uint64_t input_seq, std::string text, std::uint64_t window_id,
                              std::string input_context_id, std::uint64_t focus_serial) {
  v1::ClientMessage msg;
  msg.set_text(v1::TextCommit{.input_seq = input_seq,
                              .text = std::move(text),
                              .window_id = window_id,
                              .input_context_id = std::move(input_context_id),
                              .focus_serial = focus_serial,
                              .text_kind = 1});
  return msg;
}

std::optional<WheelAccumulator::Delta> WheelAccumulator::add_lines(double dx, double dy) {
  return add(dx * kUnitsPerLine, -dy * kUnitsPerLine);
}

std::optional<WheelAccumulator::Delta> WheelAccumulator::add_pixels(double dx, double dy) {
  return add(dx * kUnitsPerPixel, -dy * kUnitsPerPixel);
}

// Between calls each sum lies strictly between -1 and 1, as the whole part is taken out once it is
// reported. One axis reaching a whole unit is enough to report both: sums of 1.2 and 0.6 give {1,
// 0} and leave 0.2 and 0.6.
std::optional<WheelAccumulator::Delta> WheelAccumulator::add(double x, double y) {
  // A non-finite delta from the platform would poison every later sum.
  if (std::isfinite(x)) x_ += x;
  if (std::isfinite(y)) y_ += y;
  // Truncation goes toward zero, so both directions behave alike: -0.6 waits as 0.6 does, where
  // rounding down would report -1 at once.
  double whole_x = std::trunc(x_);
  double whole_y = std::trunc(y_);
  if (whole_x == 0 && whole_y == 0) return std::nullopt;
  // Only the fractions are carried; what a clamp cuts off is not.
  x_ -= whole_x;
  y_ -= whole_y;
  return Delta{clamp32(whole_x), clamp32(whole_y)};
}

// Counts at the lead byte of each character, which is why a cut character counts whole: offset 1
// into a 4-byte character already gives 2.
std::uint32_t utf16_offset(std::string_view text, std::size_t byte_offset) {
  std::uint32_t units = 0;
  for (std::size_t i = 0; i < std::min(byte_offset, text.size()); ++i) {
    // Plain char may be signed; without the cast a lead byte such as 0xF0 would be negative and
    // fail the comparison below.
    auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte
    units += (b >= 0xF0) ? 2 : 1;      // a 4-byte character needs a surrogate pair
  }
  return units;
}

// The number of the Begin step serves twice, as input_seq and as composition_id. Later steps
// replace only the former, so the id ties them together.
CompositionBuilder::CompositionBuilder(std::uint64_t input_seq, std::uint64_t window_id,
                                       std::string input_context_id, std::uint64_t focus_serial,
                                       std::uint64_t resize_counter) {
  begin_.set_composition(v1::CompositionUpdate{.input_seq = input_seq,
                                               .window_id = window_id,
                                               .input_context_id = std::move(input_context_id),
                                               .focus_serial = focus_serial,
                                               .resize_counter = resize_counter,
                                               .composition_id = input_seq,
                                               .phase = v1::CompositionPhase::Begin,
                                               .text = {},
                                               .cursor_begin = 0,
                                               .cursor_end = 0,
                                               .key = std::nullopt});
}

// Works on a copy, so steps don't build on one another: cursors and key start from their Begin
// values, 0 and unset, unless the caller sets them afterwards.
v1::ClientMessage CompositionBuilder::step(std::uint64_t input_seq, v1::CompositionPhase phase,
                                           std::string text) const {
  v1::ClientMessage msg = begin_;
  auto* update = msg.composition();
  update->input_seq = input_seq;
  update->phase = phase;
  update->text = std::move(text);
  return msg;
}

v1::ClientMessage CompositionBuilder::update(std::uint64_t input_seq, std::string text,
                                             std::size_t cursor_begin,
                                             std::size_t cursor_end) const {
  // Both offsets must be computed before the text is moved into the message below.
  std::uint32_t begin = utf16_offset(text, cursor_begin);
  // Keeps the range from running backwards: for "abc" with offsets 2 and 1, begin is 2 and end is
  // raised from 1 to 2.
  std::uint32_t end = std::max(begin, utf16_offset(text, cursor_end));
  auto msg = step(input_seq, v1::CompositionPhase::Update, std::move(text));
  auto* update = msg.composition();
  update->cursor_begin = begin;
  update->cursor_end = end;
  return msg;
}

v1::ClientMessage CompositionBuilder::key(std::uint64_t input_seq, bool pressed, std::string key,
                                          v1::LockState locks) const {
  auto msg = step(input_seq, v1::CompositionPhase::Key, {});
  msg.composition()->key =
      v1::CompositionKey{.pressed = pressed, .key = std::move(key), .locks = locks};
  return msg;
}

v1::ClientMessage CompositionBuilder::commit(std::uint64_t input_seq, std::string text) const {
  // The cursor collapses behind the last character, in UTF-16 units; measured before the text is
  // moved away.
  std::uint32_t end = utf16_offset(text, text.size());
  auto msg = step(input_seq, v1::CompositionPhase::Commit, std::move(text));
  auto* update = msg.composition();
  update->cursor_begin = end;
  update->cursor_end = end;
  return msg;
}

v1::ClientMessage CompositionBuilder::cancel(std::uint64_t input_seq) const {
  return step(input_seq, v1::CompositionPhase::Cancel, {});
}

}  // namespace norla::proto::input
