/*
 * Runs the terminal session against an in-process pair of connections, with the test playing the
 * machine by hand. The fixture links the two ends, and `start()` spawns the session, answers its
 * first channel with a hello and accepts the channels that follow. From then on a test writes
 * messages to the machine's channel ends or queues commands, lets the runtime go idle, and looks
 * at the recorded events, the outcome and whether the leave callback ran. The session's first
 * terminal message is the attach, so tests that look at later ones have to take it off first.
 */
#include "desktop/session/terminal/terminal_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "testing/agent/terminal_agent.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
using base::testing::TestRuntime;

// The offer most tests use. It has no privilege or SSH agent channel, which the dropped decision
// in CommandsReachTheMachine depends on.
const std::vector<std::string> kTerminalOnly = {"marquen.norla.session.v1", "marquen.norla.terminal.v1"};

// A terminal's run against a machine end that the test drives: the session
// channel is answered with `hello`, the other channels are accepted and
// kept by type.
struct TerminalFixture {
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents agent_relay;
  std::optional<tt::LoopbackLink> link;
  // Held by pointer so that a test can drop the sender without recording an end, which the session
  // reports differently from a recorded one.
  std::shared_ptr<EndReasonSender> end = std::make_shared<EndReasonSender>();
  Participant participant;
  // The session updates this in place: the attach test sets 90 before the start and reads 107 here
  // afterwards.
  std::uint64_t offset = 0;
  base::Sender<TerminalCommand> commands_tx;
  base::Receiver<TerminalCommand> commands;
  std::vector<SessionEvent> events;
  // Set when the session calls its leave callback. Only the test that closes the page expects it
  // to become true.
  std::shared_ptr<bool> left = std::make_shared<bool>(false);
  std::shared_ptr<Participant> kept = std::make_shared<Participant>();
  // Empty for as long as the session runs, so an empty value also serves as the check that nothing
  // ended it.
  std::optional<TerminalOutcome> outcome;
  // Keyed by type, so a second channel of the same type would replace the first; `opened` keeps
  // both entries, in the order accepted.
  std::map<std::string, transport::Channel> machine;
  std::vector<std::string> opened;
  base::JoinHandle<void> task;

  TerminalFixture() {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    // Each relay passes one side's events to the opposite connection and yields the channels
    // arriving at its own side: the client's go to the participant, the agent's to `accept_all()`.
    auto client_relay = tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    link.emplace(*tt::LoopbackLink::connect(ex, client, agent, 1));
    participant.connection = client;
    participant.incoming_channels = std::move(client_relay.incoming);
    participant.end_reason = end->subscribe();
    auto [tx, rx] = base::unbounded<TerminalCommand>();
    commands_tx = std::move(tx);
    commands = std::move(rx);
  }
  ~TerminalFixture() {
    // The running task refers to members such as `events` and `outcome`, so it is stopped here,
    // before the members are destroyed.
    task.stop();
    rt.stop_all();
  }

  // Returns once the session has handled the hello and gone idle. By then it has either opened its
  // further channels, which are in `machine`, or ended with an outcome.
  void start(std::vector<std::string> offered, bool read_only = false) {
    auto callback = std::make_shared<const std::function<void(SessionEvent)>>(
        [this](SessionEvent e) { events.push_back(std::move(e)); });
    TerminalSessionInputs in{participant, offset, callback, commands,
                             // Kept, as the service's leave would, so that the
                             // connection outlives the close message.
                             [left = left, kept = kept](Participant p) -> base::Task<void> {
                               *left = true;
                               *kept = std::move(p);
                               co_return;
                             },
                             nullptr, nullptr};
    // The lambda captures nothing and takes everything as parameters: those live in the
    // coroutine's frame, while captures would die with the temporary lambda. `out` is a reference,
    // so the fixture must outlive the task.
    task = rt.spawn([](TerminalSessionInputs in, std::optional<TerminalOutcome>& out) -> base::Task<void> {
      out.emplace(co_await run_terminal_session(std::move(in)));
    }(std::move(in), outcome));
    // The session channel must be in `machine` before the hello is sent, because `at()` throws for
    // a type that was not accepted.
    accept_all();
    sv1::ServerMessage hello;
    hello.set_server_hello(sv1::ServerHello{std::move(offered), read_only, 42});
    EXPECT_TRUE(*rt.run(transport::send_message(machine.at("marquen.norla.session.v1").sender(), hello),
                        TestRuntime::Time::frozen));
    // Picks up the channels that the session opens in reaction to the hello.
    accept_all();
  }
  // Takes only what has arrived once the runtime is idle. A test whose command makes the session
  // open another channel has to call this again.
  void accept_all() {
    rt.run_until_idle();
    while (auto incoming = agent_relay.incoming.try_recv()) {
      opened.push_back(incoming->channel_type());
      machine[incoming->channel_type()] = std::move(*incoming->accept());
    }
  }
  transport::Channel& terminal() { return machine.at("marquen.norla.terminal.v1"); }

