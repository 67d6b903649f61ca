/*
 * Runs the controller loop against fakes of its services and checks what it emits, calls and
 * saves. A test first sets up the fakes and the config, then calls start, which spawns
 * run_controller with a command queue and a report queue. After that it pushes commands through
 * send, or reports through the senders the fakes keep, and lets the runtime go idle before it
 * looks at anything. Results are read from the recorded events, the last snapshot, the arguments
 * the fakes noted and the state file in the temp dir. Replies can be held and given by hand in a
 * chosen order, which is how late and stale answers are produced.
 */
#include "app/controller/controller.h"

#include <gtest/gtest.h>

#include "app/controller/testing/fakes.h"
#include "app/controller/testing/resources.h"
#include "app/testing/temp_dir.h"
#include "base/testing/log_capture.h"
#include "base/testing/test_runtime.h"

namespace app::controller {
namespace {

using base::testing::TestRuntime;
using desktop_signin::AccountError;
using testing::machine;
using testing::machine_id;
using testing::request;
using testing::request_id;
namespace v1 = norla::v1;
namespace rt = desktop_service::realtime;

// The id "acct-1" matters beyond this answer: the connection test expects it to be handed on to
// the started session.
desktop_service::AccountCheck usable() {
  return desktop_service::AccountUsable{{"acct-1", "lin@example.com", "Lin"}};
}

// With an empty slug the console links fall back to the id as host label, so the default suits
// tests that do not care about the address.
ProjectRow project_row(std::string id, std::string slug = "") {
  ProjectRow p;
  p.id = std::move(id);
  p.slug = std::move(slug);
  p.name = "P";
  return p;
}

// Wraps a service rejection that carries only a status. The status alone decides the outcome: for
// a decision, 409 removes the island entry while 500 keeps it as failed.
NorlaApiError rejected(std::uint16_t status) {
  rest::ServiceError::Rejected r;
  r.status = status;
  return NorlaApiError(rest::ServiceError(std::move(r)));
}

// Counts over whatever list it is given: events() holds what was recorded since the last take(),
// so a count there covers the startup too unless the test took those events first.
template <typename T>
std::size_t count_of(const std::vector<AppEvent>& events) {
  return std::count_if(events.begin(), events.end(), [](const AppEvent& e) { return std::holds_alternative<T>(e); });
}

// Holds the fakes, the runtime and the running loop for one test. The fakes are shared pointers
// because start hands the same objects to the controller while the test keeps steering and reading
// them. Members are destroyed in reverse order, so rt, declared first, outlives the queues and the
// task handle that came from it.
struct ControllerTest : ::testing::Test {
  TestRuntime rt;
  app::testing::TempDir dir;
  std::shared_ptr<testing::FakeAccountServices> account = std::make_shared<testing::FakeAccountServices>();
  std::shared_ptr<testing::FakeSessionTasks> sessions = std::make_shared<testing::FakeSessionTasks>();
  std::shared_ptr<testing::FakeUpdateService> updates = std::make_shared<testing::FakeUpdateService>();
  std::shared_ptr<testing::FakeSshAgentProbe> probe = std::make_shared<testing::FakeSshAgentProbe>();
  std::shared_ptr<testing::FakeOpener> opener = std::make_shared<testing::FakeOpener>();
  testing::EventRecorder events;
  base::Sender<ControllerCommand> commands;
  // Empty until start has run; tests of quitting ask it whether the loop has returned.
  std::optional<base::JoinHandle<void>> task;
  // Passed to the controller inside start, so a test that needs other values sets them before
  // calling it.
  Config config = Config::defaults();
  // The machines every project lists.
  std::vector<v1::MachineResource> listed = {machine(1, "alpha"), machine(2, "beta")};
  // The privilege requests every project lists. Like the machines they are read at the time of the
  // call, so a change made here shows with the next listing.
  std::vector<v1::PrivilegeRequestResource> requests;

  // Sets the answers for an ordinary run: a usable account, the project "p1" and a positive probe.
  // Each can be replaced before start, or held with stop_answering so that a test replies by hand.
  ControllerTest() {
    account->checks.answer_with(usable());
    account->tokens.answer_with(project_row("p1"));
    probe->probes.answer_with(true);
    // Applied to the services of each project that is opened, so p2 or a reopened p1 lists the
    // same defaults. The lambdas capture the fixture and not a copy, which is why changing listed
    // or requests later has an effect.
    account->prepare_project = [this](testing::FakeProjectServices& p) {
      p.machines = [this](std::int64_t page) {
        v1::MachineList l;
        // Only page 1 has items, while total_count gives the full number on every page. With two
        // machines the first page already reaches the total of 2, so a listing needs one call.
        if (page == 1) l.items = listed;
        l.total_count = static_cast<std::int64_t>(listed.size());
        return ApiResult<v1::MachineList>(l);
      };
      p.requests = [this](std::int64_t page) {
        v1::PrivilegeRequestList l;
        if (page == 1) l.items = requests;
        l.total_count = static_cast<std::int64_t>(requests.size());
        return ApiResult<v1::PrivilegeRequestList>(l);
      };
    };
  }

  // Builds the state as if read at startup. The path lies in the temp dir, so
  // State::load(dir.path()) later reads back what the controller saved there.
  State saved_state(std::optional<std::string> project = std::nullopt) {
    State s;
    s.path = dir / "state.json";
    s.project_id = std::move(project);
    return s;
  }

