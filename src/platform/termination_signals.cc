/*
 * Waits for SIGINT and SIGTERM through an asio signal set on the given executor.
 */
#include "platform/termination_signals.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace platform {

TerminationSignals::TerminationSignals(const base::Executor& ex)
    : set_(std::make_unique<boost::asio::basic_signal_set<base::Executor>>(ex, SIGINT, SIGTERM)) {}

// Defined here because deleting the set needs its full type, which the header only
// forward-declares.
TerminationSignals::~TerminationSignals() = default;

base::Task<int> TerminationSignals::next() {
  co_return co_await set_->async_wait(boost::asio::use_awaitable);
}

}  // namespace platform
