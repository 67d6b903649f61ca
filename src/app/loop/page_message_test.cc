/*
 * Checks how page messages are decoded and what the router then does with them. The decoder tests
 * turn each result into a short string, so one table can pair a sender and raw JSON with the
 * expected text. The router tests post JSON by window id into a real router over fake windows,
 * sessions, shell and loop, then compare journals, the drained command queue and captured log
 * lines. A last test drives the panel control directly, to pin down a reveal that is asked for
 * before the panel exists.
 */
#include "app/loop/page_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/loop/page_message_router.h"
#include "app/loop/testing/fakes.h"
#include "base/base64.h"
#include "base/testing/log_capture.h"
#include "base/testing/manual_clock.h"

namespace app::loop {
namespace {

namespace cmd = controller::command;
namespace input = controller::terminal_input;

// A decoded message in a short text form, so that a table can say what each
// message turns into.
std::string describe(const controller::ControllerCommand& c) {
  // The lambda names std::string as its return type because some branches return a literal and
  // others a built string, and std::visit needs one type for all alternatives.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        // Ids are printed bare between the brackets, so a missing or mistyped one shows up as
        // "Connect()".
        if constexpr (std::is_same_v<V, cmd::Connect>) return "Connect(" + v.machine_id + ")";
        if constexpr (std::is_same_v<V, cmd::Disconnect>) return "Disconnect(" + v.machine_id + ")";
        if constexpr (std::is_same_v<V, cmd::EndSession>) return "EndSession(" + v.machine_id + ")";
        if constexpr (std::is_same_v<V, cmd::OpenTerminal>) return "OpenTerminal(" + v.machine_id + ")";
        if constexpr (std::is_same_v<V, cmd::OpenMachine>) return "OpenMachine(" + v.machine_id + ")";
        if constexpr (std::is_same_v<V, cmd::SearchProjects>) return "SearchProjects(" + v.keyword + ")";
        if constexpr (std::is_same_v<V, cmd::ChooseProject>) return "ChooseProject(" + v.project_id + ")";
        if constexpr (std::is_same_v<V, cmd::Launch>) return "Launch(" + v.machine_id + "," + v.application_id + ")";
        if constexpr (std::is_same_v<V, cmd::SetSshAgent>)
          return "SetSshAgent(" + v.machine_id + "," + (v.enabled ? "true" : "false") + ")";
        if constexpr (std::is_same_v<V, cmd::AddForward>)
          return "AddForward(" + v.machine_id + "," + format_socket_address(v.rule.listen) + ")";
        if constexpr (std::is_same_v<V, cmd::RemoveForward>)
          return "RemoveForward(" + v.machine_id + "," + format_socket_address(v.rule.target) + ")";
        if constexpr (std::is_same_v<V, cmd::Approve>) return "Approve(" + v.request_id + ")";
        if constexpr (std::is_same_v<V, cmd::Deny>) return "Deny(" + v.request_id + ")";
        if constexpr (std::is_same_v<V, cmd::Dismiss>) return "Dismiss(" + v.request_id + ")";
        if constexpr (std::is_same_v<V, cmd::Expired>) return "Expired(" + v.request_id + ")";
        if constexpr (std::is_same_v<V, cmd::SignIn>) return "SignIn";
        if constexpr (std::is_same_v<V, cmd::CancelSignIn>) return "CancelSignIn";
        if constexpr (std::is_same_v<V, cmd::SignOut>) return "SignOut";
        if constexpr (std::is_same_v<V, cmd::RecheckAccount>) return "RecheckAccount";
        if constexpr (std::is_same_v<V, cmd::OpenConsole>) return "OpenConsole";
        if constexpr (std::is_same_v<V, cmd::AddMachine>) return "AddMachine";
        if constexpr (std::is_same_v<V, cmd::OpenProjects>) return "OpenProjects";
        if constexpr (std::is_same_v<V, cmd::MoreProjects>) return "MoreProjects";
        if constexpr (std::is_same_v<V, cmd::OpenDiagnostics>) return "OpenDiagnostics";
        if constexpr (std::is_same_v<V, cmd::RefreshMachines>) return "RefreshMachines";
        if constexpr (std::is_same_v<V, cmd::CheckUpdate>) return "CheckUpdate";
        if constexpr (std::is_same_v<V, cmd::DownloadUpdate>) return "DownloadUpdate";
        if constexpr (std::is_same_v<V, cmd::Quit>) return "Quit";
        if constexpr (std::is_same_v<V, cmd::Refresh>) return "Refresh";
        // A command without a branch above still compiles and reads as this text, so a new command
        // needs its own branch before a table row can tell it apart.
        return "other command";
      },
      c);
}