  // Creates the controller, connects both queues and runs until nothing is left to do, so the
  // startup work is over when it returns. Answers and config that the startup uses must be set
  // before. It may be called again in one test: commands and task are then replaced and belong to
  // the new loop.
  void start(State state) {
    auto [c, rx] = Controller::create(rt.executor(), events.sink(), dir.path(), config, std::move(state),
                                      ControllerServices{account, sessions, updates, probe, opener});
    auto [tx, crx] = base::unbounded<ControllerCommand>();
    commands = std::move(tx);
    task.emplace(rt.spawn(run_controller(std::move(c), std::move(crx), std::move(rx))));
    rt.run_until_idle();
  }
  // Signed in, project "p1" chosen and listed.
  void start_in_project() {
    // Makes the controller check the kept sign-in at startup; without it the start ends signed out
    // with the panel open, and the saved project is not chosen.
    account->stored = true;
    start(saved_state("p1"));
    ASSERT_TRUE(snap().project.has_value());
    ASSERT_TRUE(snap().machines.has_value());
  }
  // Queues one command and runs the loop until idle, so the snapshot for it has been recorded when
  // the call returns. Work whose reply is held stays pending, which lets a test look at the state
  // in between.
  void send(ControllerCommand c) {
    commands.send_now(std::move(c));
    rt.run_until_idle();
  }
  // Gives the newest snapshot, also after events.take() has emptied the event list. Call it again
  // after each send, as the state a test wants is in a later snapshot by then.
  const StateSnapshot& snap() {
    const StateSnapshot* s = events.last_snapshot();
    if (!s) throw std::runtime_error("no snapshot yet");
    return *s;
  }
  // Finds a machine by its number in the newest snapshot. It dereferences the machine list, so a
  // project must have been listed; a machine missing from the list throws and fails the test.
  const MachineEntry& entry(int n) {
    for (const auto& m : *snap().machines) {
      if (m.id == machine_id(n)) return m;
    }
    throw std::runtime_error("machine not listed");
  }
  // Works only for a project that was opened, as at() throws for an unknown id. After a project is
  // chosen anew it gives the services of the latest opening.
  testing::FakeProjectServices& project(const std::string& id = "p1") { return *account->projects.at(id); }
  // Speaks as the connection task. The index counts connections in the order they were started,
  // not machines: after a second Connect to machine 1 its reports go through index 1.
  void report(std::size_t index, ConnectionEvent e) {
    sessions->desktops.at(index).events.send_now(std::move(e));
    rt.run_until_idle();
  }
};

// The order is part of the check: the panel is asked for before the first snapshot arrives.
TEST_F(ControllerTest, WithoutAStoredSignInThePanelShowsAndTheAccountIsSignedOut) {
  start(saved_state());
  auto got = events.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app_event::ShowPanel>(got[0]));
  const auto& s = *std::get<app_event::StateChanged>(got[1]).snapshot;
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(s.account));
  EXPECT_FALSE(s.machines.has_value());

  // Every command is followed by exactly one snapshot, an unknown Dismiss too.
  send(command::Dismiss{"nothing"});
  send(command::CancelSignIn{});
  send(command::EndSession{machine_id(1)});
  got = events.take();
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(count_of<app_event::StateChanged>(got), 3u);
}

TEST_F(ControllerTest, AStoredSignInIsCheckedAndTheSavedProjectChosenAgain) {
  start_in_project();
  EXPECT_EQ(account->checks.count(), 1u);
  // The saved project id goes into one token request, and the project counts as chosen once that
  // is answered.
  EXPECT_EQ(account->tokens.args(), std::vector<std::string>{"p1"});
  EXPECT_TRUE(std::holds_alternative<account_state::Usable>(snap().account));
  EXPECT_EQ(snap().machines->size(), 2u);
  EXPECT_EQ(account->realtime.size(), 1u);
  EXPECT_EQ(project().request_pages, std::vector<std::int64_t>{1});
  // A panel was never asked for: a project was chosen without the user.
  EXPECT_EQ(count_of<app_event::ShowPanel>(events.events()), 0u);
}

// Signing out has to undo what the session built up: one connection, two terminals, the chosen
// project and its saved id. This differs from an expired sign-in, which keeps the saved id.
TEST_F(ControllerTest, SignOutEndsConnectionsAndTerminalsAndForgetsTheProject) {
  start_in_project();
  send(command::Connect{machine_id(1)});
  send(command::OpenTerminal{machine_id(1)});
  send(command::OpenTerminal{machine_id(2)});
  // Drops the events of the startup and of the openings, so the counts below cover the sign-out
  // alone.
  events.take();
  send(command::SignOut{});
  auto got = events.take();
  EXPECT_EQ(count_of<app_event::SessionEnded>(got), 1u);
  EXPECT_EQ(count_of<app_event::TerminalClosed>(got), 2u);
  // The snapshot comes last, after the events that end the connection and the terminals, so it
  // describes the state with all of them gone.
  EXPECT_TRUE(std::holds_alternative<app_event::StateChanged>(got.back()));
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(snap().account));
  EXPECT_FALSE(snap().project.has_value());
  EXPECT_FALSE(snap().machines.has_value());
  EXPECT_EQ(account->sign_outs, 1u);
  EXPECT_FALSE(State::load(dir.path()).project_id.has_value());
  // The connection and the terminals were told to stop.
  auto stop = sessions->desktops[0].host_events.try_recv();
  while (stop && !std::holds_alternative<host_event::Leave>(*stop)) stop = sessions->desktops[0].host_events.try_recv();
  // Other events may be queued before Leave, so the loop above skips them; an empty stop means
  // that the queue ran out without one.
  EXPECT_TRUE(stop.has_value());
}

// What a sign-out could not finish reaches the panel as its notice; a later
// clean sign-out shows none.
TEST_F(ControllerTest, SignOutWarningsReachThePanel) {
  // The first flag stands for the local sign-in data that could not be deleted, the second for the
  // revocation that was not confirmed. With both set a single combined text is expected, not two
  // notices.
  struct Case {
    SignOutWarnings warnings;
    std::optional<std::string> message;
  } cases[] = {
      {{true, false}, "本机保存的登录信息未能删除。"},
      {{false, true}, "登录服务未确认撤销此次登录，它将在到期后失效。"},
      {{true, true}, "本机保存的登录信息未能删除，登录服务也未确认撤销此次登录。"},
  };
  start_in_project();
  // Only the first pass starts signed in. The later ones sign out again from the signed-out state
  // and must still replace the notice with the one for their own warnings.
  for (const auto& c : cases) {
    account->sign_out_warnings = c.warnings;
    send(command::SignOut{});
    ASSERT_TRUE(snap().notice.has_value());
    EXPECT_EQ(snap().notice->title, "已退出登录");
    EXPECT_EQ(snap().notice->message, c.message);
  }
  account->sign_out_warnings = {};
  send(command::SignOut{});
  EXPECT_FALSE(snap().notice.has_value());
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(snap().account));
}

