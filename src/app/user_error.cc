/*
 * Composes the copyable failure report and wraps it with the user's text. The factories that stamp
 * the current time and the one given a time share a single formatter, so the layout is decided in
 * one place.
 */
#include "app/user_error.h"

#include <ctime>

namespace app {

std::string format_user_error_report(std::chrono::system_clock::time_point at,
                                     std::string_view text, std::string_view cause) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %z", &local);
  std::string report(stamp, n);
  // The 2 covers the space and the line feed; a stamp such as "2026-12-15 11:22:00 +0800" has n =
  // 25.
  report.reserve(n + 2 + text.size() + cause.size());
  report += ' ';
  report += text;
  report += '\n';
  report += cause;
  return report;
}

UserError UserError::make(std::string text, std::string_view cause,
                          std::chrono::system_clock::time_point at) {
  UserError e;
  // Must come before the move below, which would leave the text unusable for the report.
  e.report = format_user_error_report(at, text, cause);
  e.text = std::move(text);
  return e;
}

UserError UserError::with_str(std::string_view text, std::string_view cause) {
  return make(std::string(text), cause, std::chrono::system_clock::now());
}

UserError UserError::with_string(std::string_view text, std::string cause) {
  return make(std::string(text), cause, std::chrono::system_clock::now());
}

nlohmann::json user_error_json(const UserError& e) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = e.code ? nlohmann::json(*e.code) : nlohmann::json(nullptr);
  j["report"] = e.report;
  j["text"] = e.text;
  return j;
}

}  // namespace app