// Prints bytes as two hex digits each with single spaces between, so "é" in UTF-8 becomes "c3 a9"
// and no bytes give an empty string. This keeps control bytes and NUL readable in a failed
// comparison.
std::string hex(const base::Bytes& b) {
  std::string out;
  // Two digits and the terminating NUL need three chars.
  char buf[4];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    // The space goes in front of every byte but the first, which leaves none at the end.
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

// Local actions are written in lower case and controller commands in CamelCase, so the expected
// text also shows which of the two a message became: "quit" here is the panel's own action, while
// the command reads "Quit".
std::string describe(const PanelMessage& m) {
  namespace pm = panel_message;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, pm::Ready>) return "ready";
        // std::to_string prints a double with six decimals, hence "size 300.400000" for a height
        // of 300.4.
        if constexpr (std::is_same_v<V, pm::Size>) return "size " + std::to_string(v.height);
        if constexpr (std::is_same_v<V, pm::Hide>) return "hide";
        if constexpr (std::is_same_v<V, pm::Copy>) return "copy " + v.text;
        if constexpr (std::is_same_v<V, pm::Quit>) return "quit";
        if constexpr (std::is_same_v<V, pm::ActivateWindow>)
          return "activate-window " + v.machine_id + " " + std::to_string(v.window);
        if constexpr (std::is_same_v<V, pm::ActivateTerminal>) return "activate-terminal " + std::to_string(v.terminal_id);
        // One struct serves two message types, and the flag picks the word. The slashes keep an
        // empty part visible: a numeric generation gives "dismiss m1//t".
        if constexpr (std::is_same_v<V, pm::Transfer>)
          return std::string(v.dismiss ? "dismiss " : "cancel ") + v.machine_id + "/" + v.generation + "/" + v.transfer;
        // A command is a single alternative of PanelMessage; this call picks the overload for
        // ControllerCommand, which visits the command inside it.
        if constexpr (std::is_same_v<V, controller::ControllerCommand>) return describe(v);
        return "?";
      },
      m);
}

// Terminal input is itself a variant inside the message variant, so that branch visits a second
// time; the other alternatives are printed directly.
std::string describe(const TerminalMessage& m) {
  namespace tm = terminal_message;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, tm::Ready>) return "ready";
        if constexpr (std::is_same_v<V, tm::Title>) return "title " + v.title;
        if constexpr (std::is_same_v<V, tm::Copy>) return "copy " + v.text + (v.more ? " (more)" : "");
        if constexpr (std::is_same_v<V, tm::Paste>) return "paste";
        if constexpr (std::is_same_v<V, tm::Close>) return "close";
        if constexpr (std::is_same_v<V, tm::NewTerminal>) return "new-terminal";
        if constexpr (std::is_same_v<V, controller::TerminalInput>) {
          return std::visit(
              [](const auto& i) -> std::string {
                using I = std::decay_t<decltype(i)>;
                // Input and Answer both carry bytes and differ only in their label here, so a row
                // fails if the decoder mixes them up.
                if constexpr (std::is_same_v<I, input::Input>) return "Input(" + hex(i.bytes) + ")";
                if constexpr (std::is_same_v<I, input::Answer>) return "Answer(" + hex(i.bytes) + ")";
                // The order is columns, rows, width, height, as in "Resize(80,24,640,480)".
                if constexpr (std::is_same_v<I, input::Resize>)
                  return "Resize(" + std::to_string(i.columns) + "," + std::to_string(i.rows) + "," +
                         std::to_string(i.width) + "," + std::to_string(i.height) + ")";
                if constexpr (std::is_same_v<I, input::Applied>) return "Applied(" + std::to_string(i.bytes) + ")";
                return "other input";
              },
              v);
        }
        return "?";
      },
      m);
}

// "dropped: <reason>" or the decoded value.
std::string decode(std::string_view text, PageRole role) {
  // Goes through the same entry point as the router. The outer visit sees either a PanelMessage or
  // a TerminalMessage, and overload resolution picks the matching describe; a refusal keeps only
  // its reason, not the type that came with it.
  auto d = decode_page_message(text, role);
  if (!d) return "dropped: " + std::string(drop_reason_name(d.error().reason));
  return std::visit([](const auto& m) { return describe(m); }, *d);
}

