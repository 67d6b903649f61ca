#pragma once

// Storage of decoded pixels that can change hands: a canvas that one draw
// covers whole swaps its own storage with the draw's picture instead of
// copying the picture in.

#include <cstdint>
#include <span>
#include <vector>

namespace desktop::session {

class PixelStorage {
 public:
  // Swaps the bytes `view` shows with `pixels`; false, and nothing changed,
  // unless `view` is all of this storage and `pixels` is as large. The caller
  // makes sure nobody else reads these bytes.
  virtual bool exchange(std::span<const std::uint8_t> view, std::vector<std::uint8_t>& pixels) = 0;

 protected:
  ~PixelStorage() = default;
};

}  // namespace desktop::session
