#pragma once

#include <string>
#include <string_view>

namespace app {

// Arguments, paths and environment values arrive as platform byte strings;
// these say whether such a string is text, and make text of it.
bool is_utf8(std::string_view bytes);
// Every ill-formed sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace app