// One row of the table: who sends, what is sent and the text that decode must return.
struct Case {
  PageRole role;
  // A std::string holds embedded NUL bytes, but a plain literal would be cut at the first one.
  // Rows with a NUL therefore pass the byte count, such as 20 for the 18 bytes of a connect
  // message followed by NUL and "{". Editing such a row means counting again.
  std::string text;
  std::string want;
};

// Shows which fields are optional and which are not. A connect with machine 7 still decodes, with
// an empty id, while a size without a numeric height, an activation without a valid window or
// terminal number and a forward without a valid rule are dropped. The same type can decode for one
// role and be unknown for another: "hide" works for the island but not for a terminal.
TEST(PageMessageDecoder, ReadsEveryTypeByTheFieldRules) {
  constexpr auto P = PageRole::panel;
  constexpr auto I = PageRole::island;
  constexpr auto T = PageRole::terminal;
  // The array form goes by position: direction, protocol, listening address, target. Leaving out
  // the last element, or naming another protocol such as sctp, drops the message.
  const std::string rule = R"(["local","tcp","127.0.0.1:8080","10.0.0.2:80"])";
  // The number rows sit on the edges. A window id of 18446744073709551615, the largest 64-bit
  // value, passes; one more, -1 or 1.0 is dropped. Resize never drops: 4294967297 is 2^32 + 1 and
  // keeps its low 32 bits, giving 1, while negative, fractional and text values become 0. Binary
  // data must be strict base64: "AAE=" gives 00 01, but missing padding, the "-" character and
  // "AAF=", whose unused last bits are not zero, are refused. A repeated key makes the whole
  // message unreadable, even inside a rule.
  const std::vector<Case> cases = {
      // Commands with and without their fields.
      {P, R"({"type":"connect"})", "Connect()"},
      {P, R"({"type":"connect","machine":"m1"})", "Connect(m1)"},
      {P, R"({"type":"connect","machine":7})", "Connect()"},
      {I, R"({"type":"disconnect","machine":"m1"})", "Disconnect(m1)"},
      {P, R"({"type":"end-session","machine":"m1"})", "EndSession(m1)"},
      {P, R"({"type":"open-terminal","machine":"m1"})", "OpenTerminal(m1)"},
      {P, R"({"type":"open-machine","machine":"m1"})", "OpenMachine(m1)"},
      {P, R"({"type":"search-projects","keyword":"实验"})", "SearchProjects(实验)"},
      {P, R"({"type":"choose-project","id":"p1"})", "ChooseProject(p1)"},
      {P, R"({"type":"launch","machine":"m1","application":"a.desktop"})", "Launch(m1,a.desktop)"},
      {P, R"({"type":"launch","machine":"m1","application":null})", "Launch(m1,)"},
      {P, R"({"type":"set-ssh-agent","machine":"m1","enabled":true})", "SetSshAgent(m1,true)"},
      {P, R"({"type":"set-ssh-agent","machine":"m1","enabled":"true"})", "SetSshAgent(m1,false)"},
      {P, R"({"type":"set-ssh-agent","machine":"m1","enabled":1})", "SetSshAgent(m1,false)"},
      {P, R"({"type":"add-forward","machine":"m1","rule":)" + rule + "}", "AddForward(m1,127.0.0.1:8080)"},
      {P, R"({"type":"remove-forward","machine":"m1","rule":)" + rule + "}", "RemoveForward(m1,10.0.0.2:80)"},
      {P, R"({"type":"add-forward","machine":"m1","rule":{}})", "dropped: bad field"},
      {P, R"({"type":"add-forward","machine":"m1"})", "dropped: bad field"},
      {P, R"({"type":"add-forward","machine":"m1","rule":["local","tcp","127.0.0.1:8080"]})", "dropped: bad field"},
      {P, R"({"type":"remove-forward","machine":"m1","rule":["local","sctp","127.0.0.1:1","10.0.0.2:80"]})",
       "dropped: bad field"},
      {I, R"({"type":"approve","id":"r1"})", "Approve(r1)"},
      {I, R"({"type":"deny","id":"r1"})", "Deny(r1)"},
      {I, R"({"type":"dismiss","id":"r1"})", "Dismiss(r1)"},
      {I, R"({"type":"expired","id":5})", "Expired()"},
      {P, R"({"type":"sign-in"})", "SignIn"},
      {P, R"({"type":"cancel-sign-in"})", "CancelSignIn"},
      {P, R"({"type":"sign-out"})", "SignOut"},
      {P, R"({"type":"recheck"})", "RecheckAccount"},
      {P, R"({"type":"open-console"})", "OpenConsole"},
      {P, R"({"type":"add-machine"})", "AddMachine"},
      {P, R"({"type":"open-projects"})", "OpenProjects"},
      {P, R"({"type":"more-projects"})", "MoreProjects"},
      {P, R"({"type":"open-diagnostics"})", "OpenDiagnostics"},
      {P, R"({"type":"refresh-machines"})", "RefreshMachines"},
      {P, R"({"type":"check-update"})", "CheckUpdate"},
      {P, R"({"type":"download-update"})", "DownloadUpdate"},
      // Local actions.
      {P, R"({"type":"ready"})", "ready"},
      {I, R"({"type":"size","height":300.4})", "size 300.400000"},
      {I, R"({"type":"size","height":-2})", "size -2.000000"},
      {I, R"({"type":"size","height":"300"})", "dropped: bad field"},
      {I, R"({"type":"size"})", "dropped: bad field"},
      {I, R"({"type":"hide"})", "hide"},
      {P, R"({"type":"copy","text":"a\u0000b"})", std::string("copy a\0b", 8)},
      {P, R"({"type":"quit"})", "quit"},
      {P, R"({"type":"activate-window","machine":"m1","window":18446744073709551615})",
       "activate-window m1 18446744073709551615"},
      {P, R"({"type":"activate-window","machine":"m1","window":-1})", "dropped: bad field"},
      {P, R"({"type":"activate-window","machine":"m1","window":1.0})", "dropped: bad field"},
      {P, R"({"type":"activate-window","machine":"m1","window":18446744073709551616})", "dropped: bad field"},
      {P, R"({"type":"activate-window","machine":"m1"})", "dropped: bad field"},
      {I, R"({"type":"activate-terminal","terminal":3})", "activate-terminal 3"},
      {I, R"({"type":"activate-terminal","terminal":"3"})", "dropped: bad field"},
      {P, R"({"type":"cancel-transfer","machine":"m1","generation":"g","transfer":"t"})", "cancel m1/g/t"},
      {P, R"({"type":"dismiss-transfer","machine":"m1","generation":1,"transfer":"t"})", "dismiss m1//t"},
      // Matched byte for byte, in the sender's own vocabulary.
      {P, R"({"type":"Connect"})", "dropped: unknown type"},
      {P, R"({"type":"connect "})", "dropped: unknown type"},
      {P, R"({"type":"input","data":"x"})", "dropped: unknown type"},
      {T, R"({"type":"connect"})", "dropped: unknown type"},
      {P, R"({"type":"connect"})", "Connect()"},
      // Not a message.
      {P, R"({"type":5})", "dropped: unreadable"},
      {P, R"({"machine":"m1"})", "dropped: unreadable"},
      {P, R"(["connect"])", "dropped: unreadable"},
      {P, R"({"type":"connect")", "dropped: unreadable"},
      {P, "{\"type\":\"connect\",\"machine\":\"\xff\"}", "dropped: unreadable"},
      {P, R"({"type":"connect"} {})", "dropped: unreadable"},
      {P, std::string("{\"type\":\"connect\"}\0{", 20), "dropped: unreadable"},
      {P, std::string("{\"type\":\"connect\",\"machine\":\"m\0\"}", 33), "dropped: unreadable"},
      {P, R"({"type":"connect","type":"quit"})", "dropped: unreadable"},
      // A forwarding rule is read as strictly as the saved state reads it.
      {P, R"({"type":"add-forward","machine":"m1","rule":{"direction":"local","direction":"remote",)"
          R"("protocol":"tcp","listen":"127.0.0.1:1","target":"10.0.0.2:80"}})",
       "dropped: unreadable"},
      {PageRole::unknown, R"({"type":"connect"})", "dropped: unknown sender"},
      // Terminal pages.
      {T, R"({"type":"ready"})", "ready"},
      {T, R"({"type":"input","data":"é"})", "Input(c3 a9)"},
      {T, R"({"type":"input"})", "Input()"},
      {T, R"({"type":"binary","data":"AAE="})", "Input(00 01)"},
      {T, R"({"type":"binary","data":""})", "Input()"},
      {T, R"({"type":"binary","data":"AAE"})", "dropped: bad field"},
      {T, R"({"type":"binary","data":"AA-="})", "dropped: bad field"},
      {T, R"({"type":"binary","data":"AAF="})", "dropped: bad field"},
      {T, R"({"type":"answer","data":"\u001b[0n"})", "Answer(1b 5b 30 6e)"},
      {T, R"({"type":"resize","columns":4294967297,"rows":24})", "Resize(1,24,0,0)"},
      {T, R"({"type":"resize","columns":80,"rows":24,"width":640,"height":480})", "Resize(80,24,640,480)"},
      {T, R"({"type":"resize","columns":-80,"rows":24.5,"width":"640","height":18446744073709551615})",
       "Resize(0,0,0,4294967295)"},
      {T, R"({"type":"applied","bytes":18446744073709551615})", "Applied(18446744073709551615)"},
      {T, R"({"type":"applied","bytes":-1})", "Applied(0)"},
      {T, R"({"type":"applied","bytes":1e3})", "Applied(0)"},
      {T, R"({"type":"title","title":"vim"})", "title vim"},
      {T, R"({"type":"title","title":["vim"]})", "title "},
      {T, R"({"type":"copy","text":"sel"})", "copy sel"},
      {T, R"({"type":"copy","text":"se","more":true})", "copy se (more)"},
      {T, R"({"type":"paste"})", "paste"},
      {T, R"({"type":"close"})", "close"},
      {T, R"({"type":"new-terminal"})", "new-terminal"},
      {T, R"({"type":"hide"})", "dropped: unknown type"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the role and the raw
    // JSON are printed because the rows have no names.
    EXPECT_EQ(decode(c.text, c.role), c.want) << page_role_name(c.role) << " " << c.text;
  }
}

// The bound applies to the whole message, not to its data field, so the JSON around the data
// counts too.
TEST(PageMessageDecoder, RefusesAMessageOverItsBound) {
  std::string data(64 * 1024, 'a');
  // The wrapping takes 24 bytes before the data and 2 after it, so 65536 bytes of data make a
  // message of 65562.
  std::string text = R"({"type":"input","data":")" + data + "\"}";
  EXPECT_EQ(decode(text, PageRole::terminal), "dropped: too large");
  // Just under the bound it is input.
  text = R"({"type":"input","data":")" + data.substr(0, 64 * 1024 - 26) + "\"}";
  // 65510 bytes of data plus 26 of wrapping are exactly 65536, the largest size accepted. The
  // check stops the test if the wrapping changes length, since a shorter message would no longer
  // try the bound.
  ASSERT_EQ(text.size(), 64u * 1024);
  auto d = decode_page_message(text, PageRole::terminal);
  ASSERT_TRUE(d);
}