TEST_F(ControllerTest, AListingThatArrivesAfterSignOutFillsNothing) {
  start_in_project();
  // Keeps hold of the services of the first p1, because choosing p1 again after the new sign-in
  // puts other services under the same id.
  auto old_project = account->projects.at("p1");
  old_project->hold_machines = true;
  // Machine 7 is in no default listing, so finding it in a snapshot would prove that the old
  // answer was applied.
  old_project->machines = [](std::int64_t) -> ApiResult<v1::MachineList> {
    v1::MachineList l;
    l.items = {machine(7, "listed before the sign-out")};
    l.total_count = 1;
    return l;
  };
  send(command::RefreshMachines{});
  // Proves that the listing is really under way before the sign-out; otherwise there would be no
  // late report to test.
  ASSERT_EQ(old_project->held_machines.waiting(), 1u);
  send(command::SignOut{});
  // Signed in again, the same project chosen and listed anew.
  account->project_pages.answer_with(desktop_service::ProjectPage{});
  send(command::SignIn{});
  // An empty outcome means success. The true result tells that a sign-in was waiting for it.
  ASSERT_TRUE(account->finish_sign_in({}));
  rt.run_until_idle();
  send(command::ChooseProject{"p1"});
  ASSERT_EQ(snap().machines->size(), 2u);
  // The old listing ends only now: its report belongs to the earlier sign-in.
  ASSERT_TRUE(old_project->held_machines.reply(0, true));
  // Lets the late report reach the loop; both checks after it would pass trivially if the report
  // were still on its way.
  rt.run_until_idle();
  ASSERT_EQ(snap().machines->size(), 2u);
  for (const auto& m : *snap().machines) EXPECT_NE(m.id, machine_id(7));
}

TEST_F(ControllerTest, StaleReportsOfAnotherAccountOrProjectAreDropped) {
  start_in_project();
  // A list task of p1 that answers only after p2 became the project.
  account->tokens.stop_answering();
  project().machines = [](std::int64_t) -> ApiResult<v1::MachineList> {
    v1::MachineList l;
    l.items = {machine(9, "p1 machine")};
    l.total_count = 1;
    return l;
  };
  send(command::ChooseProject{"p2"});
  // While the token is held the choice is only pending; the project itself changes once the token
  // has arrived.
  EXPECT_EQ(snap().pending_project, "p2");
  // Calls are numbered from 0 and answered ones count too: 0 was p1 at startup, so the request for
  // p2 is 1.
  ASSERT_TRUE(account->tokens.reply(1, project_row("p2")));
  rt.run_until_idle();
  EXPECT_EQ(snap().project->id, "p2");
  // p2 lists the default machines, never p1's machine 9.
  for (const auto& m : *snap().machines) EXPECT_NE(m.id, machine_id(9));
}

// Two choices are made while no token is answered, and the replies come in reverse order. Project
// a's token arrives when it is no longer wanted and must change neither the snapshot nor the saved
// id.
TEST_F(ControllerTest, TheLastProjectChoiceWins) {
  start_in_project();
  account->tokens.stop_answering();
  send(command::ChooseProject{"a"});
  send(command::ChooseProject{"b"});
  EXPECT_EQ(snap().pending_project, "b");
  // b's token arrives first, a's later: b stays chosen.
  ASSERT_TRUE(account->tokens.reply(2, project_row("b")));
  rt.run_until_idle();
  ASSERT_TRUE(account->tokens.reply(1, project_row("a")));
  rt.run_until_idle();
  EXPECT_EQ(snap().project->id, "b");
  EXPECT_FALSE(snap().pending_project.has_value());
  EXPECT_EQ(State::load(dir.path()).project_id, "b");
  // Choosing the chosen project again starts nothing.
  send(command::ChooseProject{"b"});
  // The three token requests are p1 at startup, then a and b; a fourth would mean that the
  // repeated choice was not recognised.
  EXPECT_EQ(account->tokens.count(), 3u);
}

// The refusal is set before start because the token is requested during startup. A saved project
// that can no longer be opened would otherwise be tried again at each start, so its id is removed
// and the list of projects fetched.
TEST_F(ControllerTest, AFailedTokenForTheSavedProjectForgetsItAndReopensTheChooser) {
  account->stored = true;
  account->tokens.answer_with(base::make_unexpected(AccountError::service(rest::ServiceError(
      rest::ServiceError::Rejected{403, "no", std::nullopt, std::nullopt, {}}))));
  account->project_pages.answer_with(desktop_service::ProjectPage{});
  start(saved_state("p1"));
  EXPECT_FALSE(State::load(dir.path()).project_id.has_value());
  EXPECT_EQ(account->project_pages.args(), std::vector<std::string>{"#1"});
  EXPECT_EQ(count_of<app_event::ShowPanel>(events.events()), 1u);
}

// The end of the sign-in is learned here from a failed listing, not from a command. The account
// becomes signed out and a notice explains it, but the project id stays on disk.
TEST_F(ControllerTest, AnExpiredSignInKeepsTheSavedProject) {
  start_in_project();
  project().machines = [](std::int64_t) -> ApiResult<v1::MachineList> {
    // The account error sits inside the API error, which is what sets this case apart from an
    // ordinary failed listing that leaves the account as it is.
    return base::make_unexpected(NorlaApiError(AccountError::not_signed_in()));
  };
  send(command::RefreshMachines{});
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(snap().account));
  EXPECT_EQ(snap().notice, (AccountNotice{"登录已过期", "请重新登录。"}));
  EXPECT_EQ(count_of<app_event::ShowPanel>(events.events()), 1u);
  EXPECT_EQ(State::load(dir.path()).project_id, "p1");
}