  // Takes the oldest unread message of the terminal channel, so successive calls give the client's
  // messages in the order they were sent.
  termv1::ClientMessage next_client_message() {
    auto m =
        rt.run(transport::receive_decoded<termv1::ClientMessage>(terminal().receiver()), TestRuntime::Time::frozen);
    EXPECT_TRUE(m && *m && **m);
    return ***m;
  }
  // Goes idle after the write, so the session's reaction can be checked as soon as this returns.
  void send(const termv1::ServerMessage& m) {
    EXPECT_TRUE(*rt.run(transport::send_message(terminal().sender(), m), TestRuntime::Time::frozen));
    rt.run_until_idle();
  }
  // May return while the message is still waiting to be written, so repeated calls can queue more
  // output than the session is willing to read.
  void send_output(std::size_t n, char fill = 'x') {
    termv1::ServerMessage m;
    m.set_terminal_output().data = base::Bytes::copy_from(std::string(n, fill));
    // Written from a task of its own: the channel's credit may hold it back.
    base::spawn_detached(rt.executor(), [](transport::ChannelSender s, termv1::ServerMessage m) -> base::Task<void> {
      (void)co_await transport::send_message(s, m);
    }(terminal().sender(), std::move(m)));
    rt.run_until_idle();
  }
  void command(TerminalCommand c) {
    commands_tx.send_now(std::move(c));
    rt.run_until_idle();
  }
  // Counts what reached the page, not what the machine sent; the difference is what is still held
  // back.
  std::uint64_t output_bytes() const {
    std::uint64_t n = 0;
    for (const auto& e : events) {
      if (auto* o = std::get_if<session_event::TerminalOutput>(&e)) n += o->data.size();
    }
    return n;
  }
  // For runs expected to end by themselves or already ended. If there is no such end, the check
  // fails and a placeholder Lost is returned, so the caller has a value to compare instead of an
  // empty optional.
  TerminalEnd ended() {
    rt.run_until_idle();
    EXPECT_TRUE(outcome);
    if (!outcome) return terminal_end::Lost{"still running"};
    auto* e = std::get_if<terminal_outcome::Ended>(&*outcome);
    EXPECT_TRUE(e);
    return e ? e->end : terminal_end::Lost{"not ended"};
  }
};

