/*
 * Drives the drop engine and the drag engine with hand-made client messages, with no X server
 * behind them. In the target half a fixture plays the drag source, and the engine's port callbacks
 * record outgoing messages and hand back a scripted handler. In the source half a fixture supplies
 * pointer motion and target answers, and a listener notes what the engine reports. Both halves
 * compare two logs, messages sent and calls made, so order and count matter as much as content.
 * Delayed steps happen only when a test triggers them, by calling timeout, refresh or the stored
 * finish callback.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/xdnd/drag_engine.h"
#include "platform/xdnd/drop_engine.h"

namespace platform::xdnd {
namespace {

// Ids run from 100 in the order of kAtomNames, so enter is 102 and action_copy is 110. They are
// distinct and never kNone, so a mixed-up atom or a missing action shows in a comparison.
Atoms test_atoms() {
  std::array<std::uint32_t, kAtomNames.size()> ids{};
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 100 + static_cast<std::uint32_t>(i);
  return Atoms::from(ids);
}

// The destination is kept apart from message.window because the two differ when a message travels
// through a proxy.
struct Sent {
  std::uint32_t destination;
  ClientMessage message;
};

// Three different ids, so that a message naming the proxy where it should name the window, or the
// reverse, fails the comparison.
constexpr std::uint32_t kSource = 7, kSession = 50, kProxy = 90;

ClientMessage message(std::uint32_t type, std::uint32_t window, std::array<std::uint32_t, 5> data) {
  return ClientMessage{window, type, data};
}

// --- target side --------------------------------------------------------

struct ScriptedHandler : DropHandler {
  std::vector<std::string> calls;
  // Serves both `over` and `answer`, so a test can change the handler's mind between two positions
  // and then call refresh.
  bool copy = false;
  // Held back until the test calls it, which is how a test sees what the engine does while a drop
  // is still unfinished.
  std::function<void(bool)> finish;
  void enter(const DropOffer& o) override { calls.push_back("enter " + std::to_string(o.types.size())); }
  bool over(std::optional<ClientPoint> at, std::uint32_t) override {
    calls.push_back(at ? "over " + std::to_string(at->x) + "," + std::to_string(at->y) : "over outside");
    return copy;
  }
  bool answer() override { return copy; }
  void leave() override { calls.push_back("leave"); }
  void drop(std::uint32_t time, std::function<void(bool)> f) override {
    calls.push_back("drop " + std::to_string(time));
    finish = std::move(f);
  }
};

// The engine is built from `a`, so `a` has to stay declared before it. The port callbacks capture
// the fixture and read its fields at call time, so setting window_gone takes effect in the middle
// of a drag.
struct DropFixture : ::testing::Test {
  Atoms a = test_atoms();
  ScriptedHandler handler;
  std::vector<Sent> sent;
  std::vector<std::uint32_t> type_list_reads;
  bool window_gone = false;
  DropEngine engine{a, DropEngine::Port{
                           [this](std::uint32_t d, const ClientMessage& m) { sent.push_back({d, m}); },
                           [this](std::uint32_t w) -> DropHandler* {
                             // A null handler is how the engine learns that a window is not, or no
                             // longer, a session window.
                             return w == kSession && !window_gone ? &handler : nullptr;
                           },
                           [](std::uint32_t, RootPoint p) -> std::optional<ClientPoint> {
                             // The client area starts at root (100, 100): root (150, 130) becomes
                             // client (50, 30), and any x below 100 counts as outside it.
                             if (p.x < 100) return std::nullopt;  // the frame
                             return ClientPoint{p.x - 100, p.y - 100};
                           },
                           [this](std::uint32_t s) { type_list_reads.push_back(s); }}};

  // The top byte of data[1] carries the version and bit 0 says that there are more types than the
  // message holds. With `more` at 0 the single non-zero atom makes an offer of one type, logged as
  // "enter 1".
  void enter(std::uint32_t version = 5, std::uint32_t more = 0) {
    engine.on_message(message(a.enter, kSession, {kSource, (version << 24) | more, a.uri_list, 0, 0}));
  }
  // The source can be overridden so that a test can send a position from a window that does not
  // own the current drag.
  void position(std::int16_t x, std::int16_t y, std::uint32_t source = kSource) {
    engine.on_message(message(a.position, kSession, {source, 0, pack_point({x, y}), 1234, a.action_copy}));
  }
};

TEST_F(DropFixture, StatusAndFinishedNameTheSessionWindowNotTheProxy) {
  enter();
  position(150, 130);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kSource);
  EXPECT_EQ(sent[0].message.type, a.status);
  EXPECT_EQ(sent[0].message.data[0], kSession);
  // Bit 0 of the status flags is the acceptance. A refusal also names no action, which is why
  // data[4] has to be kNone here.
  EXPECT_EQ(sent[0].message.data[1] & 1, 0u);
  EXPECT_EQ(sent[0].message.data[4], kNone);

  // The session accepts later: a fresh status for the same point.
  handler.copy = true;
  // Refresh asks the handler through `answer`, not `over`: the call log at the end of the test
  // holds a single "over".
  engine.refresh(kSession);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].message.data[1] & 1, 1u);
  EXPECT_EQ(sent[1].message.data[4], a.action_copy);

  engine.on_message(message(a.drop, kSession, {kSource, 0, 4321, 0, 0}));
  EXPECT_EQ(sent.size(), 2u) << "the finish waits for the handler";
  ASSERT_TRUE(handler.finish);
  handler.finish(true);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].message.type, a.finished);
  // XdndFinished goes to the source and names it as the message window; the session window travels
  // in data[0], as it does in the status.
  EXPECT_EQ(sent[2].message.window, kSource);
  EXPECT_EQ(sent[2].message.data[0], kSession);
  EXPECT_EQ(sent[2].message.data[1], 1u);
  EXPECT_EQ(sent[2].message.data[2], a.action_copy);
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"enter 1", "over 50,30", "drop 4321"}));
}

// Until the type list arrives the handler hears nothing, yet the source still gets a status for
// each position. The list then releases one enter and only the newest position, root (140, 145) as
// client (40, 45), and that replay sends the third status.
TEST_F(DropFixture, ManyTypesWaitForTheTypeListAndReplayTheLastPosition) {
  enter(5, 1);
  EXPECT_EQ(type_list_reads, std::vector<std::uint32_t>{kSource});
  position(120, 120);
  position(140, 145);
  ASSERT_EQ(sent.size(), 2u) << "every position is answered";
  EXPECT_TRUE(handler.calls.empty());
  engine.on_type_list(kSource, {1, 2, 3, 4});
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"enter 4", "over 40,45"}));
  EXPECT_EQ(sent.size(), 3u);
}

TEST_F(DropFixture, ForeignAndStaleMessagesChangeNothing) {
  // Version 2 lies below kOldestVersion, so no drag begins and the position after it gets no
  // status either.
  enter(2);  // too old a protocol
  position(150, 150);
  EXPECT_TRUE(sent.empty());

  engine.on_message(message(a.enter, 51, {kSource, 5u << 24, 1, 0, 0}));  // no session window
  EXPECT_TRUE(sent.empty());

  enter();
  // The drag belongs to kSource, so a position and a leave from window 8 must neither be answered
  // nor end it.
  position(150, 150, /*source=*/8);
  engine.on_message(message(a.leave, kSession, {8, 0, 0, 0, 0}));
  EXPECT_TRUE(sent.empty());
  // Root x 50 maps to no client point. The handler is still told, with an empty point, so that it
  // can drop any hover state.
  position(50, 50);  // over the frame
  EXPECT_EQ(handler.calls.back(), "over outside");

  // A new enter ends the drag before it; a drop without a drag is ignored.
  enter();
  engine.on_message(message(a.leave, kSession, {kSource, 0, 0, 0, 0}));
  // The leave before it has ended the drag, so this drop must add no "drop 1" to the log compared
  // below.
  engine.on_message(message(a.drop, kSession, {kSource, 0, 1, 0, 0}));
  // A source that dies mid-drag ends it as a leave; another window's end does not.
  enter();
  engine.source_gone(8);
  engine.source_gone(kSource);
  // In order: the first drag with its frame position, the leave forced by the second enter, the
  // second drag ended by its own leave, and the third ended by source_gone(kSource).
  // source_gone(8) adds nothing.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"enter 1", "over outside", "leave", "enter 1", "leave", "enter 1",
                                                     "leave"}));
}

