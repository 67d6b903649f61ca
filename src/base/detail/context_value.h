#pragma once

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>

#include "base/async.h"

namespace base::detail {

// One shared value of type T attached to an execution context (its clock, its
// blocking pool, its group of sibling contexts). A value that can shut down
// does so when the context does.
template <typename T>
class ContextValue : public asio::execution_context::service {
 public:
  using key_type = ContextValue<T>;
  static inline asio::execution_context::id id;

  explicit ContextValue(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<T> get() {
    std::lock_guard lock(mu_);
    return value_;
  }
  template <typename Make>
  std::shared_ptr<T> get_or_make(Make make) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = make();
    return value_;
  }
  void set(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }

 private:
  void shutdown() override {
    if constexpr (requires(T& t) { t.shutdown(); }) {
      if (auto v = get()) v->shutdown();
    }
  }

  std::mutex mu_;
  std::shared_ptr<T> value_;
};

template <typename T>
ContextValue<T>& context_value(asio::execution_context& ctx) {
  return asio::use_service<ContextValue<T>>(ctx);
}

template <typename T>
ContextValue<T>& context_value(const Executor& ex) {
  return context_value<T>(asio::query(ex, asio::execution::context));
}

}  // namespace base::detail