// A refresh that fails keeps the rows already shown; the failure goes to the log and not into
// machines_error, since there is still a table to show.
TEST_F(ControllerTest, AFailedListingShowsAnErrorOnlyWithoutATable) {
  base::testing::LogCapture log;
  start_in_project();
  project().machines = [](std::int64_t) -> ApiResult<v1::MachineList> { return base::make_unexpected(rejected(500)); };
  send(command::RefreshMachines{});
  EXPECT_EQ(snap().machines->size(), 2u);
  EXPECT_FALSE(snap().machines_error.has_value());
  EXPECT_EQ(log.count("the machines were not listed"), 1u);
}

TEST_F(ControllerTest, ConnectChecksTheKeyAndStartsOneConnection) {
  // Changed before start, as the controller works with the key from the listing made there.
  listed[1].public_key = testing::key_of_length(31);
  start_in_project();
  send(command::Connect{machine_id(2)});
  // The key is checked before anything is started, so a refused machine gets a failed state and no
  // session task.
  EXPECT_TRUE(sessions->desktops.empty());
  const auto& failed = entry(2).connection;
  ASSERT_EQ(failed.kind, ConnectionState::Kind::failed);
  EXPECT_EQ(failed.error->text, "该机器尚未完成注册。");
  // The error has two parts: text is what the user reads, report holds the cause for diagnosis.
  EXPECT_NE(failed.error->report.find("the platform lists no key for the machine"), std::string::npos);

  events.take();
  send(command::Connect{machine_id(1)});
  // The second Connect finds the machine already connecting and must not start another session, so
  // one desktop is expected for two commands.
  send(command::Connect{machine_id(1)});
  ASSERT_EQ(sessions->desktops.size(), 1u);
  EXPECT_EQ(sessions->desktops[0].account, "acct-1");
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::connecting);
  auto got = events.take();
  ASSERT_FALSE(got.empty());
  // SessionStarted comes ahead of the snapshot that shows the machine as connecting.
  EXPECT_TRUE(std::holds_alternative<app_event::SessionStarted>(got[0]));
}

TEST_F(ControllerTest, ConnectionReportsDriveTheMachineState) {
  start_in_project();
  send(command::Connect{machine_id(1)});
  // Connected has to carry a sender for host events. This channel only supplies one; nothing is
  // read from it.
  auto [other_tx, other_rx] = base::unbounded<HostEvent>();
  report(0, connection_event::Connecting{});
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::connecting);
  report(0, connection_event::Connected{"s-1", other_tx});
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::connected);
  EXPECT_EQ(entry(1).connection.session_id, "s-1");
  EXPECT_EQ(count_of<app_event::NotificationSourceOpened>(events.events()), 1u);
  // Out of reach the session shows as reconnecting, and as connected again
  // when its path is back, with nothing announced anew.
  auto reach = [&](bool reachable) {
    // Reachability changes the shown state in place. The session id survives, and the notification
    // source count stays at 1, as the session is still the same one.
    report(0, connection_event::Session{
                  std::make_unique<SessionReport>(session_report::Reachability{reachable})});
  };
  reach(false);
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::reconnecting);
  reach(true);
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::connected);
  EXPECT_EQ(entry(1).connection.session_id, "s-1");
  EXPECT_EQ(count_of<app_event::NotificationSourceOpened>(events.events()), 1u);
  report(0, connection_event::Retrying{});
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::reconnecting);
  report(0, connection_event::Connecting{});
  // The same report gave connecting at the start of the run. Once the machine has been connected,
  // a new attempt shows as reconnecting instead.
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::reconnecting);

  // EndSession closes the known session through the service.
  project().closes.answer_with({});
  send(command::EndSession{machine_id(1)});
  // The id comes from the earlier Connected report and is still known while the machine is
  // reconnecting.
  EXPECT_EQ(project().closes.args(), std::vector<std::string>{"s-1"});

  send(command::Disconnect{machine_id(1)});
  report(0, connection_event::Ended{});
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::idle);
  // Disconnect and the Ended report that follows it give one SessionEnded between them.
  EXPECT_EQ(count_of<app_event::SessionEnded>(events.events()), 1u);

  // A new run; a late report of the first one (old key) changes nothing.
  send(command::Connect{machine_id(1)});
  ASSERT_EQ(sessions->desktops.size(), 2u);
  report(0, connection_event::Failed{UserError::with_str("x", "y")});
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::connecting);
  report(1, connection_event::Failed{UserError::with_str("无法连接该机器，请稍后重试。", "z")});
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::failed);
  EXPECT_EQ(entry(1).connection.error->text, "无法连接该机器，请稍后重试。");
}

// An agent that stops closes its sessions and the service lists its machine
// offline: a connection or terminal that then fails relists, so the row
// shows the machine offline instead of the failure.
TEST_F(ControllerTest, AFailedSessionRelistsSoAMachineGoneOfflineShowsSo) {
  start_in_project();
  send(command::Connect{machine_id(1)});
  send(command::OpenTerminal{machine_id(2)});
  // A baseline, because the startup has already listed once; each failure below must add exactly
  // one listing.
  const auto pages = project().machine_pages.size();
  // Changed only after the startup listing, so the snapshot can show the machine offline only if
  // it is listed again.
  listed[0].online = false;
  report(0, connection_event::Failed{UserError::with_str("机器不在线。", "MACHINE_OFFLINE")});
  EXPECT_EQ(project().machine_pages.size(), pages + 1);
  EXPECT_FALSE(entry(1).online);
  // Relisting does not wipe the failure: the entry is offline and still in the failed state.
  EXPECT_EQ(entry(1).connection.kind, ConnectionState::Kind::failed);

  listed[1].online = false;
  // This is the terminal on machine 2. Terminals are numbered apart from connections, so it has
  // index 0 although it was opened second.
  sessions->terminals.at(0).events.send_now(terminal_event::Failed{UserError::with_str("x", "y")});
  rt.run_until_idle();
  EXPECT_EQ(project().machine_pages.size(), pages + 2);
  EXPECT_FALSE(entry(2).online);
}