// The hello alone decides this: a read-only session gets no terminal even when one is offered, and
// an offer without the terminal channel gives the same outcome.
TEST(TerminalSession, NoTerminalBeforeAnyChannelOpens) {
  struct Case {
    const char* name;
    std::vector<std::string> offered;
    bool read_only;
  } cases[] = {
      {"read only", kTerminalOnly, true},
      {"no terminal offered", {"marquen.norla.session.v1", "marquen.norla.privilege.v1"}, false},
      {"nothing offered", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture f;
    f.start(c.offered, c.read_only);
    ASSERT_TRUE(f.outcome);
    EXPECT_TRUE(std::holds_alternative<terminal_outcome::NoTerminal>(*f.outcome));
    // Compares the whole list, so the privilege channel offered in the second case must stay
    // unopened too.
    EXPECT_EQ(f.opened, std::vector<std::string>{"marquen.norla.session.v1"});
  }
}

// The replay is the distance from the machine's start to its replay end: 160 - 100 = 60. With an
// end of 40, which lies before the start, it is 0 and must not wrap around.
TEST(TerminalSession, AttachesAtTheOffsetAndCountsReplay) {
  struct Case {
    std::uint64_t replay_end;
    std::uint64_t replay;
  } cases[] = {{160, 60}, {40, 0}};
  for (const auto& c : cases) {
    TerminalFixture f;
    f.offset = 90;
    f.start(kTerminalOnly);
    auto attach = f.next_client_message();
    ASSERT_TRUE(attach.attach());
    EXPECT_EQ(attach.attach()->offset, 90u);
    EXPECT_TRUE(attach.attach()->replay);
    termv1::ServerMessage attached;
    // The machine starts at 100 although 90 was asked for. The session goes on from the machine's
    // number, so 7 bytes of output bring the offset to 107.
    attached.set_terminal_attached(
        termv1::TerminalAttached{100, true, termv1::TerminalSize{120, 40, 0, 0}, c.replay_end});
    f.send(attached);
    f.send_output(7);
    ASSERT_EQ(f.events.size(), 2u);
    EXPECT_EQ(std::get<session_event::TerminalAttached>(f.events[0]),
              (session_event::TerminalAttached{100, c.replay, session_event::TerminalGrid{120, 40}, true}));
    EXPECT_EQ(f.offset, 107u);
  }
}

// Follows the backlog of delivered but unacknowledged bytes. At one mebibyte the session stops
// reading, and each acknowledgement lowers the backlog and may let it read on.
TEST(TerminalSession, OutputStopsAtOneMebibyteUnacknowledgedUntilApplied) {
  TerminalFixture f;
  f.start(kTerminalOnly);
  (void)f.next_client_message();
  // 20 messages of 65536 bytes are 1310720 bytes. The first 16 fill the limit of 1048576 exactly,
  // and four stay unread.
  for (int i = 0; i < 20; ++i) f.send_output(64 * 1024);
  EXPECT_EQ(f.output_bytes(), kTerminalBacklogLimit);
  // The backlog drops to 1047552, just under the limit. That is enough to read one whole message,
  // which raises it to 1113088 and stops reading again.
  f.command(terminal_command::Applied{1024});
  // One more message is read, and it carries the backlog past the limit again.
  EXPECT_EQ(f.output_bytes(), kTerminalBacklogLimit + 64 * 1024);
  // An acknowledgement beyond the backlog leaves it at 0.
  f.command(terminal_command::Applied{100 * kTerminalBacklogLimit});
  // From a backlog of 0 the last three messages, 196608 bytes, fit under the limit, so all 20 have
  // arrived.
  EXPECT_EQ(f.output_bytes(), 20u * 64 * 1024);
  EXPECT_FALSE(f.outcome);
}

// Typed input and terminal answers travel as different message kinds, and the machine sees them in
// the order the commands were given.
TEST(TerminalSession, CommandsReachTheMachine) {
  TerminalFixture f;
  f.start(kTerminalOnly);
  (void)f.next_client_message();
  f.command(terminal_command::Input{base::Bytes::copy_from(std::string_view("ls\r"))});
  f.command(terminal_command::Answers{base::Bytes::copy_from(std::string_view("\x1b[0n"))});
  // Zero in the first two fields is raised to 1 on the way out, while 640 and 480 pass unchanged.
  f.command(terminal_command::Resize{termv1::TerminalSize{0, 0, 640, 480}});
  // No privilege channel: the decision is dropped.
  f.command(terminal_command::PrivilegeDecision{"r1", "", true});
  auto input = f.next_client_message();
  ASSERT_TRUE(input.input());
  EXPECT_EQ(input.input()->data.as_string_view(), "ls\r");
  auto answer = f.next_client_message();
  ASSERT_TRUE(answer.answer());
  EXPECT_EQ(answer.answer()->data.as_string_view(), "\x1b[0n");
  auto resize = f.next_client_message();
  ASSERT_TRUE(resize.resize());
  EXPECT_EQ(*resize.resize(), (termv1::TerminalSize{1, 1, 640, 480}));
  // Nothing may follow the resize: the dropped decision must not turn up on the terminal channel.
  EXPECT_FALSE(f.terminal().receiver().try_receive_message());
}

// Output sent before the exit is still delivered, output after it is not, and the session ends
// without calling the leave callback.
TEST(TerminalSession, ExitFinishesAndLaterOutputIsNotRead) {
  TerminalFixture f;
  f.start(kTerminalOnly);
  (void)f.next_client_message();
  termv1::ServerMessage exit;
  exit.set_terminal_exit().set_exit_code(3);
  f.send_output(5);
  f.send(exit);
  f.send_output(5);
  EXPECT_EQ(f.ended(), TerminalEnd(terminal_end::Finished{}));
  // One output event and then the exit; a third event would mean the later output was read.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(*std::get<session_event::TerminalExited>(f.events[1]).exit.exit_code(), 3u);
  EXPECT_FALSE(*f.left);
}

// An error message from the machine ends the run as Refused, with code and message passed through.
// `ended()` is not used here because it accepts only the Ended outcome.
TEST(TerminalSession, AStatusRefusesWithoutLeaving) {
  TerminalFixture f;
  f.start(kTerminalOnly);
  (void)f.next_client_message();
  termv1::ServerMessage status;
  status.set_error().code = 7;
  status.error()->message = "no shell for you";
  f.send(status);
  ASSERT_TRUE(f.outcome);
  auto* refused = std::get_if<terminal_outcome::Refused>(&*f.outcome);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, 7);
  EXPECT_EQ(refused->message, "no shell for you");
  EXPECT_FALSE(*f.left);
}