// With the type list still outstanding the handler has had no enter, so it cannot take a drop. The
// engine sends a refusing XdndFinished itself, so the source is not left waiting.
TEST_F(DropFixture, ADropBeforeTheTypesIsRefusedAtOnce) {
  enter(5, 1);
  engine.on_message(message(a.drop, kSession, {kSource, 0, 1, 0, 0}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message.type, a.finished);
  EXPECT_EQ(sent[0].message.data[1], 0u);
  EXPECT_TRUE(handler.calls.empty());
}

TEST_F(DropFixture, AWindowGoneUnderTheDragRefusesItToTheEnd) {
  // Each way the window can go while an answer is in flight: the refresh
  // posted for it, a later position, the types arriving late, the drop.
  for (bool late_types : {false, true}) {
    // Both rounds use the same engine, so the second also shows that a refused drop leaves it
    // ready for a new enter.
    SCOPED_TRACE(late_types);
    sent.clear();
    handler.calls.clear();
    window_gone = false;
    handler.copy = true;
    enter(5, late_types ? 1 : 0);
    position(150, 130);
    window_gone = true;
    if (late_types) engine.on_type_list(kSource, {1, 2});
    engine.refresh(kSession);
    position(160, 130);
    engine.on_message(message(a.drop, kSession, {kSource, 0, 9, 0, 0}));
    ASSERT_FALSE(sent.empty());
    // With early types, sent[0] is the status accepted while the window still existed, so checking
    // starts at 1. With late types even the first status is a refusal. The last message is the
    // XdndFinished, checked separately.
    for (std::size_t i = late_types ? 0 : 1; i + 1 < sent.size(); ++i) {
      EXPECT_EQ(sent[i].message.type, a.status);
      EXPECT_EQ(sent[i].message.data[1] & 1, 0u) << i;
    }
    EXPECT_EQ(sent.back().message.type, a.finished);
    EXPECT_EQ(sent.back().message.data[1], 0u);
    // A vanished window gets no further calls, not even a leave; with late types it never got the
    // enter.
    EXPECT_EQ(handler.calls, (late_types ? std::vector<std::string>{}
                                         : std::vector<std::string>{"enter 1", "over 50,30"}));
  }
}

// --- source side --------------------------------------------------------

struct Listener : DragListener {
  std::vector<std::string> calls;
  std::optional<DragEnd> end;
  // Whether the mouse button was still down when the drag ended: true after an escape, false after
  // a release.
  bool held = false;
  void native_target(std::uint32_t w, RootPoint at) override {
    calls.push_back("native " + std::to_string(w) + " " + std::to_string(at.x));
  }
  void native_answer(std::uint32_t w, bool accepted) override {
    calls.push_back("answer " + std::to_string(w) + (accepted ? " yes" : " no"));
  }
  void own_window(std::optional<std::uint32_t> w, RootPoint at) override {
    calls.push_back(w ? "own " + std::to_string(*w) + " " + std::to_string(at.x) : "own none");
  }
  void native_drop(std::uint32_t w) override { calls.push_back("native drop " + std::to_string(w)); }
  void own_drop(std::uint32_t w) override { calls.push_back("own drop " + std::to_string(w)); }
  void ended(DragEnd e, bool button_held) override {
    end = e;
    held = button_held;
  }
};

// Four types are one more than XdndEnter can carry, so this engine has to point to the list on the
// source window. The listener and `a` are declared before the engine that is built from them.
struct DragFixture : ::testing::Test {
  Atoms a = test_atoms();
  Listener listener;
  std::vector<Sent> sent;
  DragEngine engine{a, kSource, {1, 2, 3, 4},
                    [this](std::uint32_t d, const ClientMessage& m) { sent.push_back({d, m}); }, listener};
  // Window 300 speaks version 5 behind kProxy and is not one of our own: messages name 300 but are
  // delivered to kProxy.
  DragTarget gtk{300, kProxy, 5, false};

  // Bit 0 is the acceptance, so 3 accepts and 2 refuses. Bit 1, set in both, asks in XDND for
  // positions to keep coming, and the rectangle fields stay zero.
  void status(std::uint32_t target, bool accept) {
    engine.on_message(message(a.status, kSource, {target, accept ? 3u : 2u, 0, 0, accept ? a.action_copy : 0}));
  }
  std::vector<std::uint32_t> types_sent() const {
    std::vector<std::uint32_t> t;
    for (const auto& s : sent) t.push_back(s.message.type);
    return t;
  }
};

// A second position may go out only after the status for the first. The motions at 11 and 12 wait,
// the later replacing the earlier, while the listener hears all three at once. The second status
// finds nothing waiting and sends nothing.
TEST_F(DragFixture, OnePositionInFlightThroughTheProxy) {
  engine.motion(gtk, {10, 10}, 1);
  engine.motion(gtk, {11, 10}, 2);
  engine.motion(gtk, {12, 10}, 3);
  ASSERT_EQ(types_sent(), (std::vector<std::uint32_t>{a.enter, a.position}));
  for (const auto& s : sent) {
    EXPECT_EQ(s.destination, kProxy);
    EXPECT_EQ(s.message.window, 300u);
    EXPECT_EQ(s.message.data[0], kSource);
  }
  EXPECT_EQ(sent[0].message.data[1], (5u << 24) | 1u) << "four types: the list is on the source window";
  EXPECT_EQ(unpack_point(sent[1].message.data[2]), (RootPoint{10, 10}));

  status(300, false);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(unpack_point(sent[2].message.data[2]), (RootPoint{12, 10})) << "only the newest waiting position";
  EXPECT_EQ(sent[2].message.data[3], 3u);
  status(300, true);
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"native 300 10", "native 300 11", "native 300 12",
                                                      "answer 300 no", "answer 300 yes"}));
}

