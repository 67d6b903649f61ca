#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.h"
#include "desktop/service/api/norla_api.h"

namespace desktop::session {

// Why joining (or keeping) a participant failed.
class ParticipantError {
 public:
  // The service's authorization of this participant does not hold.
  struct Authorization {
    std::string reason;
    friend bool operator==(const Authorization&, const Authorization&) = default;
  };
  // The peer link did not come up.
  struct Connection {
    std::string cause;
    friend bool operator==(const Connection&, const Connection&) = default;
  };

  ParticipantError(desktop_service::NorlaApiError e) : v_(std::move(e)) {}
  ParticipantError(Authorization e) : v_(std::move(e)) {}
  ParticipantError(Connection e) : v_(std::move(e)) {}

  static ParticipantError authorization(std::string reason) { return Authorization{std::move(reason)}; }
  static ParticipantError connection(std::string cause) { return Connection{std::move(cause)}; }

  const desktop_service::NorlaApiError* api() const { return std::get_if<desktop_service::NorlaApiError>(&v_); }
  const Authorization* authorization() const { return std::get_if<Authorization>(&v_); }
  const Connection* connection() const { return std::get_if<Connection>(&v_); }

  // An API failure exactly as it displays itself; otherwise
  // "the service's authorization does not hold: <reason>" or
  // "the connection did not come up: <cause>".
  std::string text() const;

  friend bool operator==(const ParticipantError&, const ParticipantError&) = default;

 private:
  std::variant<desktop_service::NorlaApiError, Authorization, Connection> v_;
};

// The session's file-transfer service, or "the session takes no files" when
// the session has none.
template <typename Handle>
base::Result<Handle, std::string> session_takes_no_files_error(std::optional<Handle> handle) {
  if (handle) return std::move(*handle);
  return base::make_unexpected(std::string("the session takes no files"));
}

}  // namespace desktop::session