// ---- the router, over fake windows

struct RouterFixture : ::testing::Test {
  // The router already exists when this body runs. It holds a reference to commands, so the sender
  // assigned here is the one it uses. The panel gets window id 1 and the island id 2, which the
  // tests post to; other ids belong to no page.
  RouterFixture() {
    auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
    commands = std::move(tx);
    command_rx.emplace(std::move(rx));
    panel.set_panel(std::make_unique<testing::FakePageWindow>(1, &panel_journal, nullptr));
    panel.set_island(std::make_unique<testing::FakePageWindow>(2, &island_journal, nullptr));
  }

  // Empties the queue while reading it, so a second call returns only what was sent since the
  // first.
  std::vector<std::string> commands_sent() {
    std::vector<std::string> out;
    while (auto c = command_rx->try_recv()) out.push_back(describe(*c));
    return out;
  }

  // Calls the router as the event loop would, on the test's own thread, so effects can be checked
  // as soon as it returns.
  void post(platform::window::WindowId window, std::string_view text) {
    router.handle(fake_loop.loop(), window, text);
  }

  testing::FakeLoop fake_loop;
  testing::FakeShell shell;
  testing::FakeSessions sessions;
  testing::FakePageWindowOpener opener;
  base::testing::ManualClock clock;
  CommandSender commands;
  // Optional because the receiver comes out of the channel made in the constructor body, after the
  // members are built.
  std::optional<base::Receiver<controller::ControllerCommand>> command_rx;
  // The journals are declared before the panel control that owns the fake windows, so they are
  // destroyed after it and the windows' pointers stay valid.
  std::vector<std::string> panel_journal;
  std::vector<std::string> island_journal;
  std::vector<StartupHandshake> reports_started;
  // While empty, starting a report succeeds; once set, its text is the error returned.
  std::optional<std::string> report_refusal;
  PanelControl panel{shell, commands, clock, false, opener};
  TerminalWindows terminals{opener, shell, panel, commands};
  StartupHandshake handshake{base::Uuid{}, 4321};
  // The members passed in must be declared above the router, because it keeps references to them.
  // Its report starter captures the fixture and reads report_refusal at each call, so a test can
  // change the outcome midway.
  PageMessageRouter router{panel, terminals, sessions, shell, commands, handshake,
                           [this](const StartupHandshake& h) -> base::Result<void, std::string> {
                             // Recorded before a refusal is considered, so reports_started counts
                             // attempts and not successes.
                             reports_started.push_back(h);
                             if (report_refusal) return base::make_unexpected(*report_refusal);
                             return {};
                           }};
};