struct ReleaseCase {
  const char* name;
  bool accept;            // the target's answer to the last position
  bool answer_after_release;
  std::optional<std::uint32_t> finished_flags;  // XdndFinished l[1], if it comes
  std::uint32_t version;
  DragEnd end;
};

// Each row is one drag to a target without a proxy, from motion to end. The flag in XdndFinished
// exists only from version 5 on, so with version 4 a zero there means nothing and the earlier
// accepting status decides.
TEST_F(DragFixture, ReleaseOutcomes) {
  const ReleaseCase cases[] = {
      {"accepted copy", true, false, 1u, 5, DragEnd::accepted},
      {"refused after the drop", true, false, 0u, 5, DragEnd::refused},
      {"version 4 trusts its status", true, false, 0u, 4, DragEnd::accepted},
      {"never accepted: leave", false, false, std::nullopt, 5, DragEnd::unaccepted},
      {"the answer comes after the release", true, true, 1u, 5, DragEnd::accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    std::vector<Sent> out;
    DragEngine e{a, kSource, {1}, [&](std::uint32_t d, const ClientMessage& m) { out.push_back({d, m}); }, l};
    DragTarget t{300, 300, c.version, false};
    e.motion(t, {5, 5}, 1);
    auto answer = [&] {
      e.on_message(message(a.status, kSource, {300, c.accept ? 1u : 0u, 0, 0, c.accept ? a.action_copy : 0}));
    };
    if (!c.answer_after_release) answer();
    // If the position is still unanswered, the release is only remembered; the status that follows
    // then picks between a drop and a leave.
    e.release(9);
    if (c.answer_after_release) {
      EXPECT_EQ(out.back().message.type, a.position) << "nothing is decided before the answer";
      answer();
    }
    if (c.accept) {
      ASSERT_EQ(out.back().message.type, a.drop);
      // The drop carries the time of the release, 9, not that of the motion, which was 1.
      EXPECT_EQ(out.back().message.data[2], 9u);
      EXPECT_TRUE(e.awaiting_finish());
      // Only accepting rows get here, and each of them sets finished_flags; the row without a
      // value takes the leave branch.
      e.on_message(message(a.finished, kSource, {300, *c.finished_flags, a.action_copy, 0, 0}));
    } else {
      EXPECT_EQ(out.back().message.type, a.leave);
    }
    EXPECT_EQ(l.end, c.end);
    EXPECT_FALSE(l.held);
    EXPECT_FALSE(e.running());
  }
}

// Crossing from a native window to our own sends XdndLeave to the first. From then on our windows
// are served through listener calls alone, with no X messages.
TEST_F(DragFixture, TargetChangesLeaveFirstAndOwnWindowsAreHandedOff) {
  DragTarget own{kSession, kSession, 5, true};
  DragTarget desktop{1, 1, 0, false};
  // The version 0 stands for a window that is not XdndAware. The listener is still told of it, as
  // "native 1 5".
  engine.motion(desktop, {5, 5}, 0);
  EXPECT_TRUE(sent.empty()) << "a window without XdndAware hears nothing";
  engine.motion(gtk, {10, 10}, 1);
  engine.motion(own, {20, 20}, 2);
  engine.motion(own, {21, 20}, 3);
  // A late status of the left target changes nothing.
  status(300, true);
  EXPECT_EQ(types_sent(), (std::vector<std::uint32_t>{a.enter, a.position, a.leave}));
  engine.release(4);
  EXPECT_TRUE(engine.awaiting_finish());
  // Our own window sends no XdndFinished, so the engine goes on waiting after own_drop until this
  // call supplies the outcome.
  engine.settle_own_drop(true);
  EXPECT_EQ(listener.end, DragEnd::accepted);
  EXPECT_EQ(listener.calls, (std::vector<std::string>{"native 1 5", "native 300 10", "own 50 20", "own 50 21",
                                                      "own drop 50"}));
}

TEST_F(DragFixture, EscapeAbortAndTimeoutsEndTheDrag) {
  engine.motion(gtk, {10, 10}, 1);
  engine.escape();
  EXPECT_EQ(types_sent().back(), a.leave);
  EXPECT_EQ(listener.end, DragEnd::escaped);
  EXPECT_TRUE(listener.held);
  engine.motion(gtk, {11, 10}, 2);
  // The three are the enter, the position and the leave sent by the escape.
  EXPECT_EQ(sent.size(), 3u) << "an ended drag sends nothing";

  struct Case {
    const char* name;
    bool accept;  // the target's answer before the release
    std::function<void(DragEngine&)> end;
    std::uint32_t last_sent;
    DragEnd heard;
    bool held;
  };
  // What times out depends on the row: without an earlier status it is the answer to the position,
  // with one it is the XdndFinished.
  auto release_and_wait = [](DragEngine& e) {
    e.release(2);
    e.timeout();
  };
  auto release_and_abort = [](DragEngine& e) {
    e.release(2);
    e.abort();
  };
  // Before the drop is sent, an ending tells the target with a leave. After it the drop stays the
  // last message, since the target has already been handed the data.
  const Case cases[] = {
      {"no answer to the release", false, release_and_wait, a.leave, DragEnd::unaccepted, false},
      {"no XdndFinished after the drop", true, release_and_wait, a.drop, DragEnd::timed_out, false},
      {"our side ends it while held", false, [](DragEngine& e) { e.abort(); }, a.leave, DragEnd::aborted, true},
      {"our side ends it after the drop", true, release_and_abort, a.drop, DragEnd::aborted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l;
    std::vector<Sent> out;
    DragEngine e{a, kSource, {1}, [&](std::uint32_t d, const ClientMessage& m) { out.push_back({d, m}); }, l};
    e.motion(gtk, {1, 1}, 1);
    if (c.accept) e.on_message(message(a.status, kSource, {300, 1, 0, 0, a.action_copy}));
    c.end(e);
    EXPECT_EQ(out.back().message.type, c.last_sent);
    EXPECT_EQ(l.end, c.heard);
    EXPECT_EQ(l.held, c.held);
    EXPECT_FALSE(e.running());
  }
}

}  // namespace
}  // namespace platform::xdnd
