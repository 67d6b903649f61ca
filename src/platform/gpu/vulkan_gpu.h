#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/gpu/gpu.h"

namespace platform::gpu {

// The machine's Vulkan device: a GPU when there is one (integrated before
// discrete, for power), else a CPU device. Presents to X11 windows.
base::Result<std::unique_ptr<Gpu>, std::string> create_vulkan_gpu();

}  // namespace platform::gpu
