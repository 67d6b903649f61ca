/*
 * Turns a controller snapshot into the JSON the island page draws, or into nothing.
 * build_island_state gathers pointers to the entries still pending, orders them by age and passes
 * the first to request_json, which asks origin for the terminal text. The list from page_transfers
 * is added in either case. Nothing is kept between calls.
 */
#include "app/shell/island_state.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace app::shell {

namespace {

using controller::DecisionState;
using controller::IslandEntry;
using Json = nlohmann::json;

std::string origin(const IslandEntry& e) {
  constexpr std::string_view kDev = "/dev/";
  std::string out = e.tty;
  if (out.size() >= kDev.size() && std::string_view(out).substr(0, kDev.size()) == kDev) out.erase(0, kDev.size());
  if (!e.remote_host.empty()) out += " · " + e.remote_host;
  return out;
}

Json request_json(const IslandEntry& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["title"] = e.pam_service == "polkit-1" ? "系统授权请求" : "sudo 请求";
  j["command"] = e.command_line.empty() ? e.pam_service : e.command_line;
  j["user"] = e.username.empty() ? e.machine : e.username + "@" + e.machine;
  j["machine"] = e.machine;
  j["origin"] = origin(e);
  j["created"] = e.created;
  j["expires"] = e.expires;
  bool deciding = e.decision.kind == DecisionState::Kind::deciding;
  // The key is present in each state, with null when no decision is under way.
  j["deciding"] = deciding ? Json(e.decision.approve ? "approve" : "deny") : Json(nullptr);
  j["error"] = e.decision.kind == DecisionState::Kind::failed ? Json(e.decision.text) : Json(nullptr);
  return j;
}

}  // namespace

std::optional<Json> build_island_state(const controller::StateSnapshot& snapshot, const PageTransfers& transfers) {
  std::vector<const IslandEntry*> pending;
  for (const auto& e : snapshot.island) {
    if (!e.dismissed) pending.push_back(&e);
  }
  // Stable, so that requests created at the same time keep their snapshot order.
  std::stable_sort(pending.begin(), pending.end(),
                   [](const IslandEntry* a, const IslandEntry* b) { return a->created < b->created; });
  Json list = page_transfers(snapshot, transfers);
  if (pending.empty() && list.empty()) return std::nullopt;
  Json state = Json::object();
  if (!pending.empty()) {
    state["request"] = request_json(*pending.front());
    // Leaves out the request shown: three pending give 2. The subtraction needs the check above,
    // as size() is unsigned.
    state["more"] = pending.size() - 1;
  }
  state["transfers"] = std::move(list);
  return state;
}

}  // namespace app::shell
