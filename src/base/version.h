#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kProgramName = "marquen-norla-desktop";
inline constexpr std::string_view kProgramVersion = "0.1.4";
// The client's identity towards the services and the agent.
inline constexpr std::string_view kUserAgent = "marquen-norla-desktop/0.1.4";

}  // namespace base
