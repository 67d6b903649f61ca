#pragma once

// The names a session's files get on this desktop. A peer's name is reduced
// to one component that is safe on every file system this client runs on
// (no separators, no "." or "..", no drive or device names, no control
// characters, at most 255 bytes); a name taken in its folder is numbered
// "name (2).ext", "name (3).ext", and so on.

#include <string>
#include <string_view>

namespace desktop::native {

inline constexpr int kMaxNameNumber = 1000;

std::string safe_local_name(std::string_view peer_name);
// The k-th choice for `name` (k = 1: the name itself).
std::string numbered_name(const std::string& name, int k);

}  // namespace desktop::native
