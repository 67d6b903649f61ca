/*
 * Exercises a drag out of a session window, from the first question to the end of its data. The
 * gesture tests drive the request and answer rules directly. The fixture tests feed pointer motion
 * and XDND replies into an engine wired to a NativeDrag, record the outgoing messages and
 * confirmations, and compare the drag's events as text. The last test serves session data in
 * pieces on a running runtime.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/runtime.h"
#include "base/testing/test_runtime.h"
#include "desktop/native/drag_source/x11_drag_source.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "desktop/native/drag_source/drag_gesture.h"
#include "desktop/native/drag_source/native_drag.h"
#include "platform/xdnd/drag_engine.h"

namespace desktop::native {
namespace {

using platform::xdnd::DragTarget;
using Strings = std::vector<std::string>;

// An answer that passes the checks for a request on this window and input, so that a test can
// spoil single fields.
dtv1::DragStart start_for(std::uint64_t window, std::uint64_t input_seq) {
  dtv1::DragStart s;
  s.drag_id = "remote-1";
  s.source_window_id = window;
  s.input_seq = input_seq;
  s.mime_types = {"text/plain"};
  s.actions = {dtv1::DragAction::Copy};
  return s;
}

TEST(DragGestureTest, OnePressIsAskedAboutOnce) {
  DragGesture g;
  EXPECT_EQ(g.begin_source_request(0, 1, 1), std::nullopt);
  EXPECT_EQ(g.begin_source_request(9, 0, 1), std::nullopt);
  EXPECT_EQ(g.begin_source_request(9, 5, 4), std::nullopt) << "the press was not sent yet";
  auto first = g.begin_source_request(9, 3, 4);
  // Id 1 shows that the three refused calls above used up no number.
  EXPECT_EQ(first, (DragSourceRequest{1, 9, 4}));
  // Leaving the window again in the same press, or in another, asks nothing.
  EXPECT_EQ(g.begin_source_request(9, 3, 6), std::nullopt);
  // Refused because request 1 is still open, although press 7 itself was never asked about.
  EXPECT_EQ(g.begin_source_request(8, 7, 7), std::nullopt);
  // The wrong id must leave the pending request in place for the real answer below.
  EXPECT_FALSE(g.accept_source_response(2, {true, 9, 3}, true, true, start_for(9, 4))) << "a foreign answer";
  EXPECT_TRUE(g.pending());
  EXPECT_TRUE(g.accept_source_response(1, {true, 9, 3}, true, true, start_for(9, 4)));
  EXPECT_FALSE(g.pending());
  EXPECT_EQ(g.begin_source_request(9, 3, 8), std::nullopt) << "the settled press is not asked again";
  EXPECT_EQ(g.begin_source_request(9, 8, 8), (DragSourceRequest{2, 9, 8}));
}

// Each case spoils an otherwise acceptable answer, which must be refused and still use up the
// request.
TEST(DragGestureTest, AnswersThatCannotStartADrag) {
  struct Case {
    const char* name;
    PressState press;
    bool button_down;
    std::function<void(dtv1::DragStart&)> change;
  };
  const Case cases[] = {
      {"released", {true, 9, 3}, false, nullptr},
      {"another press", {true, 9, 4}, true, nullptr},
      {"no press", {false, 9, 3}, true, nullptr},
      {"another window", {true, 9, 3}, true, [](auto& s) { s.source_window_id = 8; }},
      {"another input", {true, 9, 3}, true, [](auto& s) { s.input_seq = 5; }},
      {"no id", {true, 9, 3}, true, [](auto& s) { s.drag_id.clear(); }},
      {"move only", {true, 9, 3}, true, [](auto& s) { s.actions = {dtv1::DragAction::Move, dtv1::DragAction::Link}; }},
      {"empty file offer only", {true, 9, 3}, true,
       [](auto& s) {
         // With no MIME type left, the offer stands alone, and its default entry count gives
         // nothing to drag.
         s.mime_types.clear();
         s.file_offer.emplace();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DragGesture g;
    ASSERT_TRUE(g.begin_source_request(9, 3, 4));
    auto s = start_for(9, 4);
    if (c.change) c.change(s);
    EXPECT_FALSE(g.accept_source_response(1, c.press, c.button_down, true, s));
    EXPECT_FALSE(g.pending()) << "the request is settled all the same";
  }
}

// Turns an event into one line so that a whole drag compares as a list of strings. Status lines
// leave out the sequence, and positions show x but not y.
std::string describe(const DragEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, drag_event::Enter>) {
          return "enter " + v.message.target_id + " " + std::to_string(v.message.sequence) + " window " +
                 std::to_string(v.message.window_id);
        } else if constexpr (std::is_same_v<T, drag_event::Position>) {
          return "position " + v.message.target_id + " " + std::to_string(v.message.sequence) + " at " +
                 std::to_string(v.message.x);
        } else if constexpr (std::is_same_v<T, drag_event::Leave>) {
          return "leave " + v.message.target_id + " " + std::to_string(v.message.sequence);
        } else if constexpr (std::is_same_v<T, drag_event::Drop>) {
          return "drop " + v.message.target_id + " " + std::to_string(v.message.sequence);
        } else if constexpr (std::is_same_v<T, drag_event::Status>) {
          return std::string("status ") + v.message.target_id + (v.message.accepted ? " yes" : " no");
        } else if constexpr (std::is_same_v<T, drag_event::Finish>) {
          // The action appears as its enum number; the expectations below pair 1 with an accepted
          // copy and 0 with a refusal.
          return std::string("finish ") + v.message.target_id + (v.message.accepted ? " accepted" : " refused") +
                 " action " + std::to_string(static_cast<int>(v.message.action)) +
                 (v.message.error ? " error " + v.message.error->message : "");
        } else if constexpr (std::is_same_v<T, drag_event::Forget>) {
          return "forget " + v.drag_id;
        } else {
          return "ended " + v.drag_id;
        }
      },
      e);
}

// Notes each outcome and replies at once with a preset answer, so the tests can read the resulting
// finish straight after the engine call.
struct Reference : RemoteDragReference {
  std::vector<DeliveryOutcome> confirmed;
  base::Result<bool, desktop::session::data::Status> answer = true;
  void confirm_files(DeliveryOutcome o,
                     std::function<void(base::Result<bool, desktop::session::data::Status>)> reply) override {
    confirmed.push_back(o);
    reply(answer);
  }
};

constexpr std::uint32_t kSource = 7, kDesktop = 1, kGtk = 300, kOwn = 50;

struct NativeDragFixture : ::testing::Test {
  base::testing::TestRuntime rt;
  platform::xdnd::Atoms a = [] {
    std::array<std::uint32_t, platform::xdnd::kAtomNames.size()> ids{};
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 100 + static_cast<std::uint32_t>(i);
    return platform::xdnd::Atoms::from(ids);
  }();
  std::vector<DragEvent> events;
  std::vector<platform::xdnd::ClientMessage> sent;
  std::shared_ptr<Reference> reference = std::make_shared<Reference>();
  std::shared_ptr<desktop::session::data::RemoteSourceStatus> status =
      std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr);
  std::optional<platform::xdnd::DragEngine> engine;
  std::shared_ptr<NativeDrag> drag = std::make_shared<NativeDrag>(NativeDrag::Setup{
      .drag_id = "remote-1",
      .status = status,
      .events = [this](DragEvent e) { events.push_back(std::move(e)); },
      .reference = reference,
      .locate = [](std::uint32_t w, platform::xdnd::RootPoint at) {
        // Any window but kOwn maps to 0, which the log shows as "window 0".
        return OwnWindow{w == kOwn ? 4242u : 0u, w == kOwn ? 6u : 0u, at.x, at.y};
      },
      .settle_own_drop = [this](bool accepted) { engine->settle_own_drop(accepted); },
      .runtime = rt.executor()});

  NativeDragFixture() {
    // Built once the drag exists, since the engine takes it by reference. Messages for X windows
    // are collected in sent instead of going out.
    engine.emplace(a, kSource, std::vector<std::uint32_t>{1},
                   [this](std::uint32_t, const platform::xdnd::ClientMessage& m) { sent.push_back(m); }, *drag);
  }
  void gtk_answers(bool accept) {
    // The fields follow XdndStatus: target window, accept bit, two words for the rectangle,
    // action.
    engine->on_message({kSource, a.status, {kGtk, accept ? 1u : 0u, 0, 0, accept ? a.action_copy : 0}});
  }
  Strings log() const {
    Strings out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
  }
};

// One counter runs on across targets: enter 1, position 2, leave 3, enter 4, drop 5. The two
// statuses before the drop use up no number, as its 5 shows.
TEST_F(NativeDragFixture, FromTheDesktopToAnApplicationThatTakesACopy) {
  DragTarget desktop{kDesktop, kDesktop, 0, false}, gtk{kGtk, kGtk, 5, false};
  engine->motion(desktop, {5, 5}, 1);
  engine->motion(desktop, {6, 5}, 2);
  engine->motion(gtk, {20, 5}, 3);
  gtk_answers(false);
  gtk_answers(true);  // hovering: no new position, one status per answer
  engine->release(4);
  ASSERT_EQ(sent.back().type, a.drop);
  // XdndFinished with the success bit set and copy as the action performed; until it arrives the
  // outcome is open.
  engine->on_message({kSource, a.finished, {kGtk, 1, a.action_copy, 0, 0}});
  EXPECT_EQ(log(), (Strings{"enter native-target-1 1 window 0", "position native-target-1 2 at 6",
                            "leave native-target-1 3", "enter native-target-2 4 window 0", "status native-target-2 no",
                            "status native-target-2 yes", "drop native-target-2 5",
                            "finish native-target-2 accepted action 1"}));
  EXPECT_EQ(reference->confirmed, std::vector<DeliveryOutcome>{DeliveryOutcome::accepted});
}

// Without a drop the session hears that the drag is over, not how a drop
// ended.
TEST_F(NativeDragFixture, AnEscapedDragIsForgotten) {
  DragTarget gtk{kGtk, kGtk, 5, false};
  engine->motion(gtk, {20, 5}, 1);
  engine->escape();
  EXPECT_EQ(sent.back().type, a.leave);
  EXPECT_EQ(log().back(), "forget remote-1");
  EXPECT_EQ(reference->confirmed, std::vector<DeliveryOutcome>{DeliveryOutcome::cancelled});
}

TEST_F(NativeDragFixture, ADragTheSessionEndedEndsHereWithoutAFinish) {
  DragTarget gtk{kGtk, kGtk, 5, false};
  engine->motion(gtk, {20, 5}, 1);
  // Ended before the abort, so the session's side is already over when the engine stops.
  status->end();  // the session's DragCancel
  engine->abort();
  EXPECT_EQ(sent.back().type, a.leave);
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(log().back(), "forget remote-1");
}

TEST_F(NativeDragFixture, AnErrorOfTheReferenceAfterADropIsReported) {
  // Set before the drop, because the reference replies inside confirm_files.
  reference->answer = base::make_unexpected(desktop::session::data::new_status(
      desktop::session::data::Code::unavailable, "the connection ended"));
  DragTarget gtk{kGtk, kGtk, 5, false};
  engine->motion(gtk, {20, 5}, 1);
  gtk_answers(true);
  engine->release(2);
  // The application reports success, yet the reference's error turns the finish into a refusal
  // with action 0.
  engine->on_message({kSource, a.finished, {kGtk, 1, a.action_copy, 0, 0}});
  EXPECT_EQ(log().back(), "finish native-target-1 refused action 0 error the connection ended");
}

TEST_F(NativeDragFixture, OwnWindowsAreHandedTheDrop) {
  DragTarget gtk{kGtk, kGtk, 5, false}, own{kOwn, kOwn, 5, true};
  engine->motion(gtk, {20, 5}, 1);
  engine->motion(own, {30, 5}, 2);
  engine->motion(own, {31, 5}, 3);
  // The session accepts the current sequence; the button goes up.
  dtv1::DragStatus s;
  s.target_id = "native-target-2";
  // The leave took 2 and the enter 3, so the move to x 31 is 4, and this status answers the newest
  // position.
  s.sequence = 4;
  s.accepted = true;
  status->record(s);
  engine->release(4);
  EXPECT_EQ(sent.back().type, a.leave) << "our own window hears no XDND";
  EXPECT_TRUE(engine->awaiting_finish());
  // Waiting alone must not end a drop already handed over; the log closes with "ended", not
  // "forget".
  rt.advance(std::chrono::seconds(5));
  status->record_finish(true);
  rt.run_until_idle();
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(log(), (Strings{"enter native-target-1 1 window 0", "leave native-target-1 2",
                            "enter native-target-2 3 window 4242", "position native-target-2 4 at 31",
                            "drop native-target-2 5", "ended remote-1"}));
  EXPECT_TRUE(reference->confirmed.empty()) << "the window's session completes it";
}

// A release within one round trip of the last move: the drop waits for the
// session's answer to that move, at most 30 seconds.
TEST_F(NativeDragFixture, AQuickReleaseOnAnOwnWindowWaitsForTheAnswerToTheLastMove) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::optional<bool> answer;  // the session's answer to the last move, 1 ms after the release
    bool end_first;              // the session ends the drag instead
    const char* last;
  };
  const Case cases[] = {
      {"accepted after the release", true, false, "ended remote-1"},
      {"refused after the release", false, false, "forget remote-1"},
      {"never answered", std::nullopt, false, "forget remote-1"},
      {"ended by the session", std::nullopt, true, "forget remote-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status, drag and engine are rebuilt for each case, since each case brings them to their
    // end.
    events.clear();
    reference->confirmed.clear();
    status = std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr);
    drag = std::make_shared<NativeDrag>(NativeDrag::Setup{
        .drag_id = "remote-1",
        .status = status,
        .events = [this](DragEvent e) { events.push_back(std::move(e)); },
        .reference = reference,
        .locate = [](std::uint32_t w, platform::xdnd::RootPoint at) {
          return OwnWindow{w == kOwn ? 4242u : 0u, 6u, at.x, at.y};
        },
        .settle_own_drop = [this](bool accepted) { engine->settle_own_drop(accepted); },
        .runtime = rt.executor()});
    engine.emplace(a, kSource, std::vector<std::uint32_t>{1},
                   [this](std::uint32_t, const platform::xdnd::ClientMessage& m) { sent.push_back(m); }, *drag);
    DragTarget own{kOwn, kOwn, 5, true};
    engine->motion(own, {30, 5}, 1);
    engine->motion(own, {31, 5}, 2);
    dtv1::DragStatus older;
    older.target_id = "native-target-1";
    older.sequence = 1;  // the enter's, not the last move's
    older.accepted = true;
    status->record(older);
    // At this point only sequence 1 has been accepted and the last move is 2, so the release has
    // to wait.
    engine->release(3);
    rt.advance(1ms);
    if (c.answer) {
      dtv1::DragStatus s = older;
      s.sequence = 2;
      s.accepted = *c.answer;
      status->record(s);
    }
    if (c.end_first) status->end();
    // Now 29.001 s after the release, still inside the 30 s limit; the extra second below makes
    // 30.001 s and passes it.
    rt.advance(29s);
    if (!c.answer && !c.end_first) {
      EXPECT_TRUE(engine->running()) << "still waiting for the session";
      rt.advance(1s);
    }
    // An empty optional compares unequal to true, so the unanswered and ended cases skip this
    // along with the refusal.
    if (c.answer == true) {
      EXPECT_EQ(log().back(), "drop native-target-1 3");
      status->record_finish(true);
    }
    rt.run_until_idle();
    EXPECT_FALSE(engine->running());
    EXPECT_EQ(log().back(), c.last);
  }
}

// Waits for the callback, which may run on the runtime's worker, and returns its result. Null
// means that the target is not served.
std::shared_ptr<platform::xdnd::DragBytes> fetched(SessionDragData& data, const std::string& target) {
  std::promise<std::shared_ptr<platform::xdnd::DragBytes>> got;
  data.fetch(target, [&](std::shared_ptr<platform::xdnd::DragBytes> b) { got.set_value(std::move(b)); });
  return got.get_future().get();
}

// Waits in the same way for at most max bytes from offset. No value means the read gave nothing; a
// shorter string means the data ran out.
std::optional<std::string> piece(platform::xdnd::DragBytes& bytes, std::uint64_t offset, std::size_t max) {
  std::promise<platform::xdnd::DragBytes::Piece> got;
  bytes.read(offset, max, [&](platform::xdnd::DragBytes::Piece p) { got.set_value(std::move(p)); });
  auto p = got.get_future().get();
  if (!p) return std::nullopt;
  return std::string(p->begin(), p->end());
}

TEST(SessionDragDataTest, ServesNativeTargetsInPiecesWhileItsLeaseLasts) {
  namespace data = desktop::session::data;
  base::Runtime runtime{base::Runtime::Options{.workers = 1}};
  Strings targets;
  // The repeated text type is offered once, text also goes out as UTF8_STRING, PNG also as BMP,
  // and the URI list is left out.
  for (const auto& f : SessionDragData::formats_for({"text/plain", "image/png", "text/plain", "text/uri-list"})) {
    targets.push_back(f.target);
  }
  EXPECT_EQ(targets, (Strings{"UTF8_STRING", "text/plain", "image/png", "image/bmp"}));

  data::DataLease lease;
  auto formats = SessionDragData::formats_for({"text/plain"});
  SessionDragData text(std::make_shared<data::testing::BytesSource>("grüße"), formats, lease, runtime.executor());
  // 0xFC can never begin a UTF-8 sequence, so this text cannot be served as UTF8_STRING.
  SessionDragData broken(std::make_shared<data::testing::BytesSource>("gr\xfc\xdf"), formats, lease, runtime.executor());
  EXPECT_EQ(fetched(text, "image/png"), nullptr) << "not offered";
  EXPECT_EQ(fetched(broken, "UTF8_STRING"), nullptr) << "not UTF-8";

  // The registry is shared by the process, so the counts below hold only while no other operation
  // is running.
  auto& registry = data::DataOperationRegistry::process();
  auto bytes = fetched(text, "UTF8_STRING");
  ASSERT_TRUE(bytes);
  // The letters g, r and e take one byte each, ü and ß two: 7 in all. Offset 2 with 4 bytes thus
  // covers exactly üß, and offset 6 leaves one byte.
  EXPECT_EQ(bytes->length(), 7u);
  EXPECT_EQ(piece(*bytes, 2, 4), "üß");
  EXPECT_EQ(piece(*bytes, 6, 64), "e") << "fewer only at the end";
  EXPECT_EQ(registry.running(), 1u) << "counted while it is served";
  // Letting go of the last reference ends the operation, hence the zero.
  bytes.reset();
  EXPECT_EQ(registry.running(), 0u);

  // Closed for maintenance: a drag's reads are still served, uncounted.
  std::optional<data::MaintenanceHold> hold;
  std::promise<void> closed;
  // The lambda takes its variables as parameters: the coroutine frame keeps those, while captures
  // would die with the temporary lambda when this statement ends.
  base::spawn_detached(runtime.executor(), [](data::DataOperationRegistry& r, std::optional<data::MaintenanceHold>& out,
                                              std::promise<void>& done) -> base::Task<void> {
    // The hold lives outside the coroutine, so the registry stays closed until hold is reset.
    out.emplace(co_await r.drain());
    done.set_value();
  }(registry, hold, closed));
  closed.get_future().wait();
  auto during = fetched(text, "text/plain");
  ASSERT_TRUE(during);
  EXPECT_EQ(piece(*during, 0, 64), "grüße");
  EXPECT_EQ(registry.running(), 0u);
  hold.reset();

  // Cancelling stops both the bytes already handed out and new fetches.
  lease.cancel();
  EXPECT_EQ(piece(*during, 0, 64), std::nullopt) << "nothing once the drag's lease ended";
  EXPECT_EQ(fetched(text, "text/plain"), nullptr);
}

}  // namespace
}  // namespace desktop::native
