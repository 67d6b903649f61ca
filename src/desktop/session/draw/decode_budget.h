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
#include <optional>

#include "base/bytes.h"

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

  // An uninitialised buffer of `size` bytes, or nullopt when the budget has
  // no room (or memory is short).
  std::optional<PixelBuffer> allocate(std::size_t size);

  // `bytes` counted against the budget for as long as the returned slice
  // (or a copy of it) lives; nullopt when there is no room.
  std::optional<base::Bytes> hold(base::Bytes bytes);

  std::uint64_t in_use() const { return used_.load(); }
  std::uint64_t limit() const { return limit_; }

 private:
  friend struct PixelBuffer::Held;
  explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
  bool take(std::uint64_t n);
  void give_back(std::uint64_t n) { used_ -= n; }

  const std::uint64_t limit_;
  std::atomic<std::uint64_t> used_{0};
};

// The text of a draw refused because the budget is spent.
inline constexpr const char* kDecodeBudgetSpent = "the session holds too many decoded pixels";

}  // namespace desktop::session
