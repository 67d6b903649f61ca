#include "virtualdesktop/transport/framing.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>

namespace virtualdesktop::transport {

namespace {
// Storage of our own is never smaller than this, so that many small chunks
// share one allocation.
constexpr std::size_t kMinSegment = 16 * 1024;
constexpr std::size_t kCacheLine = 64;
}  // namespace

std::size_t put_varint(std::uint8_t* out, std::uint64_t v) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

VarintRead read_varint(std::span<const std::uint8_t> in) {
  std::uint64_t value = 0;
  const std::size_t n = std::min(in.size(), kMaxVarintLen);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = in[i];
    if (i == kMaxVarintLen - 1 && b > 1) return {VarintRead::Status::invalid, 0, 0};
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return {VarintRead::Status::ok, value, i + 1};
  }
  return {VarintRead::Status::incomplete, 0, 0};
}

void FrameReader::clear() {
  segments_.clear();
  walk_ = 0;
  pending_ = 0;
  spares_ = {};
}

std::size_t FrameReader::spare_capacity() const {
  std::size_t n = 0;
  for (const auto& s : spares_) n += s.storage ? s.capacity : 0;
  return n;
}

std::shared_ptr<std::uint8_t[]> FrameReader::take_storage(std::size_t& capacity, const std::uint8_t* source) {
  // The smallest free spare that fits without being more than twice the
  // size: a small segment must not pin a buffer made for a large frame.
  Spare* best = nullptr;
  for (auto& s : spares_) {
    if (!s.storage || s.capacity < capacity || s.capacity / 2 > capacity) continue;
    // Free once the spare is the only holder: then no frame of it is left
    // anywhere, and none can be made from it but by this reader.
    if (s.storage.use_count() != 1) continue;
    if (!best || s.capacity < best->capacity) best = &s;
  }
  if (!best) {
    // A copy runs slower between bytes at different offsets within their
    // cache lines. Chunks cut one after another from one buffer (as the
    // in-memory link hands them over) then all line up with the first;
    // chunks received each in a buffer of its own, behind a head of the same
    // length, at least keep the same offset within 16 bytes.
    auto own = std::make_shared_for_overwrite<std::uint8_t[]>(capacity + kCacheLine - 1);
    const auto shift = (reinterpret_cast<std::uintptr_t>(source) - reinterpret_cast<std::uintptr_t>(own.get())) &
                       (kCacheLine - 1);
    std::uint8_t* start = own.get() + shift;
    return std::shared_ptr<std::uint8_t[]>(std::move(own), start);
  }
  // Orders the last reads of the bytes, by the thread that let go of the
  // last frame, before the writes that follow.
  std::atomic_thread_fence(std::memory_order_acquire);
  capacity = best->capacity;
  best->capacity = 0;
  return std::move(best->storage);
}

void FrameReader::keep_storage(Segment& segment) {
  if (!segment.owned) return;
  // Only into an empty place: a spare whose frames are still held is kept,
  // as frames are mostly let go in the order they came.
  for (auto& s : spares_) {
    if (s.storage) continue;
    s.storage = std::move(segment.owned);
    s.capacity = segment.capacity;
    return;
  }
}

void FrameReader::pop_front_segment() {
  keep_storage(segments_.front());
  if (segments_.size() == 1) {
    segments_.clear();
    walk_ = 0;
    pending_ = 0;
  } else {
    segments_.pop_front();
  }
}

base::Bytes FrameReader::Segment::view(std::size_t offset, std::size_t length) const {
  if (length == 0) return {};
  if (owned) return base::Bytes::from_shared(owned, owned.get() + offset, length);
  return adopted.slice(offset, length);
}

std::size_t FrameReader::buffered() const {
  std::size_t n = 0;
  for (const auto& s : segments_) n += s.end - s.begin;
  return n;
}

