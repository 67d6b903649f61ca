#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/controller/model.h"
#include "app/controller/session_types.h"
#include "app/state.h"
#include "desktop/session/events/session_events.h"

// A machine's forwarding settings across its sessions: the SSH-agent switch
// goes to every session of the machine, the port forwards run in exactly
// one (the desktop connection, else the terminal with the lowest id), and
// the sessions' reports become what the panel shows per rule and per machine.
namespace app::controller {

inline constexpr std::string_view kForwardingLogTarget = "marquen_norla_desktop::controller::forwarding";

// What forwarding needs of the controller that owns it.
class ForwardingOwner {
 public:
  virtual ~ForwardingOwner() = default;
  // The desktop connection first, then the terminals by ascending id.
  virtual std::vector<SessionRef> machine_sessions(const std::string& machine_id) = 0;
  // Dropped when the session is gone.
  virtual void send_settings_update(const std::string& machine_id, SessionRef session, SettingsUpdate update) = 0;
  // The first listed entry of the machine; null when it is not listed.
  virtual MachineEntry* listed_machine(const std::string& machine_id) = 0;
  virtual State& saved_state() = 0;
  virtual void start_ssh_agent_probe() = 0;
};

enum class LocalAgent : std::uint8_t { not_reachable = 0, reachable = 1, unknown = 2 };

pf::ForwardSpec forward_spec(const ForwardRule& rule);
pf::Endpoint endpoint_from_socket_addr(const SocketAddress& a);

// An update as a session's forwarding takes it.
desktop::session::ForwardingSetting forwarding_setting(SettingsUpdate update);
// What a session's forwarding event tells the panel; nothing for the kinds
// that are not about forwarding. A session that runs no port forwarding
// although forwards were asked of it was not granted the port-forward
// channels: the machine does not let this user forward ports.
std::optional<ForwardingReport> report_of_forwarding(desktop::session::SessionEvent event);

class Forwarding {
 public:
  explicit Forwarding(ForwardingOwner& owner) : owner_(owner) {}

  void add_forward_rule(const std::string& machine_id, const ForwardRule& rule);
  void remove_forward_rule(const std::string& machine_id, const ForwardRule& rule);
  void set_ssh_agent(const std::string& machine_id, bool enabled);
  // A new session of the machine: its SSH-agent switch, then the forwards.
  void apply_saved_settings(const std::string& machine_id, SessionRef session);
  void attach_forwards(const std::string& machine_id);
  void refresh_agent_status(const std::string& machine_id);
  // The session ended: the forwards move on.
  void forget_session_forwarding(const std::string& machine_id, SessionRef session);
  // The session rejoins: its forwards stay with it, preparing.
  void suspend_session_forwarding(const std::string& machine_id, SessionRef session);
  void manage_forwards(const std::string& machine_id, SessionRef session, const ForwardingReport& report);
  void set_local_agent(bool reachable);
  LocalAgent local_agent() const { return local_agent_; }
  // The account-bound tables go with the account.
  void clear();

  const std::unordered_map<std::string, SessionRef>& forward_hosts() const { return forward_hosts_; }

 private:
  void save_settings(const std::string& machine_id);

  ForwardingOwner& owner_;
  std::unordered_map<std::string, SessionRef> forward_hosts_;
  std::map<std::pair<std::string, SessionRef>, SessionAgentState> agent_states_;
  LocalAgent local_agent_ = LocalAgent::unknown;
};

}  // namespace app::controller
