/*
 * Sends application events and page messages through EventHandlers and checks what comes out at
 * the far ends. Three outlets are watched: the journal of each fake window, the input queue that
 * open() hands back, and the controller's command queue. Windows are numbered from 100 in the
 * order they open, so a test's first terminal sits in window 100, while the panel is window 1.
 * Reading a queue empties it and reading a journal does not, so a test clears the journal by hand
 * where the opening lines would get in the way.
 */
#include "app/loop/terminal_windows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/loop/event_handlers.h"
#include "app/loop/testing/fakes.h"
#include "base/testing/log_capture.h"
#include "base/testing/manual_clock.h"

namespace app::loop {
namespace {

namespace cmd = controller::command;
namespace te = controller::terminal_event;
namespace ti = controller::terminal_input;
using Journal = std::vector<std::string>;

std::string describe(const ti::Input& i) { return "Input " + std::string(i.bytes.as_string_view()); }

// The application's events through the handlers, over fake windows.
struct TerminalFixture : ::testing::Test {
  // The fixture keeps the receiving end of the command queue and the handlers get the sending end.
  // The panel has a journal but no destroyed flag, so its destruction leaves no trace.
  TerminalFixture() {
    auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
    command_rx.emplace(std::move(rx));
    handlers.emplace(ShellBindings{opener, shell, sessions, notifications, clock}, std::move(tx), std::nullopt,
                     [](const StartupHandshake&) -> base::Result<void, std::string> { return {}; }, false);
    handlers->panel().set_panel(std::make_unique<testing::FakePageWindow>(1, &panel_journal, nullptr));
  }

  // An event counts as handled even when its terminal is unknown, as with id 8 further down, so a
  // false result fails the test.
  void send(AppEvent e) { EXPECT_TRUE(handlers->handle(fake_loop.loop(), e)); }
  void post(platform::window::WindowId window, std::string text) {
    send(app_event::PageMessage{window, std::move(text)});
  }

  // Opens terminal `id` and returns its input queue.
  base::Receiver<controller::TerminalInput> open(std::uint64_t id, std::string label = "w1.lab") {
    auto [tx, rx] = base::unbounded<controller::TerminalInput>();
    // Each terminal opened here belongs to machine m1, whatever its label; a page's request for a
    // new terminal therefore names m1.
    send(app_event::TerminalOpened{"m1", std::move(label), std::move(tx), id});
    return std::move(rx);
  }

  // Empties the queue into readable lines without blocking, as inputs() does for a terminal; a
  // second call shows just what was sent since the first.
  std::vector<std::string> commands_sent() {
    std::vector<std::string> out;
    while (auto c = command_rx->try_recv()) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // A command of another kind still leaves a line, so an exact comparison fails on it
            // instead of missing it.
            if constexpr (std::is_same_v<V, cmd::CloseTerminal>) out.push_back("CloseTerminal(" + std::to_string(v.terminal_id) + ")");
            else if constexpr (std::is_same_v<V, cmd::OpenTerminal>) out.push_back("OpenTerminal(" + v.machine_id + ")");
            else out.push_back("other");
          },
          *c);
    }
    return out;
  }

  static std::vector<std::string> inputs(base::Receiver<controller::TerminalInput>& rx) {
    std::vector<std::string> out;
    while (auto i = rx.try_recv()) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ti::Input>) out.push_back(describe(v));
            else if constexpr (std::is_same_v<V, ti::Answer>) out.push_back("Answer " + std::string(v.bytes.as_string_view()));
            else if constexpr (std::is_same_v<V, ti::Resize>)
              out.push_back("Resize " + std::to_string(v.columns) + "x" + std::to_string(v.rows));
            else if constexpr (std::is_same_v<V, ti::Applied>) out.push_back("Applied " + std::to_string(v.bytes));
            else if constexpr (std::is_same_v<V, ti::Close>) out.push_back("Close");
            else out.push_back("other");
          },
          *i);
    }
    return out;
  }

  // Looking up an id that was not opened adds an empty record, so a wrong id shows up as an empty
  // journal.
  Journal& journal(platform::window::WindowId id) { return opener.windows[id].journal; }

  testing::FakeLoop fake_loop;
  testing::FakePageWindowOpener opener;
  testing::FakeShell shell;
  testing::FakeSessions sessions;
  testing::FakeNotifications notifications;
  base::testing::ManualClock clock;
  std::optional<base::Receiver<controller::ControllerCommand>> command_rx;
  Journal panel_journal;
  // Declared last and so destroyed first: windows still open at that point set their destroyed
  // flag inside opener, which has to exist still.
  std::optional<EventHandlers> handlers;
};

