#pragma once

// The limits a connection promises whatever its peer sends, as fuzzers
// check them after every packet.

#include <optional>
#include <string_view>

#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::transport::testing {

// The first limit `connection` is past, or nothing when it keeps them all.
std::optional<std::string_view> broken_connection_bound(const Connection& connection);

}  // namespace virtualdesktop::transport::testing
