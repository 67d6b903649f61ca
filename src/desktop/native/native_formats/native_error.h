/*
 * Names the ways a native step can fail and maps each to a fixed string with static storage.
 */
#pragma once

#include <string_view>

namespace desktop::native::native_formats {

// The failure of every native step.
enum class NativeError { cancelled, busy, unavailable, invalid_data, storage };

constexpr std::string_view error_name(NativeError e) {
  switch (e) {
    case NativeError::cancelled:
      return "Cancelled";
    case NativeError::busy:
      return "Busy";
    case NativeError::unavailable:
      return "Unavailable";
    case NativeError::invalid_data:
      return "InvalidData";
    case NativeError::storage:
      return "Storage";
  }
  // Reached only by a value outside the enumerators, which the cast of an arbitrary integer can
  // produce.
  return "Unavailable";
}

}  // namespace desktop::native::native_formats
