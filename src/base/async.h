#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace base {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// Every task of the runtime is a coroutine of this type.
template <typename T = void>
using Task = asio::awaitable<T>;

using Executor = asio::any_io_executor;

// Stands in for `void` where a value is needed (race results, one-shot replies).
struct Unit {
  friend bool operator==(Unit, Unit) { return true; }
};

template <typename T>
using ValueOrUnit = std::conditional_t<std::is_void_v<T>, Unit, T>;

}  // namespace base
