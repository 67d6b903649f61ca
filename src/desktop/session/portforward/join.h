#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "base/notify.h"
#include "base/race.h"

namespace desktop::session::detail {

// Runs both tasks concurrently on the caller's context and waits for both;
// cancelling the join cancels both where they stand.
template <typename A, typename B>
base::Task<std::pair<A, B>> join_both(base::Task<A> a, base::Task<B> b) {
  struct State {
    std::optional<A> a;
    std::optional<B> b;
    base::Notifier never;  // the first to finish parks here until the race ends
  };
  auto st = std::make_shared<State>();
  auto first = [](std::shared_ptr<State> s, base::Task<A> t) -> base::Task<void> {
    s->a.emplace(co_await std::move(t));
    if (!s->b) co_await s->never.notified();
  };
  auto second = [](std::shared_ptr<State> s, base::Task<B> t) -> base::Task<void> {
    s->b.emplace(co_await std::move(t));
    if (!s->a) co_await s->never.notified();
  };
  co_await base::race(first(st, std::move(a)), second(st, std::move(b)));
  co_return std::pair<A, B>(std::move(*st->a), std::move(*st->b));
}

// Runs both tasks concurrently on the caller's context and waits for both to
// succeed; the first to fail ends the other where it stands.
inline base::Task<bool> both_succeed(base::Task<bool> a, base::Task<bool> b) {
  struct State {
    int succeeded = 0;
    base::Notifier never;  // the first to succeed parks here until the race ends
  };
  auto st = std::make_shared<State>();
  auto branch = [](std::shared_ptr<State> s, base::Task<bool> t) -> base::Task<bool> {
    if (!co_await std::move(t)) co_return false;
    if (++s->succeeded < 2) co_await s->never.notified();
    co_return true;
  };
  auto first = co_await base::race(branch(st, std::move(a)), branch(st, std::move(b)));
  co_return std::visit([](bool ok) { return ok; }, first);
}

}  // namespace desktop::session::detail
