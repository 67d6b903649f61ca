#pragma once

// The bytes of decoded pictures a session holds, from the moment a decoder
// allocates them until the last holder (frame table, canvas write) lets go.
// The peer decides how many draws it sends and how large they claim to be,
// so decoding takes its output from a fixed budget and fails a draw that
// does not fit instead of allocating without bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "desktop/session/canvas/pixel_storage.h"

namespace desktop::session {

inline constexpr std::uint64_t kDefaultDecodeBudget = std::uint64_t{256} << 20;

class DecodeBudget;

// Pixels being written by a decoder; their bytes count against the budget
// until the frozen Bytes and every copy of them are gone.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  std::uint8_t* data() const;
  std::size_t size() const;
  // Hands the bytes on without copying them.
  base::Bytes freeze() &&;
  // The storage, for a canvas to take in exchange for its own (null when
  // empty); the bytes keep counting against the budget whichever it holds.
  std::shared_ptr<PixelStorage> storage() const;

 private:
  friend class DecodeBudget;
  struct Held;
  explicit PixelBuffer(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

class DecodeBudget : public std::enable_shared_from_this<DecodeBudget> {
 public:
  static std::shared_ptr<DecodeBudget> create(std::uint64_t limit = kDefaultDecodeBudget) {
    return std::shared_ptr<DecodeBudget>(new DecodeBudget(limit));
  }

  // A buffer of `size` bytes (zeroed when new, a released picture's when
  // reused), or nullopt when the budget has no room (or memory is short).
  std::optional<PixelBuffer> allocate(std::size_t size);

  // `bytes` counted against the budget for as long as the returned slice
  // (or a copy of it) lives; nullopt when there is no room.
  std::optional<base::Bytes> hold(base::Bytes bytes);

  std::uint64_t in_use() const { return used_.load(); }
  std::uint64_t limit() const { return limit_; }

  // Released buffers kept for the next pictures of the same size, so that a
  // stream of frames decodes into memory that is already mapped.
  static constexpr std::size_t kMaxPooledBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxPooledBuffers = 4;

 private:
  friend struct PixelBuffer::Held;
  explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
  bool take(std::uint64_t n);
  void give_back(std::uint64_t n) { used_ -= n; }
  std::vector<std::uint8_t> reuse(std::size_t size);
  void recycle(std::vector<std::uint8_t> storage);

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
  std::mutex pool_mutex_;
  std::vector<std::vector<std::uint8_t>> pool_;
  std::size_t pooled_bytes_ = 0;
};

// The text of a draw refused because the budget is spent.
inline constexpr const char* kDecodeBudgetSpent = "the session holds too many decoded pixels";

}  // namespace desktop::session
