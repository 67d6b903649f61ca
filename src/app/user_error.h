#pragma once

#include <chrono>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app {

// An error type whose display text is `text()`.
template <typename E>
concept HasText = requires(const E& e) {
  { e.text() } -> std::convertible_to<std::string>;
};

// A failure as the user sees it: a Chinese sentence, a report to copy for
// support (when, what the user saw, the technical cause) and an optional
// short code that callers set after construction.
struct UserError {
  std::string text;
  std::string report;
  std::optional<std::string> code;

  // The cause given as a fixed English text.
  static UserError with_str(std::string_view text, std::string_view cause);
  // The cause given as an owned text.
  static UserError with_string(std::string_view text, std::string cause);
  // The cause given as an error value; covers the connection and join errors.
  template <HasText E>
  static UserError with_error(std::string_view text, const E& cause) {
    return with_str(text, std::string(cause.text()));
  }
  // The user text moved in, the cause an error value (service API errors).
  template <HasText E>
  static UserError from_text(std::string text, const E& cause) {
    return make(std::move(text), std::string(cause.text()), std::chrono::system_clock::now());
  }

  static UserError make(std::string text, std::string_view cause,
                        std::chrono::system_clock::time_point at);
};

// "%Y-%m-%d %H:%M:%S %z" in local time, a space, the text, a line feed and
// the cause, with nothing after the cause.
std::string format_user_error_report(std::chrono::system_clock::time_point at,
                                     std::string_view text, std::string_view cause);

// {"code": <text or null>, "report": ..., "text": ...} for the pages.
nlohmann::json user_error_json(const UserError& e);

}  // namespace app
