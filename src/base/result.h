#pragma once

#include <tl/expected.hpp>

namespace base {

// Failures are values: every module returns `Result<T, ModuleError>` whose
// error type carries the system's own texts.
template <typename T, typename E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace base
