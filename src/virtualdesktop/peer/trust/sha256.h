/*
 * Declares a one-shot SHA-256 over a span of bytes.
 */
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace virtualdesktop::peer {

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

}  // namespace virtualdesktop::peer
