#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

// What the realtime task hands to the controller, and how one element of the
// event bus's "messages" frame becomes one of them.
namespace desktop_service::realtime {

inline constexpr const char* kPrivilegeRequested = "marquen.norla.privilege.requested";
inline constexpr const char* kPrivilegeDecided = "marquen.norla.privilege.decided";
inline constexpr const char* kParticipantEnded = "marquen.norla.participant.ended";

// The bus confirmed a connection's subscription (again after every reconnection).
struct Subscribed {
  friend bool operator==(const Subscribed&, const Subscribed&) = default;
};

struct PrivilegeRequested {
  std::string id;
  friend bool operator==(const PrivilegeRequested&, const PrivilegeRequested&) = default;
};

struct PrivilegeDecided {
  std::string id;
  friend bool operator==(const PrivilegeDecided&, const PrivilegeDecided&) = default;
};

struct ParticipantEnded {
  std::string session_id;
  std::uint64_t participant_id = 0;
  std::string reason;  // empty when the bus gave none
  friend bool operator==(const ParticipantEnded&, const ParticipantEnded&) = default;
};

using RealtimeEvent = std::variant<Subscribed, PrivilegeRequested, PrivilegeDecided, ParticipantEnded>;

// One element of a "messages" array; anything not understood gives nothing.
std::optional<RealtimeEvent> parse_realtime_event(const nlohmann::json& message);

// The "reason" of a participant-ended event's data when it is a string.
std::optional<std::string> read_event_reason(const nlohmann::json& data);

}  // namespace desktop_service::realtime
