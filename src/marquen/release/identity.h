#pragma once

#include <string_view>

// What this client is, as release indexes, installer declarations and the
// installation record name it: one product for Linux, the architecture it
// was built for, installed from "setup" artifacts.
namespace marquen::release {

inline constexpr std::string_view kDesktopProduct = "norla-desktop/linux";
inline constexpr std::string_view kRunningOs = "linux";
#if defined(__x86_64__)
inline constexpr std::string_view kRunningArch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kRunningArch = "aarch64";
#else
#error "no release architecture is named for this target"
#endif
inline constexpr std::string_view kArtifactFormat = "setup";

}  // namespace marquen::release
