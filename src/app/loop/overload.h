#pragma once

namespace app::loop {

// One visitor from several lambdas, for std::visit.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace app::loop
