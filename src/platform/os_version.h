#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The running system's version as numbers joined by "." (on Windows the
// major.minor.build of the kernel). On this platform: the kernel release's
// leading numbers, "6.1.0" of "6.1.0-13-amd64". The failure is the system's
// status code (here the errno of uname).
base::Result<std::string, std::uint32_t> os_version();

// The leading dotted numbers of a kernel release text; empty when it starts
// with none.
std::string kernel_version_numbers(std::string_view release);

}  // namespace platform
