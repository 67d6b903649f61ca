#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rest/error_body.h"

namespace rest {

// How a call to one of the services failed. Callers tell failures apart by
// the status and the reason and read metadata by name; they never parse the
// message.
class ServiceError {
 public:
  // No readable answer: sending, connecting or reading the body failed.
  struct NoAnswer {
    std::string detail;
    friend bool operator==(const NoAnswer&, const NoAnswer&) = default;
  };
  // A success status the call did not expect, or a body that is not the
  // expected resource.
  struct Unreadable {
    std::string detail;
    std::uint16_t status = 0;
    friend bool operator==(const Unreadable&, const Unreadable&) = default;
  };
  // An answer outside 200-299.
  struct Rejected {
    std::uint16_t status = 0;
    std::string message;
    std::optional<std::string> reason;
    std::optional<std::chrono::nanoseconds> retry_delay;
    ErrorStatusMetadata metadata;
    friend bool operator==(const Rejected&, const Rejected&) = default;
  };

  ServiceError(NoAnswer v) : v_(std::move(v)) {}
  ServiceError(Unreadable v) : v_(std::move(v)) {}
  ServiceError(Rejected v) : v_(std::move(v)) {}

  const NoAnswer* no_answer() const { return std::get_if<NoAnswer>(&v_); }
  const Unreadable* unreadable() const { return std::get_if<Unreadable>(&v_); }
  const Rejected* rejected() const { return std::get_if<Rejected>(&v_); }

  // The HTTP status, when an answer came.
  std::optional<std::uint16_t> status() const;
  // The service's reason code of a rejection, such as "SESSION_NOT_FOUND".
  const std::string* reason() const;
  // A metadata value of a rejection, by exact name.
  const std::string* metadata_value(std::string_view name) const;

  // "no answer: <detail>", "<status> unreadable: <detail>", or
  // "<status> <reason or -> : <message>" without the blank before the colon.
  std::string text() const;

  friend bool operator==(const ServiceError&, const ServiceError&) = default;

 private:
  std::variant<NoAnswer, Unreadable, Rejected> v_;
};

// The service error of an answer outside 200-299, from its status and raw
// body. A body that is not the error envelope gives its first 200 bytes (as
// text, ill-formed UTF-8 replaced) as the message. Never fails.
ServiceError service_error_from_response(std::uint16_t status, std::span<const std::uint8_t> body);

// "1.5s" and the like: a non-negative decimal number of seconds directly
// followed by "s", to the nearest nanosecond (ties to even). Anything else,
// and 2^64 seconds or more, gives nothing; a value that fits in 2^64 seconds
// but not in the duration type gives the largest duration.
std::optional<std::chrono::nanoseconds> parse_retry_delay(std::string_view text);

}  // namespace rest
