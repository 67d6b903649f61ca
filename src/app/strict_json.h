#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace app {

// One JSON text read strictly, for outside input the library's own parser
// reads too leniently: a member name repeated in one object ("duplicate
// field `name`"), nesting deeper than 128 levels, a byte order mark and a
// NUL byte (which the library takes for the end of the input) are refused.
// Failures name the line and column where the parser stopped.
base::Result<nlohmann::json, std::string> parse_strict_json(std::string_view bytes);

}  // namespace app
