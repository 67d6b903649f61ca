#pragma once

#include <memory>

#include "base/async.h"

namespace boost::asio {
template <typename Executor>
class basic_signal_set;
}

namespace platform {

// SIGINT and SIGTERM as events. From construction on those signals no longer
// kill the process: they are kept for `next`, so a signal that arrives before
// anyone waits is not lost.
class TerminationSignals {
 public:
  explicit TerminationSignals(const base::Executor& ex);
  ~TerminationSignals();

  // Completes with the next signal's number.
  base::Task<int> next();

 private:
  std::unique_ptr<boost::asio::basic_signal_set<base::Executor>> set_;
};

}  // namespace platform