TEST_F(TerminalFixture, AnOpenedTerminalGetsItsWindowAndHidesThePanel) {
  static_cast<testing::FakePageWindow*>(handlers->panel().panel())->set_visible(true);
  auto input = open(7);
  ASSERT_EQ(opener.opened, (std::vector<PageKind>{PageKind::terminal(7)}));
  EXPECT_EQ(journal(100), (Journal{"title w1.lab", R"(show {"machine":"w1.lab","phase":"connecting"})", "focus"}));
  EXPECT_EQ(panel_journal, (Journal{"hide"}));
  EXPECT_EQ(shell.refreshes, 1);
  EXPECT_EQ(handlers->terminals().find_by_window(100), 7u);
}

TEST_F(TerminalFixture, AWindowThatCannotBeMadeEndsTheTerminal) {
  base::testing::LogCapture log{base::log::Level::error};
  opener.refusal = "the browser is gone";
  auto input = open(7);
  // No window was made, so there is no page to report to and both ends have to be told: Close on
  // the input queue, CloseTerminal to the controller.
  EXPECT_EQ(inputs(input), (Journal{"Close"}));
  EXPECT_EQ(commands_sent(), (Journal{"CloseTerminal(7)"}));
  EXPECT_EQ(handlers->terminals().size(), 0u);
  EXPECT_EQ(log.with_message("a window could not be opened"),
            (Journal{"ERROR marquen_norla_desktop a window could not be opened error=the browser is gone kind=Terminal(7)"}));
}

TEST_F(TerminalFixture, OutputAndStatusReachThePage) {
  auto input = open(7);
  journal(100).clear();
  // The length 2 is given because the text starts with a NUL, which would otherwise end it at
  // once. The bytes 00 01 are the bits 000000 000000 0001, padded with two zero bits to the values
  // 0, 0, 4, which Base64 writes as AAE=.
  send(app_event::TerminalOutput{7, te::Output{base::Bytes::copy_from(std::string_view("\x00\x01", 2))}});
  send(app_event::TerminalOutput{7, te::Output{base::Bytes::copy_from(std::string_view("hi"))}});  // UTF-8, still Base64
  send(app_event::TerminalOutput{7, te::Resized{120, 40}});
  send(app_event::TerminalOutput{7, te::Attached{}});
  send(app_event::TerminalOutput{7, te::Attached{12, te::Grid{100, 30}, true}});
  send(app_event::TerminalOutput{8, te::Output{base::Bytes::copy_from(std::string_view("lost"))}});  // unknown id
  send(app_event::TerminalStatus{7, te::Connected{"up"}});
  send(app_event::TerminalStatus{7, te::Interrupted{}});
  send(app_event::TerminalStatus{7, te::Failed{UserError{"无法连接", "report", std::string("E1")}}});
  // An exit marked false leaves the window open with its text on the page; one marked true closes
  // it, as the next test shows.
  send(app_event::TerminalStatus{7, te::Exited{"进程已退出，退出码 1", false}});
  // nlohmann::json keeps object keys sorted, so error and exit come before machine and phase
  // whatever order the code sets them in. Id 8 leaves no line.
  EXPECT_EQ(journal(100), (Journal{
                              R"(call output "AAE=")",
                              R"(call output "aGk=")",
                              R"(call resized {"columns":120,"rows":40})",
                              R"(call attached {"replay":0,"reset":false,"size":null})",
                              R"(call attached {"replay":12,"reset":true,"size":{"columns":100,"rows":30}})",
                              R"(show {"machine":"w1.lab","phase":"connected"})",
                              R"(show {"machine":"w1.lab","phase":"interrupted"})",
                              R"(show {"error":{"code":"E1","report":"report","text":"无法连接"},"machine":"w1.lab","phase":"failed"})",
                              R"(show {"exit":"进程已退出，退出码 1","machine":"w1.lab","phase":"exited"})",
                          }));
  EXPECT_FALSE(opener.windows[100].destroyed);
  EXPECT_TRUE(inputs(input).empty());
  EXPECT_TRUE(commands_sent().empty());
}

