#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.h"
#include "rest/client.h"

// What the service operations share on top of the pipeline: JSON request
// bodies and answers through the resource codecs, and optional query
// parameters.
namespace rest {

inline Operation make_operation(std::string method, std::string path, std::uint16_t success_status) {
  Operation op;
  op.method = std::move(method);
  op.path = std::move(path);
  op.success_status = success_status;
  return op;
}

// Writing a described resource cannot fail, so the body is always present.
template <typename T>
std::optional<base::Result<base::Bytes, JsonWriteError>> json_body(const T& value) {
  return base::Result<base::Bytes, JsonWriteError>(base::Bytes::copy_from(json::to_json(value)));
}

// The decoder `BasicClient::call` takes for an answer of type T; a failure
// is the reader's text with its position.
template <typename T>
auto json_answer() {
  return [](std::string_view text) -> base::Result<T, std::string> {
    auto value = json::from_json<T>(text);
    if (!value) return base::make_unexpected(value.error().message());
    return std::move(*value);
  };
}

// Appends one query parameter when the caller gave it.
using Query = std::vector<std::pair<std::string, std::string>>;

inline void add_query(Query& query, std::string_view name, const std::optional<std::int64_t>& v) {
  if (v) query.emplace_back(name, std::to_string(*v));
}
inline void add_query(Query& query, std::string_view name, const std::optional<std::int32_t>& v) {
  if (v) query.emplace_back(name, std::to_string(*v));
}
inline void add_query(Query& query, std::string_view name, const std::optional<bool>& v) {
  if (v) query.emplace_back(name, *v ? "true" : "false");
}
inline void add_query(Query& query, std::string_view name, const std::optional<std::string>& v) {
  if (v) query.emplace_back(name, *v);
}

}  // namespace rest
