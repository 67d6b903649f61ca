#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cassert>

namespace platform::gpu {

// The main thread is the one whose id is the process id; windows and the
// graphics device are touched only there.
inline bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

}  // namespace platform::gpu

#define NORLA_GPU_ON_MAIN_THREAD() \
  assert(::platform::gpu::on_main_thread() && "the graphics device is used on the main thread only")
