/*
 * Holds the records for remote sessions: the session itself, a page of sessions and the body that
 * creates one, along with the enums and desktop records they contain. Each type has a describe
 * overload beside it that maps members to JSON keys, and records nest by using one described type
 * as a member of another. Optional members may be absent or null on reading and are left out on
 * writing. The three whole bodies have their codecs compiled in resources.cc, while the nested
 * types are reached through them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/timestamp.h"
#include "base/uuid.h"
#include "json/codec.h"
#include "norla/v1/participant.h"

// Remote sessions on managed machines.
namespace norla::v1 {

enum class SessionState { opening, open, closing, closed };

// Names are matched to enumerators by position, so both lists must have the same length and order.
constexpr auto describe(std::type_identity<SessionState>) {
  return json::enumeration<SessionState>("SessionState", "opening", "open", "closing", "closed");
}

// "unknown" is a value like the others: a name outside the list is refused,
// not mapped to it.
enum class SessionCloseReason {
  close_requested,
  terminate_requested,
  logout,
  disconnected_timeout,
  no_participant_timeout,
  max_lifetime,
  display_exit,
  process_lost,
  open_failed,
  access_revoked,
  machine_restarted,
  unknown,
};

// The names repeat the twelve enumerators in the same order, with "unknown" at position 11
// counting from zero. A reason added to only one list would shift or lose the names after it.
constexpr auto describe(std::type_identity<SessionCloseReason>) {
  return json::enumeration<SessionCloseReason>(
      "SessionCloseReason", "close_requested", "terminate_requested", "logout",
      "disconnected_timeout", "no_participant_timeout", "max_lifetime", "display_exit",
      "process_lost", "open_failed", "access_revoked", "machine_restarted", "unknown");
}

enum class DesktopMode { desktop, seamless };

constexpr auto describe(std::type_identity<DesktopMode>) {
  return json::enumeration<DesktopMode>("DesktopMode", "desktop", "seamless");
}

// Both members are required once a desktop object is present: an empty object is refused for its
// missing display. A session without a desktop is expressed by leaving out the whole object.
struct DesktopState {
  std::string display;
  DesktopMode mode = DesktopMode::desktop;
  friend bool operator==(const DesktopState&, const DesktopState&) = default;
};

constexpr auto describe(std::type_identity<DesktopState>) {
  using json::field;
  return json::record("DesktopState", field("display", &DesktopState::display),
                      field("mode", &DesktopState::mode));
}

struct SessionResource {
  std::optional<SessionCloseReason> close_reason;
  std::optional<base::Timestamp> closed_at;
  base::Timestamp created_at;
  std::optional<DesktopState> desktop;  // none when the session has no desktop
  // Kept as a string, so "12345" is accepted as an id while the number 12345 is refused.
  std::string id;                       // opaque; names the session in later paths
  std::optional<base::Timestamp> last_input_at;
  base::Uuid machine_id;
  // False is the value for records built in code. On reading, a null or absent key is an error and
  // does not become false.
  bool process_connected = false;
  SessionState state = SessionState::opening;
  NamedIdentity user;
  std::string username;
  friend bool operator==(const SessionResource&, const SessionResource&) = default;
};

constexpr auto describe(std::type_identity<SessionResource>) {
  using json::field;
  // This order gives the eleven slots of the array form, from close_reason in the first to
  // username in the last. It also decides which of several missing keys is reported.
  return json::record("SessionResource", field("close_reason", &SessionResource::close_reason),
                      field("closed_at", &SessionResource::closed_at),
                      field("created_at", &SessionResource::created_at),
                      field("desktop", &SessionResource::desktop), field("id", &SessionResource::id),
                      field("last_input_at", &SessionResource::last_input_at),
                      field("machine_id", &SessionResource::machine_id),
                      field("process_connected", &SessionResource::process_connected),
                      field("state", &SessionResource::state), field("user", &SessionResource::user),
                      field("username", &SessionResource::username));
}

struct SessionList {
  std::vector<SessionResource> items;
  // The three counters are read as sent and are not compared with the number of items.
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t total_count = 0;
  friend bool operator==(const SessionList&, const SessionList&) = default;
};

constexpr auto describe(std::type_identity<SessionList>) {
  using json::field;
  return json::record("SessionList", field("items", &SessionList::items),
                      field("page", &SessionList::page), field("page_size", &SessionList::page_size),
                      field("total_count", &SessionList::total_count));
}

struct DesktopRequest {
  // Height and width are independent of each other, and the record sets no range: a width of -5 is
  // written unchanged. Any limit has to be applied by the code that fills them in.
  std::optional<std::int64_t> height;
  // Not optional, so the mode is written even when the caller leaves it at its default.
  // DesktopRequest{} gives {"mode":"desktop"}.
  DesktopMode mode = DesktopMode::desktop;
  std::optional<std::string> session_desktop;
  std::optional<std::int64_t> width;
  friend bool operator==(const DesktopRequest&, const DesktopRequest&) = default;
};

constexpr auto describe(std::type_identity<DesktopRequest>) {
  using json::field;
  return json::record("DesktopRequest", field("height", &DesktopRequest::height),
                      field("mode", &DesktopRequest::mode),
                      field("session_desktop", &DesktopRequest::session_desktop),
                      field("width", &DesktopRequest::width));
}

// Body of session creation: with a desktop for a desktop session, without one
// for a terminal session.
struct CreateSessionRequest {
  // Its presence is what chooses the kind of session. A DesktopRequest with nothing but defaults
  // still asks for a desktop, so for a terminal session this must stay nullopt.
  std::optional<DesktopRequest> desktop;
  base::Uuid machine_id;
  friend bool operator==(const CreateSessionRequest&, const CreateSessionRequest&) = default;
};

constexpr auto describe(std::type_identity<CreateSessionRequest>) {
  using json::field;
  return json::record("CreateSessionRequest", field("desktop", &CreateSessionRequest::desktop),
                      field("machine_id", &CreateSessionRequest::machine_id));
}

}  // namespace norla::v1

// These must stay in step with the matching definitions in resources.cc.
NORLA_JSON_EXTERN_CODEC(norla::v1::SessionResource);
NORLA_JSON_EXTERN_CODEC(norla::v1::SessionList);
NORLA_JSON_EXTERN_CODEC(norla::v1::CreateSessionRequest);