// The listed machines are emptied first, so the request refers to an unknown machine and its entry
// shows the machine id. The next listing must rename the existing entry to "alpha".
TEST_F(ControllerTest, ARequestListedBeforeItsMachineTakesTheMachinesNameOnceListed) {
  requests = {request(1, 1)};
  const auto machines = listed;
  listed.clear();
  start_in_project();
  ASSERT_EQ(snap().island.size(), 1u);
  EXPECT_EQ(snap().island[0].machine, machine_id(1));
  listed = machines;
  send(command::RefreshMachines{});
  EXPECT_EQ(snap().island[0].machine, "alpha");
}

// Walks three requests of one machine through the outcomes of a decision. Held replies are
// numbered by call: 0 approves request 1, 1 denies request 2, 2 and 3 both approve request 3.
TEST_F(ControllerTest, ServiceDecisionsAreSentOnceAndTheirOutcomeAppliedToTheIsland) {
  requests = {request(1, 1), request(2, 1), request(3, 1)};
  start_in_project();
  ASSERT_EQ(snap().island.size(), 3u);
  EXPECT_EQ(snap().island[0].machine, "alpha");

  send(command::Approve{request_id(1)});
  send(command::Approve{request_id(1)});
  send(command::Deny{request_id(1)});
  // Of the three commands only the first makes a call. While a decision is under way a repeated or
  // opposite one for the same request is ignored.
  EXPECT_EQ(project().decisions.args(), std::vector<std::string>{"approve " + request_id(1)});
  EXPECT_EQ(snap().island[0].decision.kind, DecisionState::Kind::deciding);
  ASSERT_TRUE(project().decisions.reply(0, {}));
  rt.run_until_idle();
  EXPECT_EQ(snap().island.size(), 2u);

  send(command::Deny{request_id(2)});
  // A 409 removes the entry just as a success does, so the island goes from 2 entries to 1 and no
  // failure is shown.
  ASSERT_TRUE(project().decisions.reply(1, base::make_unexpected(rejected(409))));
  rt.run_until_idle();
  EXPECT_EQ(snap().island.size(), 1u);

  send(command::Approve{request_id(3)});
  // After a 500 the request is still open, so its entry stays with an error text and can be
  // decided again.
  ASSERT_TRUE(project().decisions.reply(2, base::make_unexpected(rejected(500))));
  rt.run_until_idle();
  ASSERT_EQ(snap().island.size(), 1u);
  EXPECT_EQ(snap().island[0].decision.kind, DecisionState::Kind::failed);
  EXPECT_EQ(snap().island[0].decision.text, "Marquen 暂时不可用，请稍后重试。");
  // Deciding again drops the failure text and makes a new call.
  send(command::Approve{request_id(3)});
  EXPECT_EQ(snap().island[0].decision.kind, DecisionState::Kind::deciding);
  EXPECT_EQ(project().decisions.count(), 4u);
  // Expired removes it at once and relists; the late outcome changes nothing.
  requests.clear();
  // The requests were emptied beforehand, so that the relisting this triggers does not return
  // request 3 again.
  send(command::Expired{request_id(3)});
  // One listing at startup and one for Expired; none of the decisions above caused another.
  EXPECT_EQ(project().request_pages.size(), 2u);
  EXPECT_TRUE(snap().island.empty());
  ASSERT_TRUE(project().decisions.reply(3, base::make_unexpected(rejected(500))));
  rt.run_until_idle();
  EXPECT_TRUE(snap().island.empty());
}

// A prompt raised inside a session is answered through that session and not through the project
// service. If the same request is raised in two places, the latest one sets the route, the machine
// name and the command shown.
TEST_F(ControllerTest, SessionPromptsAreDecidedThroughTheirSession) {
  start_in_project();
  send(command::Connect{machine_id(1)});
  send(command::OpenTerminal{machine_id(2)});
  PromptRaised raised;
  raised.request_id = request_id(5);
  // Needed for the entry to appear at all, as the last step of this test shows with the flag off.
  raised.approve_allowed = true;
  raised.command_line = "sudo reboot";
  raised.username = "lin";
  report(0,
         connection_event::Session{std::make_unique<SessionReport>(SessionPrompt(raised))});
  ASSERT_EQ(snap().island.size(), 1u);
  EXPECT_EQ(snap().island[0].route, PromptRoute::session);
  EXPECT_EQ(snap().island[0].machine, "alpha");

  // The same request raised in the terminal of another machine takes over
  // the entry with what it shows.
  PromptRaised again = raised;
  again.command_line = "sudo apt upgrade";
  sessions->terminals.at(0).events.send_now(terminal_event::Prompt{again});
  rt.run_until_idle();
  ASSERT_EQ(snap().island.size(), 1u);
  EXPECT_EQ(snap().island[0].route, PromptRoute::terminal);
  EXPECT_EQ(snap().island[0].machine, "beta");
  EXPECT_EQ(snap().island[0].command_line, "sudo apt upgrade");

  send(command::Approve{request_id(5)});
  // No service call is made, because the route of the entry is by now the terminal.
  EXPECT_EQ(project().decisions.count(), 0u);
  bool decided = false;
  // Empties the input queue and skips whatever else was sent to the terminal. An approval must
  // arrive with an empty reason.
  while (auto in = sessions->terminals[0].input.try_recv()) {
    if (auto* d = std::get_if<terminal_input::PrivilegeDecision>(&*in)) decided = d->approve && d->reason.empty();
  }
  EXPECT_TRUE(decided);
  // Closing the terminal takes its prompts with it.
  send(command::CloseTerminal{1});
  // Terminal ids start at 1, so id 1 is the terminal the fake keeps at index 0.
  EXPECT_TRUE(snap().island.empty());

  // A prompt this participant may not decide is not shown.
  raised.approve_allowed = false;
  report(0, connection_event::Session{std::make_unique<SessionReport>(SessionPrompt(raised))});
  EXPECT_TRUE(snap().island.empty());
}