TEST_F(TerminalFixture, ASuccessfulExitOrAClosedEventClosesTheWindow) {
  for (bool success_exit : {true, false}) {
    auto id = success_exit ? 1u : 2u;
    auto input = open(id);
    // The opener has already moved on to the next id, so the window just opened is one below it:
    // 100 in the first turn, 101 in the second.
    auto window = opener.next_id - 1;
    // Opening counts a refresh too, so the count restarts here and the 1 below belongs to the
    // closing.
    shell.refreshes = 0;
    if (success_exit) {
      send(app_event::TerminalStatus{id, te::Exited{"进程已退出，退出码 0", true}});
    } else {
      send(app_event::TerminalStatus{id, te::Closed{}});
    }
    EXPECT_TRUE(opener.windows[window].destroyed);
    EXPECT_EQ(inputs(input), (Journal{"Close"}));
    EXPECT_EQ(commands_sent(), (Journal{"CloseTerminal(" + std::to_string(id) + ")"}));
    EXPECT_EQ(shell.refreshes, 1);
    // The page's later messages find no terminal.
    post(window, R"({"type":"input","data":"x"})");
    EXPECT_TRUE(inputs(input).empty());
  }
}

// Terminals 7, 8 and 9 sit in windows 100, 101 and 102. The middle one stays open, which shows
// that a closed window ends its own terminal and no other.
TEST_F(TerminalFixture, ATerminalWhoseWindowWentEndsItsRemoteSession) {
  auto input7 = open(7);
  auto input8 = open(8, "w2.lab");
  auto input9 = open(9, "w3.lab");
  // Closed by its frame, then with the browser that showed it.
  send(app_event::PageWindowClosed{100});
  send(app_event::PageWindowClosed{102, true, true});
  EXPECT_TRUE(opener.windows[100].destroyed);
  EXPECT_TRUE(opener.windows[102].destroyed);
  EXPECT_EQ(inputs(input7), (Journal{"Close"}));
  EXPECT_TRUE(inputs(input8).empty());
  EXPECT_EQ(inputs(input9), (Journal{"Close"}));
  EXPECT_EQ(commands_sent(), (Journal{"CloseTerminal(7)", "CloseTerminal(9)"}));
  EXPECT_EQ(handlers->terminals().size(), 1u);
}

TEST_F(TerminalFixture, PageMessagesGoToTheTerminalOfTheirWindow) {
  auto input7 = open(7);
  auto input8 = open(8, "w2.lab");
  journal(100).clear();
  post(100, R"({"type":"input","data":"ls\r"})");
  post(100, R"({"type":"binary","data":"AAE="})");
  post(100, R"({"type":"binary","data":"AAE"})");  // not Base64: dropped
  post(100, R"({"type":"answer","data":"ok"})");
  // 4294967297 is 2^32 + 1, and the expected column count of 1 is what its low 32 bits hold.
  post(100, R"({"type":"resize","columns":4294967297,"rows":24})");
  post(100, R"({"type":"applied","bytes":4096})");
  post(101, R"({"type":"input","data":"pwd"})");
  // Built with an explicit length since the NUL would end the literal early: the six characters of
  // "Input " and the bytes 0 and 1 make 8.
  EXPECT_EQ(inputs(input7), (Journal{"Input ls\r", std::string("Input \0\x01", 8), "Answer ok", "Resize 1x24",
                                     "Applied 4096"}));
  EXPECT_EQ(inputs(input8), (Journal{"Input pwd"}));

  post(100, R"({"type":"title","title":"vim"})");
  post(100, R"({"type":"title","title":""})");
  fake_loop.desktop().fake_clipboard().copy_from_elsewhere("from elsewhere");
  post(100, R"({"type":"paste"})");
  post(100, R"({"type":"copy","text":"selected"})");
  post(100, R"({"type":"ready"})");
  EXPECT_EQ(journal(100), (Journal{"title vim — w1.lab", "title w1.lab", R"(call paste "from elsewhere")", "ready"}));
  EXPECT_EQ(fake_loop.desktop().fake_clipboard().text(), "selected");

  post(100, R"({"type":"new-terminal"})");
  post(100, R"({"type":"close"})");
  EXPECT_EQ(commands_sent(), (Journal{"OpenTerminal(m1)", "CloseTerminal(7)"}));
  EXPECT_TRUE(opener.windows[100].destroyed);
  EXPECT_EQ(inputs(input7), (Journal{"Close"}));
  EXPECT_FALSE(opener.windows[101].destroyed);
}

