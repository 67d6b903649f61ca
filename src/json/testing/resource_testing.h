#pragma once

// Helpers for tests of JSON resources (test-only).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <concepts>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace json::testing {

// Fixtures are edited as ordered documents, so a case states only what it
// changes and the key order of the fixture stays as the service sends it.
using Doc = nlohmann::ordered_json;

// "ok", or the description of the failure (positions are covered by the
// rule tests).
template <typename T>
std::string outcome(std::string_view text) {
  auto r = from_json<T>(text);
  return r ? "ok" : r.error().description;
}

// Taken only for a Doc itself: texts convert to a Doc as well.
template <typename T, std::same_as<Doc> D>
std::string outcome(const D& doc) {
  return outcome<T>(doc.dump());
}

template <typename T>
T read_ok(std::string_view text) {
  auto r = from_json<T>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : T{};
}

template <typename T, std::same_as<Doc> D>
T read_ok(const D& doc) {
  return read_ok<T>(doc.dump());
}

// Written text reads back as the same value, and is what a stock parser
// makes of it again: compact, keys in byte order, the usual escapes.
template <typename T>
void expect_round_trip(const T& value) {
  std::string text = to_json(value);
  auto back = from_json<T>(text);
  ASSERT_TRUE(back) << text << ": " << back.error().message();
  EXPECT_TRUE(*back == value) << text;
  EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
}

}  // namespace json::testing
