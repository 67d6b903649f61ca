#pragma once

// Test support: the fixture of tests that join native peer connections of
// one process over loopback (run in a private network namespace).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/async.h"
#include "base/runtime.h"
#include "virtualdesktop/peer/native_peer_connection.h"

namespace virtualdesktop::peer::testing {

// A native stack that sees loopback, and a runtime of `workers` threads
// whose tasks the test waits for from its own thread.
class NativeStackTest : public ::testing::Test {
 protected:
  explicit NativeStackTest(unsigned workers = 2) : runtime_(base::Runtime::Options{.workers = workers}) {}

  void SetUp() override {
    auto s = NativeStack::start(NativeStackOptions{.use_loopback = true});
    ASSERT_TRUE(s) << s.error().text;
    stack_ = *s;
  }
  // A fixture that ends more of its own ends it first, then calls this.
  void TearDown() override {
    runtime_.shutdown(std::chrono::seconds(2));
    stack_.reset();
  }

  template <typename T>
  T run(base::Task<T> t) {
    auto r = runtime_.block_on(std::move(t));
    if (!r) throw std::runtime_error("the test task did not finish");
    return std::move(*r);
  }
  void run(base::Task<void> t) { ASSERT_TRUE(runtime_.block_on(std::move(t))); }

  // Polls until `done` holds or the limit passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }

  base::Runtime runtime_;
  std::shared_ptr<NativeStack> stack_;
};

}  // namespace virtualdesktop::peer::testing
