#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::dbus_testing {

// Collects the events a bus thread reports and lets a test wait for the
// next one; `on_timeout` is what a wait that sees nothing returns.
template <typename E>
struct EventRecorder {
  explicit EventRecorder(E on_timeout) : on_timeout(std::move(on_timeout)) {}

  std::mutex mu;
  std::condition_variable cv;
  std::vector<E> got;
  E on_timeout;

  auto sink() {
    return [this](E e) {
      std::lock_guard lock(mu);
      got.push_back(std::move(e));
      cv.notify_all();
    };
  }
  E wait_next(std::size_t index) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() > index; })) {
      ADD_FAILURE() << "no event " << index;
      return on_timeout;
    }
    return got[index];
  }
};

}  // namespace platform::dbus_testing
