#pragma once

// SHA-256 over bytes that arrive in chunks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace base {
class BlockingPool;
}

namespace virtualdesktop::filetransfer {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything given so far; the stream starts over afterwards.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// SHA-256 of bytes given in order, hashed beside the caller by one job at a
// time of a blocking pool, so that a caller that also reads the bytes does
// not wait for the hash. update() copies the bytes, or keeps a share of
// shared ones; at most kAheadBytes are kept and not yet hashed, and past
// them the caller hashes in turn what no job has taken. finish() hashes what is left, waiting only for a block
// a job has already taken. Without a pool, the caller hashes everything.
class Sha256Lane {
 public:
  static constexpr std::size_t kAheadBytes = std::size_t{1} << 20;

  explicit Sha256Lane(base::BlockingPool* pool = nullptr);
  ~Sha256Lane();
  Sha256Lane(Sha256Lane&&) noexcept;
  Sha256Lane& operator=(Sha256Lane&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(const base::Bytes& bytes);
  // The digest of everything given; the lane takes nothing more.
  Sha256Digest finish();

 private:
  struct Shared;
  struct Block;
  void enqueue(Block block);
  base::BlockingPool* pool_ = nullptr;
  Sha256Stream own_;               // without a pool
  std::shared_ptr<Shared> shared_;  // with one: also held by a running job
};

}  // namespace virtualdesktop::filetransfer
