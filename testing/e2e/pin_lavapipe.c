// Test-only, preloaded into the program under test: keeps lavapipe loaded
// for the whole run, as the in-process display tests do. The Vulkan loader
// unloads its driver with the instance, and the blocks the driver keeps in
// its globals would then count as leaks at exit, with no module left to name.
// The browser the program starts inherits the preload and is left alone.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

__attribute__((constructor)) static void pin_lavapipe(void) {
  if (strcmp(program_invocation_short_name, "marquen-norla-desktop") != 0) return;
  dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
}
