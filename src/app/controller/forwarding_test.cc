/*
 * Runs Forwarding against an in-memory owner whose session list the tests edit by hand, with the
 * saved state written to a temporary directory. A test changes the sessions or feeds in a report,
 * then checks the updates recorded in the owner and the statuses in its machine entry. Because
 * nothing notifies Forwarding of a changed session list, the tests must edit the list first and
 * call the matching method afterwards. The last test needs no owner and checks how session events
 * map to reports.
 */
#include "app/controller/forwarding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/testing/temp_dir.h"
#include "base/testing/log_capture.h"

namespace app::controller {
namespace {

// A machine with sessions the test opens and closes, recording every
// settings update in order.
struct Owner : ForwardingOwner {
  std::vector<SessionRef> sessions;
  // Kept in call order, which lets a test check that the former host is told to stop before the
  // new one starts.
  std::vector<std::pair<SessionRef, SettingsUpdate>> sent;
  std::vector<MachineEntry> machines;
  State state;
  int probes = 0;

  std::vector<SessionRef> machine_sessions(const std::string&) override {
    // A sorted copy, so tests may list sessions in any order and still meet the ordering the
    // interface promises.
    auto s = sessions;
    std::sort(s.begin(), s.end());  // desktop first, then terminals by id
    return s;
  }
  void send_settings_update(const std::string&, SessionRef s, SettingsUpdate u) override {
    sent.emplace_back(s, std::move(u));
  }
  MachineEntry* listed_machine(const std::string& id) override {
    for (auto& m : machines) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  State& saved_state() override { return state; }
  void start_ssh_agent_probe() override { ++probes; }

  // The size of the last forwards list sent to the session, not a sum. It is 0 both when the last
  // list was empty and when none was sent, so tests that care about the difference look at sent
  // directly.
  std::size_t forwards_sent_to(SessionRef s) const {
    std::size_t n = 0;
    for (const auto& [to, u] : sent) {
      if (to == s && std::holds_alternative<ForwardsSetting>(u)) n = std::get<ForwardsSetting>(u).forwards.size();
    }
    return n;
  }
};

// The target is the same for every rule, so two rules differ only in listen address and protocol.
// The text must parse, since the result is dereferenced unchecked.
ForwardRule rule(const char* listen, Protocol p = Protocol::tcp) {
  ForwardRule r;
  r.protocol = p;
  r.listen = *parse_socket_address(listen);
  r.target = *parse_socket_address("127.0.0.1:22");
  return r;
}

// The owner is declared before fw, which keeps a reference to it. The machine is listed from the
// start but has no saved settings.
struct ForwardingTest : ::testing::Test {
  testing::TempDir dir;
  Owner owner;
  Forwarding fw{owner};
  const std::string id = "m";
  ForwardingTest() {
    owner.state.path = dir / "state.json";
    MachineEntry m;
    m.id = id;
    owner.machines.push_back(m);
  }
  std::vector<ForwardStatus::Kind> kinds() {
    std::vector<ForwardStatus::Kind> out;
    for (const auto& f : owner.machines[0].forwards) out.push_back(f.status.kind);
    return out;
  }
  // Builds the spec through forward_spec, so the report matches the rule exactly, and uses state
  // 2, which manage_forwards shows as active.
  pf::Forward running(const ForwardRule& r, std::optional<pf::Endpoint> bound) {
    pf::Forward f;
    f.spec = forward_spec(r);
    f.state = static_cast<pf::ForwardState>(2);
    f.bound_endpoint = std::move(bound);
    f.connection_count = 3;
    return f;
  }
};

// Follows two rules from the desktop connection to terminal 2, then to terminal 5, and at last to
// no host at all.
TEST_F(ForwardingTest, ForwardsRunInTheFirstSessionAndMoveWhenItEnds) {
  // The terminals are out of order on purpose: the desktop must come first, then 2, then 5.
  owner.sessions = {SessionRef::desktop(), SessionRef::terminal(5), SessionRef::terminal(2)};
  fw.add_forward_rule(id, rule("127.0.0.1:8080"));
  EXPECT_EQ(owner.forwards_sent_to(SessionRef::desktop()), 1u);
  EXPECT_EQ(kinds(), std::vector{ForwardStatus::Kind::preparing});
  ASSERT_TRUE(std::filesystem::exists(dir / "state.json"));

  // A report from the current host moves the item from preparing to active.
  fw.manage_forwards(id, SessionRef::desktop(), forwarding_report::ForwardChanged{running(rule("127.0.0.1:8080"), {})});
  EXPECT_EQ(kinds(), std::vector{ForwardStatus::Kind::active});

  // A second rule: the whole list again, the older item keeps its status.
  fw.add_forward_rule(id, rule("127.0.0.1:8081"));
  // The host is unchanged, so the update carries both rules and not just the new one.
  EXPECT_EQ(owner.forwards_sent_to(SessionRef::desktop()), 2u);
  EXPECT_EQ(kinds(), (std::vector{ForwardStatus::Kind::active, ForwardStatus::Kind::preparing}));

  // The desktop connection ends: the former host is told to stop, terminal 2
  // gets the list, every item prepares again.
  owner.sent.clear();
  // The session has to leave the list before forget_session_forwarding, which picks the new host
  // from what remains.
  owner.sessions = {SessionRef::terminal(5), SessionRef::terminal(2)};
  fw.forget_session_forwarding(id, SessionRef::desktop());
  ASSERT_EQ(owner.sent.size(), 2u);
  EXPECT_EQ(owner.sent[0].first, SessionRef::desktop());
  // The empty list is what tells the former host to stop.
  EXPECT_TRUE(std::get<ForwardsSetting>(owner.sent[0].second).forwards.empty());
  EXPECT_EQ(owner.sent[1].first, SessionRef::terminal(2));
  EXPECT_EQ(kinds(), (std::vector{ForwardStatus::Kind::preparing, ForwardStatus::Kind::preparing}));

  // A late report of the former host changes nothing.
  fw.manage_forwards(id, SessionRef::desktop(), forwarding_report::ForwardChanged{running(rule("127.0.0.1:8080"), {})});
  EXPECT_EQ(kinds(), (std::vector{ForwardStatus::Kind::preparing, ForwardStatus::Kind::preparing}));

  // Closing terminal 2 moves them to terminal 5.
  owner.sessions = {SessionRef::terminal(5)};
  fw.forget_session_forwarding(id, SessionRef::terminal(2));
  EXPECT_EQ(fw.forward_hosts().at(id), SessionRef::terminal(5));
  owner.sessions.clear();
  fw.forget_session_forwarding(id, SessionRef::terminal(5));
  EXPECT_FALSE(fw.forward_hosts().contains(id));
  // With no host the items stay listed and fall back to the default status, waiting.
  EXPECT_EQ(kinds(), (std::vector{ForwardStatus::Kind::waiting, ForwardStatus::Kind::waiting}));
}

// Two rules that share a listen address and differ only in protocol show that each report reaches
// the right item.
TEST_F(ForwardingTest, ReportsBecomeStatusesWithTheirTexts) {
  base::testing::LogCapture log;
  owner.sessions = {SessionRef::desktop()};
  // The zone has to survive the way from text to address and back: scope 3 must come out as "%3"
  // again, or the reports would not match the rule.
  ForwardRule tcp = rule("[fe80::1%3]:8080");
  ForwardRule udp = rule("[fe80::1%3]:8080", Protocol::udp);
  fw.add_forward_rule(id, tcp);
  fw.add_forward_rule(id, udp);
  auto status = [&](std::size_t i) { return owner.machines[0].forwards[i].status; };
  auto report = [&](ForwardingReport r) { fw.manage_forwards(id, SessionRef::desktop(), r); };

  report(forwarding_report::ForwardChanged{running(udp, pf::Endpoint{"fe80::1%3", 8080})});
  EXPECT_EQ(status(0).kind, ForwardStatus::Kind::preparing);  // only the udp rule
  EXPECT_EQ(status(1).kind, ForwardStatus::Kind::active);
  EXPECT_EQ(status(1).bound, "[fe80::1%3]:8080");
  EXPECT_EQ(status(1).connections, 3u);
  // A bound address that is no IP literal is shown as the name, a colon and the port.
  report(forwarding_report::ForwardChanged{running(tcp, pf::Endpoint{"db.internal", 5432})});
  EXPECT_EQ(status(0).bound, "db.internal:5432");

  pf::Forward ended = running(tcp, {});
  // State 3 without an error gives the plain closed text; the same state with an error gives the
  // text for its code.
  ended.state = static_cast<pf::ForwardState>(3);
  report(forwarding_report::ForwardChanged{ended});
  EXPECT_EQ(status(0).error, "转发已关闭。");
  ended.error.emplace();
  ended.error->code = 9;
  report(forwarding_report::ForwardChanged{ended});
  EXPECT_EQ(status(0).error, "地址已被占用或不可用。");
  // Counts one entry, as the earlier end without an error logs nothing.
  EXPECT_EQ(log.count("a forward failed"), 1u);

  // Only the UDP rule's spec matches, so the failure lands on item 1.
  report(forwarding_report::NotMade{forward_spec(udp), virtualdesktop::rpc::RpcError::make(
                                                           virtualdesktop::rpc::RpcCode::NotFound, "", "no")});
  EXPECT_EQ(status(1).error, "无法建立该转发。");
  // Carries no spec, so both items take the same text.
  report(forwarding_report::NotPermitted{});
  EXPECT_EQ(status(0).error, "您没有在该机器上转发端口的权限。");
  EXPECT_EQ(status(1).error, "您没有在该机器上转发端口的权限。");
}

// Walks through the precedence of agent states, with terminal 1 left in failed for most of the
// test.
TEST_F(ForwardingTest, TheAgentStatusFollowsTheSessionsAndTheLocalAgent) {
  owner.sessions = {SessionRef::desktop(), SessionRef::terminal(1)};
  fw.set_ssh_agent(id, true);
  EXPECT_EQ(owner.probes, 1);
  EXPECT_TRUE(owner.machines[0].ssh_agent);
  EXPECT_EQ(owner.sent.size(), 2u);  // both sessions
  // No session has reported yet and the local agent is still unknown, so the default status shows.
  EXPECT_EQ(owner.machines[0].agent_status->kind, AgentStatus::Kind::waiting);

  auto agent = [&](SessionRef s, SessionAgentState::Kind k) {
    fw.manage_forwards(id, s, forwarding_report::Agent{{k, "why"}});
  };
  agent(SessionRef::terminal(1), SessionAgentState::Kind::failed);
  EXPECT_EQ(owner.machines[0].agent_status->kind, AgentStatus::Kind::failed);
  EXPECT_EQ(owner.machines[0].agent_status->error, "会话无法转发 SSH 代理。");
  // One session in use outranks the failed terminal.
  agent(SessionRef::desktop(), SessionAgentState::Kind::in_use);
  EXPECT_EQ(owner.machines[0].agent_status->kind, AgentStatus::Kind::in_use);
  fw.set_local_agent(false);
  // set_local_agent does not recompute anything, so the refresh is needed for the status to
  // change.
  fw.refresh_agent_status(id);
  EXPECT_EQ(owner.machines[0].agent_status->kind, AgentStatus::Kind::not_running);
  fw.set_local_agent(true);
  // Gone removes the desktop's state, and the failure of terminal 1 shows through again.
  agent(SessionRef::desktop(), SessionAgentState::Kind::gone);
  EXPECT_EQ(owner.machines[0].agent_status->kind, AgentStatus::Kind::failed);

  // Off with no rules: the machine leaves the saved state.
  fw.set_ssh_agent(id, false);
  EXPECT_FALSE(owner.state.machines.contains(id));
  // Switching off also dropped terminal 1's failed state, which would otherwise still show here.
  EXPECT_EQ(owner.machines[0].agent_status->kind, AgentStatus::Kind::waiting);
  // Reads the file back, to show that the removal reached the disk and not just the memory.
  EXPECT_EQ(State::load(dir.path()).machines.size(), 0u);
}

TEST_F(ForwardingTest, RemovingARuleThatIsNotSavedStillSavesAndResends) {
  owner.sessions = {SessionRef::desktop()};
  // The machine has no saved entry; the one created during the call is dropped again before the
  // save.
  fw.remove_forward_rule(id, rule("127.0.0.1:9"));
  EXPECT_TRUE(std::filesystem::exists(dir / "state.json"));
  ASSERT_EQ(owner.sent.size(), 1u);
  EXPECT_TRUE(std::get<ForwardsSetting>(owner.sent[0].second).forwards.empty());
  // Adding a rule equal to a saved one writes nothing and sends nothing.
  fw.add_forward_rule(id, rule("127.0.0.1:9"));
  std::size_t sends = owner.sent.size();
  fw.add_forward_rule(id, rule("127.0.0.1:9"));
  EXPECT_EQ(owner.sent.size(), sends);
}

// Each case gives the expected position in the report variant, or nothing for an event that is not
// about forwarding, and for agent events the expected state as well.
TEST(ReportOfForwarding, EachSessionEventAsThePanelTakesIt) {
  namespace se = desktop::session::session_event;
  namespace ae = desktop::session::ssh_agent_event;
  using Kind = SessionAgentState::Kind;
  pf::Forward forward;
  forward.forward_id = 4;
  desktop::session::ForwardFailure failure;
  failure.error.code = virtualdesktop::rpc::RpcCode::PermissionDenied;
  failure.spec.listen_endpoint = pf::Endpoint{"127.0.0.1", 8080};
  struct Case {
    const char* name;
    desktop::session::SessionEvent event;
    std::optional<std::size_t> report;  // index in ForwardingReport
    std::optional<SessionAgentState> agent;
  } cases[] = {
      {"forward", se::ForwardUpdated{forward}, 0, {}},
      {"not made", se::ForwardFailed{failure}, 1, {}},
      {"no port forwarding in the session", se::ForwardsUnavailable{}, 2, {}},
      {"agent ready", se::SshAgent{ae::Ready{"/tmp/agent.sock"}}, 3, SessionAgentState{Kind::in_use, ""}},
      {"agent waiting", se::SshAgent{ae::Waiting{}}, 3, SessionAgentState{Kind::standby, ""}},
      {"agent failed", se::SshAgent{ae::Failed{"no keys"}}, 3, SessionAgentState{Kind::failed, "no keys"}},
      {"agent not offered", se::SshAgent{ae::NotOffered{}}, 3, SessionAgentState{Kind::not_allowed, ""}},
      {"agent stopped", se::SshAgent{ae::Stopped{}}, 3, SessionAgentState{Kind::gone, ""}},
      {"terminal output", se::TerminalOutput{}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = report_of_forwarding(c.event);
    // Comparing optionals covers the case without a report too. The assertion ends the test on a
    // wrong kind, before the std::get calls below could throw.
    ASSERT_EQ(report ? std::optional<std::size_t>(report->index()) : std::nullopt, c.report);
    if (!report) continue;
    if (c.agent) EXPECT_EQ(std::get<forwarding_report::Agent>(*report).state, *c.agent);
    if (auto* changed = std::get_if<forwarding_report::ForwardChanged>(&*report)) {
      EXPECT_EQ(changed->forward.forward_id, 4u);
    }
    if (auto* not_made = std::get_if<forwarding_report::NotMade>(&*report)) {
      EXPECT_EQ(not_made->status.code, virtualdesktop::rpc::RpcCode::PermissionDenied);
      EXPECT_EQ(not_made->spec.listen_endpoint->port, 8080u);
    }
  }
}

}  // namespace
}  // namespace app::controller