TEST_F(TerminalFixture, LongTextArrivesInOrderedPiecesAndTooMuchIsRefusedOnThePage) {
  auto input = open(7);
  journal(100).clear();
  // A selection in pieces is copied whole, once its last piece arrived.
  fake_loop.desktop().fake_clipboard().copy_from_elsewhere("before");
  post(100, R"({"type":"copy","text":"first ","more":true})");
  post(100, R"({"type":"copy","text":"second ","more":true})");
  EXPECT_EQ(fake_loop.desktop().fake_clipboard().text(), "before");
  post(100, R"({"type":"copy","text":"last"})");
  EXPECT_EQ(fake_loop.desktop().fake_clipboard().text(), "first second last");

  // Past the bounds: the page shows why, the clipboard keeps what it had.
  const std::string big(kMaxTerminalCopy / 2 + 1, 'x');
  std::string refused_at = std::string(R"(call notice )") + nlohmann::json(kCopyTooLarge).dump();
  // Each piece is half the bound plus one, 16 MiB + 1, so the first fits and the second brings the
  // sum to 32 MiB + 2, past it. They go straight to message() because post() would run into the
  // bound on a page message, which the 64 KiB input below already exceeds.
  for (int i = 0; i < 2; ++i) handlers->terminals().message(fake_loop.loop(), 7, terminal_message::Copy{big, true});
  // The last piece of a refused selection is dropped with the rest and adds no second notice, as
  // the journal below shows.
  post(100, R"({"type":"copy","text":"end"})");
  EXPECT_EQ(fake_loop.desktop().fake_clipboard().text(), "first second last");
  fake_loop.desktop().fake_clipboard().copy_from_elsewhere(std::string(kMaxTerminalPaste + 1, 'p'));
  post(100, R"({"type":"paste"})");
  // 65536 letters and the 26 characters of JSON around them make 65562, more than one page message
  // may hold, so it is refused and no part of it reaches the input queue.
  std::string text = R"({"type":"input","data":")" + std::string(64 * 1024, 'a') + "\"}";
  post(100, text);
  EXPECT_EQ(journal(100), (Journal{refused_at, R"(call notice )" + nlohmann::json(kPasteTooLarge).dump(),
                                   R"(call notice )" + nlohmann::json(kMessageTooLarge).dump()}));
  EXPECT_TRUE(inputs(input).empty());
  // The next copy starts afresh.
  post(100, R"({"type":"copy","text":"small"})");
  EXPECT_EQ(fake_loop.desktop().fake_clipboard().text(), "small");
}

TEST_F(TerminalFixture, ReopeningAnIdReplacesItsWindowAndTheControllersCloseSendsNothingBack) {
  auto first = open(7);
  // Terminal 7 moves from window 100 to window 101, and the first queue gets no Close for it.
  auto second = open(7);
  EXPECT_TRUE(opener.windows[100].destroyed);
  EXPECT_EQ(handlers->terminals().find_by_window(101), 7u);
  EXPECT_FALSE(handlers->terminals().find_by_window(100));
  post(100, R"({"type":"input","data":"x"})");  // the old window is nobody's now
  EXPECT_TRUE(inputs(first).empty());
  EXPECT_TRUE(inputs(second).empty());

  shell.refreshes = 0;
  // Unlike the Closed status above, which is answered with Close and CloseTerminal, this event
  // leaves both queues empty.
  send(app_event::TerminalClosed{7});
  EXPECT_TRUE(opener.windows[101].destroyed);
  EXPECT_TRUE(commands_sent().empty());
  EXPECT_TRUE(inputs(second).empty());
  EXPECT_EQ(shell.refreshes, 1);
}

TEST_F(TerminalFixture, ActivatingATerminalFocusesItAndHidesThePanel) {
  auto input = open(7);
  journal(100).clear();
  auto* panel = static_cast<testing::FakePageWindow*>(handlers->panel().panel());
  panel->set_visible(true);
  panel_journal.clear();
  post(1, R"({"type":"activate-terminal","terminal":7})");
  EXPECT_EQ(journal(100), (Journal{"focus"}));
  EXPECT_EQ(panel_journal, (Journal{"hide"}));
  panel->set_visible(true);
  post(1, R"({"type":"activate-terminal","terminal":9})");  // unknown: the panel still hides
  EXPECT_EQ(panel_journal, (Journal{"hide", "hide"}));
}

}  // namespace
}  // namespace app::loop
