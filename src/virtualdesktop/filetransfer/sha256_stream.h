#pragma once

// SHA-256 over bytes that arrive in chunks.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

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

}  // namespace virtualdesktop::filetransfer