TEST_F(ControllerTest, TerminalsGetIdsStatusesAndClose) {
  start_in_project();
  send(command::OpenTerminal{machine_id(1)});
  send(command::OpenTerminal{machine_id(1)});
  ASSERT_EQ(entry(1).terminals.size(), 2u);
  EXPECT_EQ(entry(1).terminals[0].id, 1u);
  EXPECT_EQ(entry(1).terminals[1].id, 2u);
  EXPECT_EQ(count_of<app_event::TerminalOpened>(events.events()), 2u);

  events.take();
  auto& t1 = sessions->terminals[0].events;
  t1.send_now(terminal_event::Output{base::Bytes::copy_from(std::string_view("a"))});
  t1.send_now(terminal_event::Output{base::Bytes::copy_from(std::string_view("b"))});
  t1.send_now(terminal_event::Connected{"ok"});
  t1.send_now(terminal_event::Failed{UserError::with_str("终端失败", "cause")});
  rt.run_until_idle();
  auto got = events.take();
  // Each chunk of output becomes an event of its own; the two are not joined.
  EXPECT_EQ(count_of<app_event::TerminalOutput>(got), 2u);
  // Connected and Failed give one status event each, and the entry keeps the later text. A failed
  // terminal stays listed until it is closed.
  EXPECT_EQ(count_of<app_event::TerminalStatus>(got), 2u);
  EXPECT_EQ(entry(1).terminals[0].status.text, "终端失败");
  send(command::CloseTerminal{1});
  send(command::CloseTerminal{99});
  // Closing id 1 removes one entry, the unknown id 99 changes nothing, and the remaining terminal
  // keeps id 2 instead of being renumbered.
  ASSERT_EQ(entry(1).terminals.size(), 1u);
  EXPECT_EQ(entry(1).terminals[0].id, 2u);

  // The terminal task ends: the relay passes the final close to both sides.
  auto& t2 = sessions->terminals[1].events;
  t2.send_now(terminal_event::Closed{});
  // Drops the sender kept by the fake, so that the queue ends after Closed as it does when the
  // task is over.
  sessions->terminals[1].events = {};
  rt.run_until_idle();
  EXPECT_TRUE(entry(1).terminals.empty());
}