// Of four posts only two reach the queue: window 3 has no page, and "Connect" with a capital is
// not a known type.
TEST_F(RouterFixture, CommandsComeFromKnownPagesOnly) {
  post(1, R"({"type":"connect"})");
  post(2, R"({"type":"connect","machine":"m2"})");
  post(3, R"({"type":"connect","machine":"m3"})");  // no page of ours
  post(1, R"({"type":"Connect","machine":"m4"})");
  EXPECT_EQ(commands_sent(), (std::vector<std::string>{"Connect()", "Connect(m2)"}));
}

// 1009 bad messages give four lines, one for each new pair of role and reason, in the order the
// pairs first appear. The island's "Connect" has the same reason as the panel's but logs its own
// line, because the role differs.
TEST_F(RouterFixture, ADroppedMessageIsLoggedOncePerPageAndReason) {
  base::testing::LogCapture log{base::log::Level::info};
  for (int i = 0; i < 1000; ++i) post(1, R"({"type":"Connect"})");
  for (int i = 0; i < 3; ++i) post(1, "not json");
  for (int i = 0; i < 3; ++i) post(9, R"({"type":"connect"})");
  for (int i = 0; i < 3; ++i) post(2, R"({"type":"Connect"})");
  // An unreadable message has an empty type, while one from an unknown window still shows the type
  // it carried.
  EXPECT_EQ(log.with_message("a page message was dropped"),
            (std::vector<std::string>{
                "INFO marquen_norla_desktop a page message was dropped page=Panel reason=unknown type type=Connect",
                "INFO marquen_norla_desktop a page message was dropped page=Panel reason=unreadable type=",
                "INFO marquen_norla_desktop a page message was dropped page=unknown reason=unknown sender type=connect",
                "INFO marquen_norla_desktop a page message was dropped page=Island reason=unknown type type=Connect",
            }));
  // Counting goes on after the line has been logged, so the full 1000 are there.
  EXPECT_EQ(router.drops().count(PageRole::panel, DropReason::unknown_type), 1000u);
  EXPECT_TRUE(commands_sent().empty());
}

