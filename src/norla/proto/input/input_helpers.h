#pragma once

// Hand-written rules of the input channel: input numbering, the ordering
// fields added before sending, the motion datagram, wheel accumulation and
// the shapes of the messages the window host builds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "marquen/norla/virtualdesktop/input/v1/input.pb.h"

namespace norla::proto::input {

namespace v1 = ::marquen::norla::virtualdesktop::input::v1;

inline constexpr std::uint32_t kEscapeKeysym = 65307;
inline constexpr std::size_t kMaxMotionDatagram = 1100;
inline constexpr std::string_view kMotionDroppedText = "a pointer motion was dropped";
inline constexpr std::string_view kInputDroppedText = "the session dropped input";

// The one counter every kind of input takes its input_seq from; starts at 1
// and never reuses a number.
class InputSequence {
 public:
  std::uint64_t next() { return ++last_; }

 private:
  std::uint64_t last_ = 0;
};

// The fields the session adds to each input just before it leaves.
class OrderingFields {
 public:
  // Sets clipboard_sequence on keys and buttons (when the session has one)
  // and remembers the input as the latest ordered one.
  void fill_ordered(v1::ClientMessage& msg, std::optional<std::uint64_t> clipboard_sequence);
  // Places a motion after the latest ordered input sent before it.
  void fill_motion(v1::PointerMotion& motion) const { motion.ordered_input_seq = last_ordered_; }

 private:
  std::uint64_t last_ordered_ = 0;
};

// The datagram payload of a motion: the bare encoded PointerMotion, or
// nullopt when it exceeds min(max_datagram, 1100) and must be dropped.
std::optional<base::Bytes> motion_datagram(const v1::PointerMotion& motion,
                                           std::size_t max_datagram);

// The Escape press or release the host makes up itself: no locks, window 0.
v1::ClientMessage escape_key(std::uint64_t input_seq, bool pressed);

// The release the host makes up for a key still held when the focus left:
// the window it was pressed for, no locks.
v1::ClientMessage held_key_release(std::uint64_t input_seq, std::uint32_t keysym, std::string key,
                                   std::uint64_t window_id);

// The lock keys of a real key event; the third lock is always off.
v1::LockState make_locks(bool caps_lock, bool num_lock);

// Text committed outside a composition (text_kind 1).
v1::ClientMessage text_commit(std::uint64_t input_seq, std::string text, std::uint64_t window_id,
                              std::string input_context_id, std::uint64_t focus_serial);

// Turns local wheel deltas into whole wheel amounts (120 a line), keeping the
// fractions for the next event.
class WheelAccumulator {
 public:
  struct Delta {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const Delta&, const Delta&) = default;
  };
  // The local deltas in lines or in pixels; the vertical one is negated.
  // nullopt while both whole parts are 0.
  std::optional<Delta> add_lines(double dx, double dy);
  std::optional<Delta> add_pixels(double dx, double dy);

 private:
  std::optional<Delta> add(double x, double y);
  double x_ = 0;
  double y_ = 0;
};

// The number of UTF-16 code units in the first `byte_offset` bytes of a
// UTF-8 text (an offset past the end counts the whole text; a character cut
// by the offset counts whole).
std::uint32_t utf16_offset(std::string_view text, std::size_t byte_offset);

// The steps of one composition; what the window had when it began is
// repeated in every step.
class CompositionBuilder {
 public:
  // The Begin step; its input_seq becomes the composition id.
  CompositionBuilder(std::uint64_t input_seq, std::uint64_t window_id, std::string input_context_id,
                     std::uint64_t focus_serial, std::uint64_t resize_counter);

  const v1::ClientMessage& begin() const { return begin_; }
  // Cursor given as byte offsets into `text`.
  v1::ClientMessage update(std::uint64_t input_seq, std::string text, std::size_t cursor_begin,
                           std::size_t cursor_end) const;
  v1::ClientMessage key(std::uint64_t input_seq, bool pressed, std::string key,
                        v1::LockState locks) const;
  v1::ClientMessage commit(std::uint64_t input_seq, std::string text) const;
  v1::ClientMessage cancel(std::uint64_t input_seq) const;

 private:
  v1::ClientMessage step(std::uint64_t input_seq, v1::CompositionPhase phase,
                         std::string text) const;
  v1::ClientMessage begin_;
};

}  // namespace norla::proto::input
