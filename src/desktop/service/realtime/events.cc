/*
 * Turns one JSON element into a typed event, or into nothing when a needed field is missing or has
 * the wrong type. The lookup helpers answer with null or nullopt rather than throwing, so the
 * parser can chain them over any JSON shape. The event name must match exactly; after that only
 * the fields of that kind are read, and extra ones are ignored.
 */
#include "desktop/service/realtime/events.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <string_view>

namespace desktop_service::realtime {
namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const nlohmann::json* object, const char* key) {
  if (object == nullptr) return std::nullopt;
  const nlohmann::json* value = member(*object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// An optional "+" and then only decimal digits, within 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that the value cannot wrap. After the prefix
    // 1844674407370955161 a final 5 still passes, because (kMax - 5) / 10 equals that prefix; a
    // final 6 lowers the bound by one and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::optional<std::string> read_event_reason(const nlohmann::json& data) {
  return string_member(&data, "reason");
}

std::optional<RealtimeEvent> parse_realtime_event(const nlohmann::json& message) {
  auto name = string_member(&message, "event");
  if (!name) return std::nullopt;
  const nlohmann::json* data = member(message, "data");
  if (*name == kPrivilegeRequested || *name == kPrivilegeDecided) {
    auto id = string_member(data, "id");
    if (!id) return std::nullopt;
    if (*name == kPrivilegeRequested) return PrivilegeRequested{std::move(*id)};
    return PrivilegeDecided{std::move(*id)};
  }
  if (*name == kParticipantEnded) {
    auto session_id = string_member(data, "session_id");
    if (!session_id) return std::nullopt;
    auto participant_text = string_member(data, "participant_id");
    if (!participant_text) return std::nullopt;
    auto participant_id = parse_unsigned_decimal(*participant_text);
    if (!participant_id) return std::nullopt;
    // `data` cannot be null here, since session_id was read through it. A missing or non-string
    // reason becomes empty instead of discarding the event.
    return ParticipantEnded{std::move(*session_id), *participant_id,
                            read_event_reason(*data).value_or(std::string())};
  }
  return std::nullopt;
}

}  // namespace desktop_service::realtime
