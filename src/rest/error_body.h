#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// The one error body of the three services: {"error": ErrorStatus}.
namespace rest {

// Why a JSON body did not read: a description, and where reading stopped
// (line from 1; column counted in bytes from the start of that line, the
// byte at which reading stopped included).
struct JsonFailure {
  std::string description;
  std::size_t line = 1;
  std::size_t column = 0;

  // "<description> at line L column C".
  std::string text() const;
};

struct FieldViolation {
  std::string field;
  std::optional<std::string> reason;

  friend bool operator==(const FieldViolation&, const FieldViolation&) = default;
};

// Named text values, ordered by the byte order of their names.
using ErrorStatusMetadata = std::map<std::string, std::string>;

// Keys in declaration order, which is also the order of the array form.
struct ErrorStatus {
  std::int64_t code = 0;
  std::optional<std::vector<FieldViolation>> field_violations;
  std::string message;
  std::optional<ErrorStatusMetadata> metadata;
  std::optional<std::string> reason;
  std::optional<std::string> request_id;
  std::optional<std::string> retry_delay;  // as sent, for example "1.5s"
  std::string status;

  friend bool operator==(const ErrorStatus&, const ErrorStatus&) = default;
};

struct Error {
  ErrorStatus error;

  friend bool operator==(const Error&, const Error&) = default;
};

// The typed reading: exactly one JSON value with only white space around it;
// objects or their array forms; unknown keys skipped, a known key twice
// refused; "code", "message" and "status" required; every metadata value a
// string (a repeated metadata name keeps the later value); at most 127
// nested levels. Strings must be valid UTF-8.
base::Result<Error, JsonFailure> read_error_body(std::string_view body);

// What a service error keeps of an error body, read by more forgiving rules:
// only objects; of the "error" object only "message" (absent: empty),
// "reason", "retry_delay" and "metadata" (absent: empty; null refused) are
// read, every other member is skipped. A wrong type among those four, a
// repeated one, a missing "error" or anything but one JSON value still fails.
struct ErrorSummary {
  std::string message;
  std::optional<std::string> reason;
  std::optional<std::string> retry_delay;
  ErrorStatusMetadata metadata;
};

base::Result<ErrorSummary, JsonFailure> read_error_summary(std::string_view body);

}  // namespace rest
