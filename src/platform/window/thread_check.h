#pragma once

#include <cassert>
#include <thread>

namespace platform::window {

// The thread that made an object is the only one allowed to use it: windows
// live on the main thread. Every operation states it at entry.
class ThreadCheck {
 public:
  ThreadCheck() : owner_(std::this_thread::get_id()) {}
  bool on_owner() const { return std::this_thread::get_id() == owner_; }
  void assert_owner() const { assert(on_owner() && "window-system calls run on the main thread"); }

 private:
  std::thread::id owner_;
};

}  // namespace platform::window