base::Result<void, FramingError> FrameReader::read_frame(const base::Bytes& chunk) {
  if (chunk.empty()) return {};
  Segment* last = segments_.empty() ? nullptr : &segments_.back();
  if (last && last->owned && last->end > walk_ && pending_ != 0) {
    // The common case of a large frame: the chunk goes on with the unfinished
    // frame, does not finish it and fits behind it. Its prefix lies whole in
    // the segment and was checked when it came.
    if (last->end - walk_ + chunk.size() < pending_ && chunk.size() <= last->capacity - last->end) {
      std::memcpy(last->owned.get() + last->end, chunk.data(), chunk.size());
      last->end += chunk.size();
      return {};
    }
  }
  // The walk covers the unfinished frame at the end of the last segment
  // followed by the chunk, as one sequence S.
  const std::uint8_t* old = last ? last->data() + walk_ : nullptr;
  const std::size_t old_len = last ? last->end - walk_ : 0;
  const std::size_t total = old_len + chunk.size();
  // How far S may extend the last segment in place.
  const std::size_t room = last && last->owned ? last->capacity - walk_ : 0;
  auto at = [&](std::size_t i) { return i < old_len ? old[i] : chunk[i - old_len]; };

  std::size_t p = 0;            // end of the complete frames of S
  std::size_t fits = 0;         // end of the complete frames that fit in the last segment
  std::size_t pending = 0;      // size of the unfinished frame at p, when its prefix is complete
  while (p < total) {
    std::uint8_t scratch[kMaxVarintLen];
    const std::size_t n = std::min(kMaxVarintLen, total - p);
    for (std::size_t i = 0; i < n; ++i) scratch[i] = at(p + i);
    const VarintRead v = read_varint(std::span<const std::uint8_t>(scratch, n));
    if (v.status == VarintRead::Status::invalid) {
      return base::make_unexpected(FramingError{FramingError::Kind::invalid_length, 0, 0});
    }
    if (v.status == VarintRead::Status::incomplete) break;
    if (v.value > limit_) {
      return base::make_unexpected(FramingError{FramingError::Kind::too_big, v.value, limit_});
    }
    const std::size_t frame = v.length + static_cast<std::size_t>(v.value);
    if (frame > total - p) {
      pending = frame;
      break;
    }
    p += frame;
    if (p <= room) fits = p;
  }

  if (!last) {
    // Nothing buffered: keep the chunk itself.
    segments_.push_back(Segment{chunk, nullptr, 0, 0, chunk.size()});
    walk_ = p;
    pending_ = pending;
    return {};
  }
  if (total <= room) {
    std::memcpy(last->owned.get() + last->end, chunk.data(), chunk.size());
    last->end += chunk.size();
    walk_ += p;
    pending_ = pending;
    return {};
  }
  // The chunk does not fit. The frames that end within the last segment's
  // room are completed there; the rest of S (the unfinished frame's bytes so
  // far, then the remainder of the chunk) moves to new storage, sized for the
  // whole unfinished frame when its length is known.
  std::size_t split = fits;
  if (split < old_len) split = 0;  // the unfinished frame itself does not fit: move all of it
  if (split > 0) {
    const std::size_t take = split - old_len;
    std::memcpy(last->owned.get() + last->end, chunk.data(), take);
  }
  last->end = walk_ + split;

  const std::size_t rest = total - split;
  const std::size_t wanted = (p - split) + std::max(pending, total - p);
  std::size_t cap = std::max({rest, wanted, kMinSegment});
  auto fresh = take_storage(cap, split < old_len ? old + split : chunk.data() + (split - old_len));
  std::size_t w = 0;
  if (split < old_len) {
    std::memcpy(fresh.get(), old + split, old_len - split);
    w = old_len - split;
  }
  const std::size_t from = split > old_len ? split - old_len : 0;
  std::memcpy(fresh.get() + w, chunk.data() + from, chunk.size() - from);
  if (last->begin == last->end) {
    keep_storage(*last);
    segments_.pop_back();
  }
  segments_.push_back(Segment{{}, std::move(fresh), cap, 0, rest});
  walk_ = p - split;
  pending_ = pending;
  return {};
}

base::Result<std::optional<base::Bytes>, FramingError> FrameReader::next_frame() {
  if (!has_complete_frame()) return std::optional<base::Bytes>();
  Segment& s = segments_.front();
  const VarintRead v = read_varint(std::span<const std::uint8_t>(s.data() + s.begin, s.end - s.begin));
  if (v.status != VarintRead::Status::ok) {
    return base::make_unexpected(FramingError{FramingError::Kind::invalid_length, 0, 0});
  }
  if (v.value > limit_) {
    return base::make_unexpected(FramingError{FramingError::Kind::too_big, v.value, limit_});
  }
  base::Bytes frame = s.view(s.begin + v.length, static_cast<std::size_t>(v.value));
  s.begin += v.length + static_cast<std::size_t>(v.value);
  if (s.begin == s.end) pop_front_segment();
  return std::optional<base::Bytes>(std::move(frame));
}

std::optional<base::Bytes> FrameReader::peek_frame() const {
  if (!has_complete_frame()) return std::nullopt;
  const Segment& s = segments_.front();
  const VarintRead v = read_varint(std::span<const std::uint8_t>(s.data() + s.begin, s.end - s.begin));
  if (v.status != VarintRead::Status::ok) return std::nullopt;
  return s.view(s.begin + v.length, static_cast<std::size_t>(v.value));
}

}  // namespace virtualdesktop::transport
