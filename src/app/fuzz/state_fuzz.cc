// "state.json" as the client reads it at start, against its exact writer:
// what reads is written to bytes that read back as the same state and are
// written again unchanged, and those bytes are JSON to a stock parser. The
// socket addresses of its rules print back to the same address.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/state.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

void check_address(const app::SocketAddress& a) {
  const auto again = app::parse_socket_address(app::format_socket_address(a));
  require(again && *again == a);
}

// A rule of a page message: one that reads is saved and read back the same.
void check_rule(std::string_view bytes) {
  const auto value = nlohmann::json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return;
  const auto rule = app::read_forward_rule(value);
  if (!rule) {
    require(!rule.error().empty());
    return;
  }
  app::State s;
  s.machines["m"].forwards.push_back(*rule);
  const auto back = app::parse_state(app::write_state(s));
  require(back && back->unreadable_rules.empty() && back->machines == s.machines);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto a = app::parse_socket_address(bytes)) check_address(*a);
  check_rule(bytes);
  auto state = app::parse_state(bytes);
  if (!state) {
    require(!state.error().empty());
    return 0;
  }
  for (const auto& e : state->unreadable_rules) require(!e.empty());
  state->unreadable_rules.clear();  // the writer leaves them out
  const std::string written = app::write_state(*state);
  const auto back = app::parse_state(written);
  require(back && *back == *state);
  require(app::write_state(*back) == written);
  require(!nlohmann::json::parse(written, nullptr, false).is_discarded());
  for (const auto& [id, machine] : state->machines) {
    for (const auto& rule : machine.forwards) {
      check_address(rule.listen);
      check_address(rule.target);
    }
  }
  return 0;
}
