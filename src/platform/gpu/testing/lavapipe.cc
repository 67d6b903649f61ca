/*
 * Sets up the process once so that Vulkan code runs on a software driver.
 */
#include "platform/gpu/testing/lavapipe.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace platform::gpu::testing {

void use_lavapipe() {
  static const bool done = [] {
    constexpr const char* kIcd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    setenv("VK_DRIVER_FILES", kIcd, 1);
    // The older name of the variable above, for loaders that know only this one.
    setenv("VK_ICD_FILENAMES", kIcd, 1);
    if (dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE) == nullptr) {
      std::fprintf(stderr, "lavapipe not loaded: %s\n", dlerror());
    }
    return true;
  }();
  (void)done;
}

}  // namespace platform::gpu::testing
