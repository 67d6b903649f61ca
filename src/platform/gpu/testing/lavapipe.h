#pragma once

namespace platform::gpu::testing {

// Test-only, before the first Vulkan instance: the loader sees only Mesa's
// lavapipe, and lavapipe stays loaded until the process ends. The loader
// unloads drivers at exit, before the leak checker reports, so an
// allocation lavapipe keeps would otherwise be a leak nobody can suppress.
void use_lavapipe();

}  // namespace platform::gpu::testing
