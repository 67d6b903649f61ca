/*
 * Hides a callable's type behind a heap-allocated object with a virtual call, so callables of
 * different types fit one queue.
 */
#pragma once

#include <memory>
#include <utility>

namespace base::detail {

// A move-only `void()` callable, for jobs that own move-only handlers.
class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <typename F>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  // Needs a held callable: impl_ is null after default construction or a move. Captures live on
  // after the call.
  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace base::detail
