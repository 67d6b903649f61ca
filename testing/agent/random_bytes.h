#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace norla::testing::agent {

// Fresh random bytes from the system's generator.
void fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out{};
  fill_random(out);
  return out;
}

}  // namespace norla::testing::agent