TEST(TerminalSession, ClosingThePageSaysGoodbyeAndLeaves) {
  TerminalFixture f;
  f.start(kTerminalOnly);
  (void)f.next_client_message();
  // Replacing the sender drops it, which closes the command queue. The session takes that as the
  // page being closed.
  f.commands_tx = {};
  EXPECT_EQ(f.ended(), TerminalEnd(terminal_end::Closed{}));
  EXPECT_TRUE(*f.left);
  auto& session = f.machine.at("marquen.norla.session.v1").receiver();
  // The client's own hello is still unread, since `start()` answers without reading it, so it
  // comes out before the close.
  auto hello = f.rt.run(transport::receive_decoded<sv1::ClientMessage>(session), TestRuntime::Time::frozen);
  ASSERT_TRUE(hello && *hello && (**hello)->hello());
  auto close = f.rt.run(transport::receive_decoded<sv1::ClientMessage>(session), TestRuntime::Time::frozen);
  ASSERT_TRUE(close && *close && (**close)->close());
  EXPECT_EQ((**close)->close()->reason, sv1::CloseReason::ClientExit);
}

// Each case cuts the run off from a different side, and the text has to tell which. A dropped end
// sender gives a fixed text, while a recorded end supplies its own.
TEST(TerminalSession, LostEnds) {
  struct Case {
    const char* name;
    std::function<void(TerminalFixture&)> act;
    std::string text;
  } cases[] = {
      {"terminal channel closed", [](TerminalFixture& f) { f.terminal().close(transport::ErrorCode::NoError); },
       "the terminal channel closed"},
      {"terminal channel garbage",
       [](TerminalFixture& f) {
         (void)f.rt.run(f.terminal().write_frame(base::Bytes::copy_from(std::string_view("\x02\xff\xff"))),
                        TestRuntime::Time::frozen);
       },
       "the terminal channel failed: "},
      {"participant gone", [](TerminalFixture& f) { f.end.reset(); }, "the participant ended"},
      {"participant failed", [](TerminalFixture& f) { f.end->record_first(ParticipantEnd{"ICE failed"}); },
       "ICE failed"},
      {"session closed",
       [](TerminalFixture& f) {
         // A close from the machine is reported as the reason's protobuf name, a colon and the
         // message.
         sv1::ServerMessage close;
         close.set_close(sv1::Close{sv1::CloseReason::PingTimeout, "no pong"});
         (void)f.rt.run(transport::send_message(f.machine.at("marquen.norla.session.v1").sender(), close),
                        TestRuntime::Time::frozen);
       },
       "CLOSE_REASON_PING_TIMEOUT: no pong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalFixture f;
    f.start(kTerminalOnly);
    (void)f.next_client_message();
    c.act(f);
    auto end = f.ended();
    auto* lost = std::get_if<terminal_end::Lost>(&end);
    ASSERT_TRUE(lost);
    // Only the beginning is compared, because the garbage case appends details of the failure
    // after its colon.
    EXPECT_EQ(lost->text.substr(0, c.text.size()), c.text);
    EXPECT_FALSE(*f.left);
  }
}

TEST(TerminalSession, PrivilegePromptsReachThePage) {
  namespace pv1 = ::marquen::norla::privilege::v1;
  TerminalFixture f;
  f.start({"marquen.norla.session.v1", "marquen.norla.terminal.v1", "marquen.norla.privilege.v1"});
  ASSERT_TRUE(f.machine.count("marquen.norla.privilege.v1"));
  auto& privilege = f.machine.at("marquen.norla.privilege.v1");
  const auto send = [&](const pv1::ServerMessage& m) {
    EXPECT_TRUE(*f.rt.run(transport::send_message(privilege.sender(), m), TestRuntime::Time::frozen));
    f.rt.run_until_idle();
  };
  pv1::ServerMessage hello;
  // The hello causes no event of its own. Its permission shows up in the prompt that follows, so
  // three messages give two events.
  hello.set_server_hello().approve_allowed = true;
  send(hello);
  pv1::PrivilegeRequest request;
  request.request_id = "r1";
  request.command_line = "apt upgrade";
  pv1::ServerMessage prompt;
  // The request travels as encoded bytes inside the prompt, and the page is expected to receive it
  // decoded.
  prompt.set_privilege_prompt().request = request.encode();
  send(prompt);
  pv1::ServerMessage closed;
  closed.set_privilege_request_closed().request_id = "r1";
  send(closed);
  ASSERT_EQ(f.events.size(), 2u);
  auto& shown = std::get<session_event::Privilege>(f.events[0]);
  auto* asked = std::get_if<session_event::PrivilegePrompt>(&shown.change);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->approve_allowed);
  EXPECT_EQ(asked->prompt.request.command_line, "apt upgrade");
  auto* gone =
      std::get_if<norla::proto::privilege::RequestClosed>(&std::get<session_event::Privilege>(f.events[1]).change);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->request_id, "r1");
}

