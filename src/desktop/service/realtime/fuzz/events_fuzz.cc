// A text frame from the event bus as the realtime task reads it: parsed as
// JSON and, for a "messages" frame, each element turned into an event. An
// event that comes out is written back as the message the bus would send
// for it, which gives the same event again.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/service/realtime/events.h"

using namespace desktop_service::realtime;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

nlohmann::json message_of(const RealtimeEvent& event) {
  if (const auto* e = std::get_if<PrivilegeRequested>(&event)) {
    return {{"event", kPrivilegeRequested}, {"data", {{"id", e->id}}}};
  }
  if (const auto* e = std::get_if<PrivilegeDecided>(&event)) {
    return {{"event", kPrivilegeDecided}, {"data", {{"id", e->id}}}};
  }
  const auto& e = std::get<ParticipantEnded>(event);
  nlohmann::json data{{"session_id", e.session_id}, {"participant_id", std::to_string(e.participant_id)}};
  if (!e.reason.empty()) data["reason"] = e.reason;
  return {{"event", kParticipantEnded}, {"data", data}};
}

void check(const nlohmann::json& element) {
  auto event = parse_realtime_event(element);
  if (!event) return;
  require(!std::holds_alternative<Subscribed>(*event));  // never from a message
  const auto again = parse_realtime_event(message_of(*event));
  require(again && *again == *event);
  if (const auto* ended = std::get_if<ParticipantEnded>(&*event)) {
    require(!element["data"]["participant_id"].get<std::string>().empty());
    const auto reason = read_event_reason(element["data"]);
    require(reason.value_or(std::string()) == ended->reason);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto frame = nlohmann::json::parse(text, nullptr, false);
  if (frame.is_discarded()) return 0;
  // Elements are read alone too, so that the fuzzer need not wrap each one.
  check(frame);
  if (!frame.is_object()) return 0;
  const auto type = frame.find("type");
  if (type == frame.end() || !type->is_string() || *type != "messages") return 0;
  const auto list = frame.find("messages");
  if (list == frame.end() || !list->is_array()) return 0;
  for (const auto& element : *list) check(element);
  return 0;
}
