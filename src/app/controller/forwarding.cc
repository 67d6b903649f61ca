/*
 * Turns a machine's saved port-forward rules and SSH-agent switch into settings updates for its
 * sessions, and turns the sessions' reports into the statuses held in the listed machine entry. A
 * settings change is written to the saved state first; attach_forwards then reads the rules back
 * from there, picks the host session and rebuilds the items. In the other direction
 * report_of_forwarding reduces a session event to a report, and manage_forwards applies it.
 * forward_hosts_ ties the two directions together, since forward reports count only when they come
 * from the recorded host, while agent states are kept per session and combined by
 * refresh_agent_status.
 */
#include "app/controller/forwarding.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <optional>

#include "app/controller/service_texts.h"
#include "base/log.h"

namespace app::controller {

namespace {

namespace ip = boost::asio::ip;

// Two absent endpoints are equal, but an absent one never equals a present one. Addresses are
// compared as text, so both sides must spell an address the same way: "::1" does not match
// "0:0:0:0:0:0:0:1".
bool endpoints_equal(const std::optional<pf::Endpoint>& a, const std::optional<pf::Endpoint>& b) {
  if (!a || !b) return !a && !b;
  return a->address == b->address && a->port == b->port;
}

// Compares in the converted form, because that is what reports carry. The protocol takes part, so
// a TCP and a UDP rule on the same listen address stay apart.
bool rule_matches(const ForwardRule& rule, const pf::ForwardSpec& spec) {
  pf::ForwardSpec mine = forward_spec(rule);
  return mine.direction == spec.direction && mine.protocol == spec.protocol &&
         endpoints_equal(mine.listen_endpoint, spec.listen_endpoint) &&
         endpoints_equal(mine.target_endpoint, spec.target_endpoint);
}

// "a.b.c.d:port" or "[v6]:port" for an IP literal, else the name, ":" and
// the port.
std::string bound_text(const pf::Endpoint& e) {
  boost::system::error_code ec;
  // The error_code overload does not throw, so a host name such as "db.internal" simply falls
  // through to the plain concatenation.
  ip::address a = ip::make_address(e.address, ec);
  // The range check comes before the cast to 16 bits, where 65536 would wrap to 0.
  if (!ec && e.port <= 0xFFFF) {
    return format_socket_address(SocketAddress{a, static_cast<std::uint16_t>(e.port)});
  }
  return e.address + ":" + std::to_string(e.port);
}

// The pointer leads into m.forwards and is good only until attach_forwards replaces that vector.
ForwardItem* first_matching(MachineEntry& m, const pf::ForwardSpec& spec) {
  for (auto& item : m.forwards) {
    if (rule_matches(item.rule, spec)) return &item;
  }
  return nullptr;
}

ForwardStatus failed(std::string text) {
  ForwardStatus s;
  s.kind = ForwardStatus::Kind::failed;
  s.error = std::move(text);
  return s;
}

}  // namespace

pf::Endpoint endpoint_from_socket_addr(const SocketAddress& a) {
  pf::Endpoint e;
  if (a.address.is_v6()) {
    ip::address_v6 v6 = a.address.to_v6();
    // Rebuilding the address from its bytes drops the scope, which is then appended as a number:
    // fe80::1 with scope 3 gives "fe80::1%3". Asio's own text for a link-local address can carry
    // the interface name instead, and rule_matches compares these strings exactly.
    e.address = ip::address_v6(v6.to_bytes()).to_string();
    if (v6.scope_id() != 0) e.address += "%" + std::to_string(v6.scope_id());
  } else {
    e.address = a.address.to_string();
  }
  e.port = a.port;
  return e;
}

pf::ForwardSpec forward_spec(const ForwardRule& rule) {
  pf::ForwardSpec spec;
  // Both enums are mapped by position, 0 to 1 and 1 to 2, so their enumerators must keep the same
  // order on both sides; one inserted in the middle of either would shift the mapping without a
  // compile error.
  spec.direction = static_cast<pf::ForwardDirection>(static_cast<int>(rule.direction) + 1);
  spec.protocol = static_cast<pf::ForwardProtocol>(static_cast<int>(rule.protocol) + 1);
  spec.listen_endpoint = endpoint_from_socket_addr(rule.listen);
  spec.target_endpoint = endpoint_from_socket_addr(rule.target);
  return spec;
}

desktop::session::ForwardingSetting forwarding_setting(SettingsUpdate update) {
  namespace fs = desktop::session::forwarding_setting;
  if (auto* agent = std::get_if<SshAgentSetting>(&update)) return fs::SshAgent{agent->enabled};
  // std::get throws for any other alternative, so a new kind of SettingsUpdate needs its own
  // branch above.
  return fs::Forwards{std::move(std::get<ForwardsSetting>(update).forwards)};
}

// Takes the event by value so that the forward, the failure and the message can be moved into the
// report.
std::optional<ForwardingReport> report_of_forwarding(desktop::session::SessionEvent event) {
  namespace se = desktop::session::session_event;
  namespace ae = desktop::session::ssh_agent_event;
  using Kind = SessionAgentState::Kind;
  if (auto* updated = std::get_if<se::ForwardUpdated>(&event)) {
    return forwarding_report::ForwardChanged{std::move(updated->forward)};
  }
  if (auto* failed = std::get_if<se::ForwardFailed>(&event)) {
    return forwarding_report::NotMade{std::move(failed->failure.spec), std::move(failed->failure.error)};
  }
  if (std::holds_alternative<se::ForwardsUnavailable>(event)) return forwarding_report::NotPermitted{};
  auto* agent = std::get_if<se::SshAgent>(&event);
  if (!agent) return std::nullopt;
  SessionAgentState state;
  if (std::holds_alternative<ae::Ready>(agent->event)) {
    state.kind = Kind::in_use;
  } else if (std::holds_alternative<ae::Waiting>(agent->event)) {
    state.kind = Kind::standby;
  } else if (auto* why = std::get_if<ae::Failed>(&agent->event)) {
    // The message travels along for the log; refresh_agent_status shows its own text in the panel.
    state = {Kind::failed, std::move(why->message)};
  } else if (std::holds_alternative<ae::NotOffered>(agent->event)) {
    state.kind = Kind::not_allowed;
  } else {
    state.kind = Kind::gone;  // Stopped
  }
  return forwarding_report::Agent{std::move(state)};
}

// Drops an entry that holds nothing but defaults before writing, which also removes the empty
// entries that operator[] creates in remove_forward_rule and set_ssh_agent. The file is written
// even when nothing changed.
void Forwarding::save_settings(const std::string& machine_id) {
  State& state = owner_.saved_state();
  auto it = state.machines.find(machine_id);
  if (it != state.machines.end() && !it->second.ssh_agent && it->second.forwards.empty()) {
    state.machines.erase(it);
  }
  state.save();
}

void Forwarding::add_forward_rule(const std::string& machine_id, const ForwardRule& rule) {
  State& state = owner_.saved_state();
  auto it = state.machines.find(machine_id);
  if (it != state.machines.end()) {
    const auto& rules = it->second.forwards;
    // An equal rule ends the call before anything is written or sent, which keeps the list free of
    // duplicates that first_matching could not tell apart.
    if (std::find(rules.begin(), rules.end(), rule) != rules.end()) return;
  }
  state.machines[machine_id].forwards.push_back(rule);
  save_settings(machine_id);
  attach_forwards(machine_id);
}

void Forwarding::remove_forward_rule(const std::string& machine_id, const ForwardRule& rule) {
  State& state = owner_.saved_state();
  // With no match the list stays as it is, yet the state is still saved and the whole list sent
  // again.
  std::erase(state.machines[machine_id].forwards, rule);
  save_settings(machine_id);
  attach_forwards(machine_id);
}

void Forwarding::set_ssh_agent(const std::string& machine_id, bool enabled) {
  owner_.saved_state().machines[machine_id].ssh_agent = enabled;
  save_settings(machine_id);
  if (MachineEntry* m = owner_.listed_machine(machine_id)) m->ssh_agent = enabled;
  // Unlike the forwards, the switch goes to every session of the machine.
  for (SessionRef s : owner_.machine_sessions(machine_id)) {
    owner_.send_settings_update(machine_id, s, SshAgentSetting{enabled});
  }
  if (enabled) {
    owner_.start_ssh_agent_probe();
  } else {
    // States reported while the switch was on would otherwise still decide the status computed
    // below. The key is the pair of machine and session, hence first.first.
    std::erase_if(agent_states_, [&](const auto& kv) { return kv.first.first == machine_id; });
  }
  refresh_agent_status(machine_id);
}

void Forwarding::apply_saved_settings(const std::string& machine_id, SessionRef session) {
  const State& state = owner_.saved_state();
  auto it = state.machines.find(machine_id);
  // Only an enabled switch is sent; a new session of a machine with the switch off gets no agent
  // update.
  if (it != state.machines.end() && it->second.ssh_agent) {
    owner_.send_settings_update(machine_id, session, SshAgentSetting{true});
    owner_.start_ssh_agent_probe();
  }
  attach_forwards(machine_id);
}

// Chooses the first session as host, sends it the complete rule list and rebuilds the panel items.
// Calling it again with the same host resends the list but keeps the statuses. When the desktop
// connection ends and terminals 2 and 5 remain, former is the desktop and host is terminal 2, so
// the desktop gets an empty list and terminal 2 the rules.
void Forwarding::attach_forwards(const std::string& machine_id) {
  std::vector<SessionRef> sessions = owner_.machine_sessions(machine_id);
  std::optional<SessionRef> host;
  if (!sessions.empty()) host = sessions.front();
  std::optional<SessionRef> former;
  if (auto it = forward_hosts_.find(machine_id); it != forward_hosts_.end()) former = it->second;
  if (host) {
    forward_hosts_[machine_id] = *host;
  } else {
    forward_hosts_.erase(machine_id);
  }
  // Also true when a first host appears or the last one goes; two empty optionals compare equal.
  bool changed = former != host;
  // The former host is asked to stop before the new one is asked to start the same forwards.
  if (former && changed) owner_.send_settings_update(machine_id, *former, ForwardsSetting{});

  std::vector<ForwardRule> rules;
  const State& state = owner_.saved_state();
  if (auto it = state.machines.find(machine_id); it != state.machines.end()) rules = it->second.forwards;
  if (host) {
    ForwardsSetting setting;
    for (const auto& r : rules) setting.forwards.push_back(forward_spec(r));
    owner_.send_settings_update(machine_id, *host, std::move(setting));
  }
  MachineEntry* m = owner_.listed_machine(machine_id);
  // The sends come first, so a machine that is not listed still has its forwards running; only the
  // panel items are skipped.
  if (!m) return;
  std::vector<ForwardItem> items;
  items.reserve(rules.size());
  for (const auto& rule : rules) {
    // Without a host the item keeps the default status. With one it starts as preparing, unless
    // the host is unchanged and the same rule already had a status.
    ForwardItem item{rule, ForwardStatus{}};
    if (host) {
      item.status.kind = ForwardStatus::Kind::preparing;
      if (!changed) {
        for (const auto& old : m->forwards) {
          if (old.rule == rule) {
            item.status = old.status;
            break;
          }
        }
      }
    }
    items.push_back(std::move(item));
  }
  m->forwards = std::move(items);
}

void Forwarding::refresh_agent_status(const std::string& machine_id) {
  MachineEntry* m = owner_.listed_machine(machine_id);
  if (!m) return;
  AgentStatus status;
  // An unreachable local agent outranks whatever the sessions reported. The unknown state takes
  // the other branch, just as reachable does.
  if (local_agent_ == LocalAgent::not_reachable) {
    status.kind = AgentStatus::Kind::not_running;
  } else {
    // The flags are gathered over all sessions first, so the outcome follows the order of the
    // tests below and not the order of the map: with one session failed and another in use, the
    // machine shows in use. If no flag is set, the default status stays.
    bool in_use = false, standby = false, failed_any = false, not_allowed = false;
    for (const auto& [key, state] : agent_states_) {
      if (key.first != machine_id) continue;
      switch (state.kind) {
        case SessionAgentState::Kind::in_use: in_use = true; break;
        case SessionAgentState::Kind::standby: standby = true; break;
        case SessionAgentState::Kind::failed: failed_any = true; break;
        case SessionAgentState::Kind::not_allowed: not_allowed = true; break;
        case SessionAgentState::Kind::gone: break;
      }
    }
    if (in_use) {
      status.kind = AgentStatus::Kind::in_use;
    } else if (standby) {
      status.kind = AgentStatus::Kind::standby;
    } else if (failed_any) {
      status.kind = AgentStatus::Kind::failed;
      status.error = "会话无法转发 SSH 代理。";
    } else if (not_allowed) {
      status.kind = AgentStatus::Kind::not_allowed;
    }
  }
  m->agent_status = status;
}

// The session must already be gone from machine_sessions, or attach_forwards could choose it as
// host again.
void Forwarding::forget_session_forwarding(const std::string& machine_id, SessionRef session) {
  agent_states_.erase({machine_id, session});
  refresh_agent_status(machine_id);
  attach_forwards(machine_id);
}

void Forwarding::suspend_session_forwarding(const std::string& machine_id, SessionRef session) {
  agent_states_.erase({machine_id, session});
  refresh_agent_status(machine_id);
  auto it = forward_hosts_.find(machine_id);
  // The host entry is left in place, so reports after the rejoin are still accepted. When another
  // session is the host, the items are not touched.
  if (it == forward_hosts_.end() || it->second != session) return;
  if (MachineEntry* m = owner_.listed_machine(machine_id)) {
    for (auto& item : m->forwards) item.status = ForwardStatus{ForwardStatus::Kind::preparing, {}, 0, {}};
  }
}

void Forwarding::manage_forwards(const std::string& machine_id, SessionRef session, const ForwardingReport& report) {
  // Agent reports are taken from any session of the machine, so they are handled before the host
  // check.
  if (const auto* agent = std::get_if<forwarding_report::Agent>(&report)) {
    if (agent->state.kind == SessionAgentState::Kind::gone) {
      agent_states_.erase({machine_id, session});
    } else {
      if (agent->state.kind == SessionAgentState::Kind::failed) {
        base::log::info(kForwardingLogTarget, "the session cannot forward the SSH agent",
                        {{"reason", agent->state.reason}});
      }
      agent_states_[{machine_id, session}] = agent->state;
    }
    refresh_agent_status(machine_id);
    return;
  }
  auto host = forward_hosts_.find(machine_id);
  // A late report from a former host would otherwise overwrite the statuses of the forwards now
  // running elsewhere.
  if (host == forward_hosts_.end() || host->second != session) return;
  MachineEntry* m = owner_.listed_machine(machine_id);
  if (!m) return;

  if (std::holds_alternative<forwarding_report::NotPermitted>(report)) {
    // This report names no single forward, so every item of the machine fails.
    for (auto& item : m->forwards) item.status = failed("您没有在该机器上转发端口的权限。");
    return;
  }
  if (const auto* made = std::get_if<forwarding_report::NotMade>(&report)) {
    base::log::info(kForwardingLogTarget, "the session did not make a forward", {{"error", made->status.text()}});
    // There is no match when the rule was removed in the meantime; the report is then only logged.
    if (ForwardItem* item = first_matching(*m, made->spec)) {
      item->status = failed(forward_failure_text(static_cast<std::int32_t>(made->status.code)));
    }
    return;
  }
  const pf::Forward& f = std::get<forwarding_report::ForwardChanged>(report).forward;
  ForwardStatus status;
  // State 2 shows as active, 3 and 4 as failed, any other value as preparing. An end without an
  // error gets the closed text, one with an error the text for its code.
  int state = static_cast<int>(f.state);
  if (state == 2) {
    status.kind = ForwardStatus::Kind::active;
    status.connections = f.connection_count;
    if (f.bound_endpoint) status.bound = bound_text(*f.bound_endpoint);
  } else if (state == 3 || state == 4) {
    if (!f.error) {
      status = failed("转发已关闭。");
    } else {
      virtualdesktop::rpc::RpcError e = virtualdesktop::rpc::decode_status_details(*f.error);
      base::log::info(kForwardingLogTarget, "a forward failed",
                      {{"error", e.text()}, {"forward_id", std::to_string(f.forward_id)}});
      status = failed(forward_failure_text(static_cast<std::int32_t>(e.code)));
    }
  } else {
    status.kind = ForwardStatus::Kind::preparing;
  }
  // Without a spec the report cannot be tied to a rule, though an error in it has been logged by
  // now.
  if (!f.spec) return;
  if (ForwardItem* item = first_matching(*m, *f.spec)) item->status = std::move(status);
}

// Only stores the result; a machine's status changes at its next refresh_agent_status.
void Forwarding::set_local_agent(bool reachable) {
  local_agent_ = reachable ? LocalAgent::reachable : LocalAgent::not_reachable;
}

// Sends nothing to the sessions and leaves listed entries and local_agent_ as they are.
void Forwarding::clear() {
  forward_hosts_.clear();
  agent_states_.clear();
}

}  // namespace app::controller