// Launching on a machine without a connection starts one and queues the application for it. The
// results then become notices, whose wording depends on the kind of error and on whether the
// application's name is known.
TEST_F(ControllerTest, LaunchStartsTheConnectionAndTurnsResultsIntoNotices) {
  start_in_project();
  send(command::Launch{machine_id(1), "org.app.desktop"});
  ASSERT_EQ(sessions->desktops.size(), 1u);
  send(command::Launch{machine_id(1), "other"});
  std::vector<std::string> launched;
  while (auto e = sessions->desktops[0].host_events.try_recv()) {
    if (auto* l = std::get_if<host_event::LaunchApplication>(&*e)) launched.push_back(l->desktop_file_id);
  }
  // The second launch came while the first was pending, so only the first id was passed on.
  EXPECT_EQ(launched, std::vector<std::string>{"org.app.desktop"});

  apps::Application a;
  a.desktop_file_id = "org.app.desktop";
  a.display_name = "Editor";
  report(0,
         connection_event::Session{std::make_unique<SessionReport>(session_report::ApplicationList{{a}})});
  // From here on the id can be shown by its display name, which is why the first case below reads
  // "Editor" while unlisted ids appear as they are.
  ASSERT_TRUE(entry(1).applications);
  using virtualdesktop::rpc::RpcCode;
  using virtualdesktop::rpc::RpcError;
  // One result as the session reports it, with the notice it must produce. The failed flag is
  // false where the application may still be starting.
  struct Case {
    std::string app;
    std::variant<LaunchSucceeded, LaunchUnsupported, RpcError> result;
    std::string text;
    bool failed;
  };
  // The reason "INPUT_BUSY" is matched by exact case: in lower case the same code gives the
  // general failure text. A passed deadline is not treated as a failure.
  const std::vector<Case> cases = {
      {"org.app.desktop", RpcError::make(RpcCode::DeadlineExceeded, "DEADLINE_EXCEEDED", ""),
       "Editor 尚未显示窗口，可能仍在启动", false},
      {"gone.desktop", RpcError::make(RpcCode::NotFound, "", ""), "gone.desktop 已不在该机器上", true},
      {"x", RpcError::make(RpcCode::Unavailable, "INPUT_BUSY", ""), "其他人员正在操作该桌面，请稍后重试", true},
      {"x", RpcError::make(RpcCode::Unavailable, "input_busy", ""), "x 启动失败", true},
      {"x", LaunchUnsupported{}, "该会话不支持启动应用", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    report(0,
           connection_event::Session{std::make_unique<SessionReport>(LaunchResult{c.app, c.result})});
    EXPECT_EQ(entry(1).notice, (LaunchNotice{c.text, c.failed}));
    // Each result clears the pending launch, whatever its outcome, so that another launch can
    // follow.
    EXPECT_FALSE(entry(1).launching.has_value());
  }
  report(0,
         connection_event::Session{std::make_unique<SessionReport>(LaunchResult{"x", LaunchSucceeded{}})});
  // The count covers the whole test, so it also shows that none of the unsuccessful results above
  // hid the panel.
  EXPECT_EQ(count_of<app_event::HidePanel>(events.events()), 1u);

  // An unregistered machine: nothing is sent and nothing stays pending.
  listed[1].public_key = "not base64";
  // The changed key reaches the controller only with a new listing.
  send(command::RefreshMachines{});
  send(command::Launch{machine_id(2), "a"});
  // The connection is refused for its key, and the pending launch must go with it; otherwise the
  // row would show a launch that can get no result.
  EXPECT_FALSE(entry(2).launching.has_value());
  EXPECT_EQ(entry(2).connection.kind, ConnectionState::Kind::failed);
}

TEST_F(ControllerTest, ConsoleLinksUseAHostLabelAndAnEncodedId) {
  // Dots on both ends of the domain are trimmed: with the id in front, ".console.example." becomes
  // "<id>.console.example" in the links below. The console address is opened unchanged.
  config.project_domain = ".console.example.";
  config.console = "https://console.example/";
  account->tokens.answer_with(project_row("0f0e0d0c-0000-4000-8000-000000000001"));
  account->stored = true;
  start(saved_state("0f0e0d0c-0000-4000-8000-000000000001"));
  send(command::AddMachine{});
  send(command::OpenMachine{"a/b?c"});
  send(command::OpenConsole{});
  send(command::OpenDiagnostics{});
  // In the machine id "a/b?c" the slash and the question mark become %2F and %3F, so the id stays
  // one path segment and starts no query.
  EXPECT_EQ(opener->urls,
            (std::vector<std::string>{
                "https://0f0e0d0c-0000-4000-8000-000000000001.console.example/products/norla/machines/new",
                "https://0f0e0d0c-0000-4000-8000-000000000001.console.example/products/norla/machines/a%2Fb%3Fc",
                "https://console.example/"}));
  EXPECT_EQ(opener->dirs, std::vector<std::filesystem::path>{dir / "diagnostics"});

  // Each slug has a character that does not fit in a single host label, such as a dot, a slash, an
  // at sign or a space. The result is no link at all, not a repaired one.
  for (const char* slug : {"evil.com/x", "a@b", "bad host"}) {
    EXPECT_FALSE(console_link(project_row("id", slug), "example.com", "/p").has_value()) << slug;
  }
  // A slug that is present takes the place of the id as host label.
  EXPECT_EQ(console_link(project_row("id", "team-1"), "example.com", "/p"), "https://team-1.example.com/p");
}

TEST_F(ControllerTest, RealtimeEventsRelistAndAnEndedQueueDoesNotStopTheLoop) {
  start_in_project();
  // A reference, so that emptying it further down drops the fake's own sender and really ends the
  // queue.
  auto& rt_tx = account->realtime.back().second;
  // The name rt before the two colons means the namespace alias, although the fixture has a member
  // rt: such a lookup ignores variables. Followed by a dot it is the test runtime.
  rt_tx.send_now(rt::PrivilegeRequested{"x"});
  rt.run_until_idle();
  EXPECT_EQ(project().request_pages.size(), 2u);
  rt_tx.send_now(rt::Subscribed{});
  rt.run_until_idle();
  // Becoming subscribed lists the machines anew, so the count goes from the startup's 1 to 2.
  EXPECT_EQ(project().machine_pages.size(), 2u);
  std::size_t before = events.snapshots();
  rt_tx.send_now(rt::ParticipantEnded{"s", 1, ""});
  rt.run_until_idle();
  EXPECT_EQ(events.snapshots(), before + 1);
  // The realtime task ends; commands are still handled.
  rt_tx = {};
  rt.run_until_idle();
  send(command::Dismiss{"x"});
  // One snapshot for the ended participant and one for Dismiss: the end of the queue itself
  // produced none, and the loop is still running.
  EXPECT_EQ(events.snapshots(), before + 2);
}

TEST_F(ControllerTest, UpdatesCheckDownloadAndFail) {
  start(saved_state());
  send(command::DownloadUpdate{});
  // Without an available release there is nothing to download, so the command leaves the state
  // alone.
  EXPECT_TRUE(std::holds_alternative<update_state::Idle>(snap().update));
  send(command::CheckUpdate{});
  send(command::CheckUpdate{});
  // The second CheckUpdate came while the first was unanswered and made no call.
  EXPECT_EQ(updates->checks.args(), std::vector<std::string>{"0"});
  Release release{"2.0", "u", "h", "n", 1000, 7};
  ASSERT_TRUE(updates->checks.reply(0, UpdateCheckResult{42, UpdateState(update_state::Available{release})}));
  rt.run_until_idle();
  // The sequence number of a successful check is written to disk at once, before any download.
  EXPECT_EQ(State::load(dir.path()).update_sequence, 42u);
  send(command::DownloadUpdate{});
  const auto* d = std::get_if<update_state::Downloading>(&snap().update);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total, 1000u);
  send(command::CheckUpdate{});
  // A check during a download is ignored; its result would otherwise replace the progress being
  // shown.
  EXPECT_EQ(updates->checks.count(), 1u);
  updates->progress(update_state::Verifying{});
  rt.run_until_idle();
  EXPECT_TRUE(std::holds_alternative<update_state::Verifying>(snap().update));
  ASSERT_TRUE(updates->installs.reply(0, base::make_unexpected(std::string("下载失败"))));
  rt.run_until_idle();
  const auto* f = std::get_if<update_state::Failed>(&snap().update);
  ASSERT_TRUE(f);
  // The reason from the installer follows a fixed prefix.
  EXPECT_EQ(f->text, "更新未完成：下载失败");
  // A failed check keeps the accepted sequence.
  send(command::CheckUpdate{});
  // The result carries 50 together with an error, so 50 must not be saved and 42 stays. That the
  // check was made also shows that a failed update does not block the next one.
  ASSERT_TRUE(updates->checks.reply(1, UpdateCheckResult{50, base::make_unexpected(std::string("无法连接更新服务"))}));
  rt.run_until_idle();
  EXPECT_EQ(State::load(dir.path()).update_sequence, 42u);
}

TEST_F(ControllerTest, AnInstallThatHandsOverAsksTheLoopToQuit) {
  start(saved_state());
  send(command::CheckUpdate{});
  updates->checks.reply(0, UpdateCheckResult{1, UpdateState(update_state::Available{Release{}})});
  rt.run_until_idle();
  send(command::DownloadUpdate{});
  updates->progress(update_state::HandingOver{});
  updates->installs.reply(0, {});
  rt.run_until_idle();
  // A finished install leaves the HandingOver state in place and asks for the quit through an
  // event.
  EXPECT_EQ(count_of<app_event::QuitRequested>(events.events()), 1u);
  EXPECT_TRUE(std::holds_alternative<update_state::HandingOver>(snap().update));
}

