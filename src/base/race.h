#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

#include "base/async.h"
#include "base/clock.h"
#include "base/detail/wait_list.h"
#include "base/result.h"

namespace base {

// Which branch of a race starts first. When several branches are ready at
// once the one started first wins, so a loop over queues that must not starve
// any of them starts at a random branch on every round.
enum class RaceStart { in_order, random };

namespace detail {

// A branch with a value yields it as an optional: co_spawn hands a failed
// branch's handler a default value, which not every result type has.
template <typename T>
Task<std::optional<T>> race_branch(Task<T> t) {
  co_return co_await std::move(t);
}

template <typename... T>
struct RaceState {
  using Variant = std::variant<ValueOrUnit<T>...>;
  static constexpr std::size_t N = sizeof...(T);

  std::array<asio::cancellation_signal, N> signals;
  std::optional<Variant> winner;
  std::exception_ptr error;
  bool decided = false;
  std::size_t running = N;
  std::optional<detail::Parked<>> done;

  void cancel_others(std::size_t except) {
    for (std::size_t i = 0; i < N; ++i) {
      if (i != except) signals[i].emit(asio::cancellation_type::terminal);
    }
  }
};

inline std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace detail

// Runs every branch concurrently on the caller's executor and yields the
// result of the first to finish; the others are cancelled and awaited before
// this returns, so nothing they own outlives the race. An exception of the
// winner propagates. A cancelled race cancels every branch.
//
// The branches run on the caller's context, which like every context of the
// runtime is run by one thread, so they never run at the same time.
template <typename... T>
Task<std::variant<ValueOrUnit<T>...>> race(RaceStart start, Task<T>... branches) {
  using State = detail::RaceState<T...>;
  constexpr std::size_t N = sizeof...(T);
  static_assert(N >= 2, "a race needs at least two branches");

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>();

  std::tuple<Task<T>...> tasks(std::move(branches)...);
  std::size_t first = start == RaceStart::random ? detail::random_index(N) : 0;

  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [&](auto handler) {
        st->done.emplace(std::move(handler));
        // The type-erased handler owns the operation's slot from here on.
        auto slot = st->done->slot();
        if (slot.is_connected()) {
          slot.assign([st](asio::cancellation_type) { st->cancel_others(N); });
        }
        auto launch = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
          using R = std::tuple_element_t<I, std::tuple<T...>>;
          auto ended = [st](std::exception_ptr e, std::optional<ValueOrUnit<R>> v) {
            if (!st->decided) {
              st->decided = true;
              if (e) {
                st->error = e;
              } else {
                st->winner.emplace(std::in_place_index<I>, std::move(*v));
              }
              st->cancel_others(I);
            }
            if (--st->running == 0) {
              std::optional<detail::Parked<>> h(std::move(st->done));
              st->done.reset();
              std::move(*h).complete(error_code{});
            }
          };
          // A void branch is spawned as it is: a cancelled loser's exception
          // is thrown again in every frame it leaves, the most a race turn
          // costs, so no frame is wrapped around it.
          if constexpr (std::is_void_v<R>) {
            asio::co_spawn(ex, std::move(std::get<I>(tasks)),
                           asio::bind_cancellation_slot(st->signals[I].slot(), [ended](std::exception_ptr e) {
                             ended(e, e ? std::nullopt : std::optional<Unit>(Unit{}));
                           }));
          } else {
            asio::co_spawn(ex, detail::race_branch<R>(std::move(std::get<I>(tasks))),
                           asio::bind_cancellation_slot(st->signals[I].slot(), ended));
          }
        };
        std::array<void (*)(decltype(launch)&), N> starters = [&]<std::size_t... I>(
                                                                  std::index_sequence<I...>) {
          return std::array<void (*)(decltype(launch)&), N>{
              +[](decltype(launch)& l) { l(std::integral_constant<std::size_t, I>{}); }...};
        }(std::index_sequence_for<T...>{});
        for (std::size_t k = 0; k < N; ++k) starters[(first + k) % N](launch);
      },
      asio::use_awaitable);

  if (st->error) std::rethrow_exception(st->error);
  if (!st->winner) throw boost::system::system_error(asio::error::operation_aborted);
  co_return std::move(*st->winner);
}

template <typename... T>
Task<std::variant<ValueOrUnit<T>...>> race(Task<T>... branches) {
  co_return co_await race(RaceStart::in_order, std::move(branches)...);
}

// The deadline passed before the operation finished.
struct Elapsed {};

// Runs `op` against the context's clock; the operation is cancelled when
// `limit` passes first.
template <typename T>
Task<Result<ValueOrUnit<T>, Elapsed>> timeout(Clock::duration limit, Task<T> op) {
  auto r = co_await race(std::move(op), sleep(limit));
  if (r.index() == 1) co_return make_unexpected(Elapsed{});
  co_return std::move(std::get<0>(r));
}

template <typename T>
Task<Result<ValueOrUnit<T>, Elapsed>> deadline(Clock::time_point at, Task<T> op) {
  auto r = co_await race(std::move(op), sleep_until(at));
  if (r.index() == 1) co_return make_unexpected(Elapsed{});
  co_return std::move(std::get<0>(r));
}

}  // namespace base
