#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "platform/gpu/gpu.h"

namespace platform::gpu {

enum class Presentation {
  // The CPU device keeps each window's last frame itself and sends the X
  // server only what changed; a GPU presents through a swapchain.
  automatic,
  // Always through a swapchain.
  swapchain,
};

// The machine's Vulkan device: a GPU when there is one (integrated before
// discrete, for power), else a CPU device. Presents to X11 windows.
base::Result<std::unique_ptr<Gpu>, std::string> create_vulkan_gpu(
    Presentation presentation = Presentation::automatic);

}  // namespace platform::gpu
