#pragma once

#include <vector>

#include <gtest/gtest.h>

#include "base/queue.h"

namespace base::testing {

// Everything left on `rx`, which must have been closed by its senders (a
// task that ended has let go of its sender).
template <typename T>
std::vector<T> drain_closed(base::Receiver<T>& rx) {
  std::vector<T> out;
  for (;;) {
    auto item = rx.try_recv();
    if (!item) {
      EXPECT_EQ(item.error(), base::TryRecvError::closed) << "a sender is still held";
      return out;
    }
    out.push_back(std::move(*item));
  }
}

}  // namespace base::testing