TEST_F(ControllerTest, SignInOutcomesAndTheSshAgentProbe) {
  start(saved_state());
  send(command::SignIn{});
  EXPECT_TRUE(std::holds_alternative<account_state::SigningIn>(snap().account));
  ASSERT_TRUE(account->finish_sign_in({desktop_signin::SignInFailureMessage{"无法打开浏览器", "no browser"}}));
  rt.run_until_idle();
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(snap().account));
  EXPECT_EQ(snap().notice, (AccountNotice{"无法打开浏览器", "no browser"}));
  // Remembered because the startup has already shown the panel; the check below looks only for one
  // more.
  std::size_t panels = count_of<app_event::ShowPanel>(events.events());

  // Cancelling stops the flow; it reports nothing.
  send(command::SignIn{});
  send(command::CancelSignIn{});
  // False means that no sign-in is waiting any more, so the cancel really stopped it.
  EXPECT_FALSE(account->finish_sign_in({}));

  // Holds the account check so that the state between sign-in and result can be seen.
  account->checks.stop_answering();
  send(command::SignIn{});
  ASSERT_TRUE(account->finish_sign_in({}));
  rt.run_until_idle();
  EXPECT_TRUE(std::holds_alternative<account_state::Checking>(snap().account));
  EXPECT_EQ(count_of<app_event::ShowPanel>(events.events()), panels + 1);
  // The failed and the cancelled sign-in never reached the account check; only the completed one
  // did.
  EXPECT_EQ(account->checks.count(), 1u);
}

TEST_F(ControllerTest, ABrowserThatDidNotOpenLeavesTheAddressToOpenByHand) {
  start(saved_state());
  account->checks.stop_answering();
  send(command::SignIn{});
  // Counted after SignIn was sent, so the extra panel below can come only from the browser
  // failure.
  std::size_t panels = count_of<app_event::ShowPanel>(events.events());
  ASSERT_TRUE(account->fail_browser({"xdg-open exited with status 4", "https://id.example.com/auth?state=s"}));
  rt.run_until_idle();
  const auto* waiting = std::get_if<account_state::SigningIn>(&snap().account);
  ASSERT_TRUE(waiting);
  // The address travels in the SigningIn state itself, so it disappears with that state and needs
  // no clearing of its own.
  EXPECT_EQ(waiting->address, "https://id.example.com/auth?state=s");
  EXPECT_EQ(snap().notice, (AccountNotice{"无法打开浏览器", "xdg-open exited with status 4"}));
  EXPECT_EQ(count_of<app_event::ShowPanel>(events.events()), panels + 1);
  // The sign-in goes on: a browser opened by hand completes it.
  ASSERT_TRUE(account->finish_sign_in({}));
  rt.run_until_idle();
  EXPECT_TRUE(std::holds_alternative<account_state::Checking>(snap().account));
  // Completing the sign-in also removes the notice about the browser.
  EXPECT_EQ(snap().notice, std::nullopt);

  // Cancelled, the address and its notice go; a late word of the stopped
  // sign-in brings neither back.
  send(command::SignIn{});
  ASSERT_TRUE(account->fail_browser({"xdg-open exited with status 4", "https://id.example.com/auth?state=t"}));
  rt.run_until_idle();
  send(command::CancelSignIn{});
  rt.run_until_idle();
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(snap().account));
  EXPECT_EQ(snap().notice, std::nullopt);
  // The fake still accepts the message after the cancel, so it is the controller that has to drop
  // it.
  ASSERT_TRUE(account->fail_browser({"late", "https://id.example.com/auth?state=t"}));
  rt.run_until_idle();
  EXPECT_TRUE(std::holds_alternative<account_state::SignedOut>(snap().account));
  EXPECT_EQ(snap().notice, std::nullopt);
}

TEST_F(ControllerTest, QuitEndsTheLoopAndLaterReportsAreDropped) {
  start_in_project();
  send(command::Quit{});
  // No connection is open, so there is nothing to wait for and the loop ends within the send.
  EXPECT_TRUE(task->is_finished());
  std::size_t n = events.snapshots();
  project().decisions.answer_with({});
  rt.run_until_idle();
  EXPECT_EQ(events.snapshots(), n);
}

// Quitting tells the desktop session to leave and waits for its end, so the
// service hears of the leave before the program stops; a session that never
// ends holds the quit at most 2 s.
TEST_F(ControllerTest, QuitWaitsForTheDesktopSessionToLeave) {
  // Both passes share one fixture, and the second starts a new controller on the same fakes.
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the session ends" : "the session never ends");
    // Removes the session of the pass before, so that index 0 is the one started in this pass.
    sessions->desktops.clear();
    start_in_project();
    send(command::Connect{machine_id(1)});
    ASSERT_EQ(sessions->desktops.size(), 1u);
    send(command::Quit{});
    // The loop must outlast the command, as it still waits for the session to report its end.
    EXPECT_FALSE(task->is_finished());
    auto e = sessions->desktops[0].host_events.try_recv();
    while (e && !std::holds_alternative<host_event::Leave>(*e)) e = sessions->desktops[0].host_events.try_recv();
    EXPECT_TRUE(e.has_value()) << "the session was not told to leave";
    if (ends) {
      // The report alone releases the quit; no time has to pass.
      report(0, connection_event::Ended{});
      EXPECT_TRUE(task->is_finished());
    } else {
      // Brackets the limit of 2000 ms on the test clock: still waiting after 1900 ms, finished
      // after 1900 + 200 = 2100 ms.
      rt.advance(std::chrono::milliseconds(1900));
      EXPECT_FALSE(task->is_finished());
      rt.advance(std::chrono::milliseconds(200));
      EXPECT_TRUE(task->is_finished());
    }
  }
}

}  // namespace
}  // namespace app::controller
