#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace virtualdesktop::transport {

// A channel carries one message after another, each as a frame: the message
// length L as a protobuf varint, then the L message bytes. Credit and byte
// budgets count whole frames, prefix included.

inline constexpr std::size_t kMaxVarintLen = 10;

constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// What a message of `length` bytes occupies on the channel's byte stream.
constexpr std::uint64_t framed_length(std::uint64_t length) { return length + varint_size(length); }

// Writes `v` at `out` (room for varint_size(v) bytes); returns the bytes written.
std::size_t put_varint(std::uint8_t* out, std::uint64_t v);

struct VarintRead {
  enum class Status : std::uint8_t { ok, incomplete, invalid } status;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes taken, when ok
};
// Reads one varint from the front of `in`, looking at no more than 10 bytes;
// a tenth byte above 1 would overflow 64 bits and is invalid.
VarintRead read_varint(std::span<const std::uint8_t> in);

struct FramingError {
  enum class Kind : std::uint8_t { invalid_length, too_big } kind;
  std::uint64_t length = 0;  // too_big: the announced length
  std::uint64_t max = 0;     // too_big: the limit it broke
  friend bool operator==(const FramingError&, const FramingError&) = default;
};

// Builds the frame of one message in one exactly sized buffer; refuses a
// message longer than `max_size` before allocating anything. A message that
// encodes in place gets storage that is not zero-filled first: the prefix
// and the encoder write every byte.
template <typename M>
base::Result<base::Bytes, FramingError> encode_frame(const M& message, std::uint64_t max_size) {
  const std::uint64_t length = message.encoded_len();
  if (length > max_size) {
    return base::make_unexpected(FramingError{FramingError::Kind::too_big, length, max_size});
  }
  const auto total = static_cast<std::size_t>(framed_length(length));
  if constexpr (requires(std::uint8_t* p) { message.encode_raw(p); }) {
    auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(total);
    std::uint8_t* data = owner.get();
    message.encode_raw(data + put_varint(data, length));
    return base::Bytes::from_shared(std::move(owner), data, total);
  }
  base::BytesMut out(total);
  std::uint8_t prefix[kMaxVarintLen];
  out.append(std::span<const std::uint8_t>(prefix, put_varint(prefix, length)));
  message.encode(out);
  return std::move(out).freeze();
}

// Reassembles the frames of one channel from the chunks that arrive for it.
//
// Frames come out as shared views of the reader's storage, never copied: when
// the reader is empty a new chunk is adopted as it is, so a frame that lies
// inside one chunk is a slice of the received packet; bytes that must wait
// for a later chunk are copied once into storage sized for the whole pending
// frame. The reader may hold complete frames the channel has not taken yet
// (their bytes are bounded by the channel's receive credit); they sit in
// segments of at least 16 KiB, so a flood of tiny chunks costs no more than
// its bytes.
//
// The storage of a segment whose frames have all been taken is kept (at most
// kMaxSpares of them) and written again once every frame cut from it has been
// let go, so a steady flow of large frames reuses a few buffers instead of
// allocating one per frame.
class FrameReader {
 public:
  explicit FrameReader(std::uint64_t limit) : limit_(limit) {}

  // Accepts one chunk after checking every length prefix it completes or
  // contains against the limit; on an error the reader is unchanged.
  base::Result<void, FramingError> read_frame(const base::Bytes& chunk);
  // Takes the first complete frame (the message bytes, without the prefix),
  // or nothing when no whole frame is buffered.
  base::Result<std::optional<base::Bytes>, FramingError> next_frame();
  // The first complete frame, left in place.
  std::optional<base::Bytes> peek_frame() const;

  bool has_complete_frame() const {
    if (segments_.empty()) return false;
    const Segment& first = segments_.front();
    return &first != &segments_.back() || first.begin < walk_;
  }
  // Bytes of a frame whose end has not arrived.
  bool has_partial_frame() const { return !segments_.empty() && walk_ < segments_.back().end; }
  bool empty() const { return segments_.empty(); }
  std::size_t buffered() const;
  std::uint64_t limit() const { return limit_; }
  // Lets go of everything, the storage kept for reuse included.
  void clear();
  // Bytes of the storage kept for reuse.
  std::size_t spare_capacity() const;

  static constexpr std::size_t kMaxSpares = 2;

 private:
  struct Segment {
    base::Bytes adopted;                    // a chunk kept as it arrived, or
    std::shared_ptr<std::uint8_t[]> owned;  // storage of our own, `capacity` bytes
    std::size_t capacity = 0;               // writable bytes (0 for an adopted chunk)
    std::size_t begin = 0;                  // unread bytes are [begin, end)
    std::size_t end = 0;

    const std::uint8_t* data() const { return owned ? owned.get() : adopted.data(); }
    base::Bytes view(std::size_t offset, std::size_t length) const;
  };
  struct Spare {
    std::shared_ptr<std::uint8_t[]> storage;
    std::size_t capacity = 0;
  };

  // Storage for a segment of at least `capacity` bytes, a free spare when one
  // fits; `capacity` becomes what it holds. New storage starts at the same
  // offset within a cache line as `source`, the bytes to be copied to its
  // start.
  std::shared_ptr<std::uint8_t[]> take_storage(std::size_t& capacity, const std::uint8_t* source);
  // Drops the first segment, whose frames have all been taken.
  void pop_front_segment();
  // Offers the storage of a segment that is done with to the spares.
  void keep_storage(Segment& segment);

  // Every segment but the last holds complete frames only; in the last, the
  // frames that start before walk_ are complete and checked, and what follows
  // is at most one unfinished frame.
  std::deque<Segment> segments_;
  std::size_t walk_ = 0;
  // The whole length, prefix included, of the unfinished frame at walk_ once
  // its prefix is complete; 0 otherwise.
  std::size_t pending_ = 0;
  std::uint64_t limit_;
  std::array<Spare, kMaxSpares> spares_;
};

}  // namespace virtualdesktop::transport