// Walks through the actions handled without the controller. The checks on the journals come after
// several posts, so each also shows that the other messages left that fake alone.
TEST_F(RouterFixture, LocalActionsOfThePanelAndTheIsland) {
  static_cast<testing::FakePageWindow*>(panel.panel())->set_visible(true);
  post(2, R"({"type":"size","height":300.4})");
  // Dropped for its text height, which is why the island's journal holds one height and not two.
  post(2, R"({"type":"size","height":"300"})");
  post(2, R"({"type":"hide"})");  // the island hides the panel
  post(1, R"({"type":"activate-window","machine":"m1","window":42})");
  post(1, R"({"type":"dismiss-transfer","machine":"m1","generation":"g1","transfer":"t1"})");
  EXPECT_EQ(island_journal, (std::vector<std::string>{"height 300.4"}));
  EXPECT_EQ(panel_journal, (std::vector<std::string>{"hide"}));
  EXPECT_EQ(sessions.journal, (std::vector<std::string>{"focus m1 42", "dismiss m1 g1 t1"}));

  post(1, R"({"type":"copy","text":"hello"})");
  EXPECT_EQ(fake_loop.desktop().fake_clipboard().text(), "hello");
  // Capture starts after the successful copy, so the single line expected below belongs to the
  // refused one.
  base::testing::LogCapture log{base::log::Level::info};
  // A refused write is only logged; the message counts as handled and nothing is sent to the
  // controller.
  fake_loop.desktop().fake_clipboard().refuse_writes("the clipboard is busy");
  post(1, R"({"type":"copy","text":"again"})");
  EXPECT_EQ(log.with_message("the text was not copied"),
            (std::vector<std::string>{"INFO marquen_norla_desktop the text was not copied error=the clipboard is busy"}));

  EXPECT_FALSE(fake_loop.loop().exiting());
  post(2, R"({"type":"quit"})");
  // The queue has not been drained before in this test, so finding only Quit proves that none of
  // the earlier actions sent a command. The island can end the application as well as the panel.
  EXPECT_EQ(commands_sent(), (std::vector<std::string>{"Quit"}));
  EXPECT_TRUE(fake_loop.loop().exiting());
}