TEST(TerminalSession, ForwardsTheAgentWhileItRunsAndStopsItAtTheEnd) {
  TerminalFixture f;
  f.start({"marquen.norla.session.v1", "marquen.norla.terminal.v1", "marquen.norla.sshagent.v1",
           "marquen.norla.sshagent.v1.connection"});
  (void)f.next_client_message();
  f.command(terminal_command::Forwarding{forwarding_setting::SshAgent{true}});
  // `command()` runs the session but accepts nothing, so the agent channel is taken here.
  f.accept_all();
  ASSERT_TRUE(f.machine.count("marquen.norla.sshagent.v1"));
  // A forwards list without port forwarding is reported as unavailable.
  f.command(terminal_command::Forwarding{forwarding_setting::Forwards{{pfv1::ForwardSpec{}}}});
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<session_event::ForwardsUnavailable>(f.events[0]));
  termv1::ServerMessage exit;
  // An end by signal counts as Finished, just like an exit code.
  exit.set_terminal_exit().set_signal("SIGHUP");
  f.send(exit);
  EXPECT_EQ(f.ended(), TerminalEnd(terminal_end::Finished{}));
  // The forwarding must not outlive the terminal: its channel has to end too, and without an
  // error.
  EXPECT_EQ(*f.rt.run(f.machine.at("marquen.norla.sshagent.v1").sender().wait_ended(), TestRuntime::Time::frozen),
            transport::ErrorCode::NoError);
}

// A real shell in a pseudo-terminal on the machine's side.
TEST(TerminalSession, AShellSeesAZeroSizeAsOneByOne) {
  TerminalFixture f;
  f.start(kTerminalOnly);
  // The shell server owns the channel from here on and reads the attach itself, so the fixture's
  // terminal helpers are of no use in this test.
  base::spawn_detached(f.rt.executor(), norla::testing::agent::serve_terminal(std::move(f.terminal())));
  f.command(terminal_command::Resize{termv1::TerminalSize{0, 0, 0, 0}});
  f.command(terminal_command::Input{base::Bytes::copy_from(std::string_view("stty size; exit 4\n"))});
  const auto start = std::chrono::steady_clock::now();
  // A real process needs real time, so an idle runtime does not mean that the shell is done. The
  // loop polls in steps of 5 ms and gives up after 20 seconds.
  while (!f.outcome && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
    f.rt.run_until_idle();
    f.rt.context().run_one_for(std::chrono::milliseconds(5));
  }
  std::string shown;
  // The shell's output can arrive in pieces of any size, so they are joined before the search.
  for (const auto& e : f.events) {
    if (auto* o = std::get_if<session_event::TerminalOutput>(&e)) shown += o->data.as_string_view();
  }
  // The pseudo-terminal turns the newline into "\r\n". The text is searched for, not compared
  // whole, since a prompt or the echoed command may surround it.
  EXPECT_NE(shown.find("1 1\r\n"), std::string::npos) << shown;
  EXPECT_EQ(f.ended(), TerminalEnd(terminal_end::Finished{}));
  ASSERT_TRUE(std::holds_alternative<session_event::TerminalExited>(f.events.back()));
  EXPECT_EQ(*std::get<session_event::TerminalExited>(f.events.back()).exit.exit_code(), 4u);
}

}  // namespace
}  // namespace desktop::session