// The island posts first, to show that its ready does not use up the report. The panel's second
// ready still reaches its window, hence two journal entries, but finds the report already taken.
TEST_F(RouterFixture, ThePanelsFirstReadyReportsTheStartOnceAndTheIslandsNever) {
  post(2, R"({"type":"ready"})");
  EXPECT_TRUE(reports_started.empty());
  post(1, R"({"type":"ready"})");
  post(1, R"({"type":"ready"})");
  EXPECT_EQ(reports_started, (std::vector<StartupHandshake>{handshake}));
  EXPECT_EQ(panel_journal, (std::vector<std::string>{"ready", "ready"}));
  EXPECT_EQ(island_journal, (std::vector<std::string>{"ready"}));
}

// Three readies cover three states: no tray icon keeps the report pending, the next one takes it
// and fails to start it, and the last finds nothing left to send.
TEST_F(RouterFixture, WithoutTheTrayIconTheReportWaitsAndAFailedStartIsNotRetried) {
  shell.tray_icon = false;
  post(1, R"({"type":"ready"})");
  EXPECT_TRUE(router.startup_report_pending());
  shell.tray_icon = true;
  report_refusal = "Resource temporarily unavailable";
  base::testing::LogCapture log{base::log::Level::warn};
  post(1, R"({"type":"ready"})");
  post(1, R"({"type":"ready"})");
  // One attempt and one warning: a failed start does not put the report back.
  EXPECT_EQ(reports_started.size(), 1u);
  EXPECT_EQ(log.count("无法发送本机启动健康报告；安装仍未确认", "Resource temporarily unavailable"), 1u);
}

// Uses the panel control without a router, so the sequence is reveal, then a window, then ready.
// The reveal is remembered as a flag until that first ready.
TEST(PanelControl, ARevealAskedBeforeThePanelExistsHappensAtItsFirstReady) {
  testing::FakeShell shell;
  shell.tray_rect = Anchor{10, 20, 30, 40};
  auto [tx, rx] = base::unbounded<controller::ControllerCommand>();
  CommandSender commands = std::move(tx);
  base::testing::ManualClock clock;
  testing::FakePageWindowOpener opener;
  testing::FakeLoop loop;
  PanelControl panel{shell, commands, clock, false, opener};
  // No window exists yet, so this call may only record the wish; the three checks that follow
  // confirm the flag, that no window was opened and that no command was sent.
  panel.reveal(loop.loop());
  EXPECT_TRUE(panel.reveal_when_ready());
  EXPECT_TRUE(opener.opened.empty());  // the first pass makes the panel
  EXPECT_FALSE(rx.try_recv());  // no Refresh yet
  std::vector<std::string> journal;
  panel.set_panel(std::make_unique<testing::FakePageWindow>(1, &journal, nullptr));
  panel.panel_ready();
  // The second ready must neither reveal again nor send another command, or a page that reloads
  // would bring the panel back up.
  panel.panel_ready();
  // The reveal carries the tray rectangle set at the start. No "ready" entry appears, because the
  // router's call to on_ready is not part of this test.
  EXPECT_EQ(journal, (std::vector<std::string>{"reveal 10,20,30,40"}));
  // Exactly one command was sent for the two readies: the first read finds it and the next finds
  // the queue empty.
  EXPECT_TRUE(rx.try_recv());
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace app::loop
