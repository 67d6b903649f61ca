/*
 * Drives DropTarget with the calls the X side makes (enter, over, leave, drop) and plays the
 * session by recording answers on the status that the Declare event carries. Events are collected
 * as they are sent and mostly compared as short strings, so both their order and their sequence
 * numbers are checked. Time limits are reached by advancing the test runtime's clock, not by
 * sleeping, and closures for the engine's thread run inline. The fixture's helpers look at the
 * first declaration in the collected events, so a test that starts another drag and uses them
 * clears the events first. The last test reads URI lists through UriListFiles alone.
 */
#include "desktop/native/drop_target/drop_target.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "base/testing/test_runtime.h"
#include "desktop/native/drop_target/uri_list_files.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::native {
namespace {

using platform::xdnd::ClientPoint;
using platform::xdnd::DropOffer;
using Strings = std::vector<std::string>;
// Type ids made up for the fixture: its open_drop maps kText to "text/plain" and anything else to
// "text/uri-list".
constexpr std::uint32_t kText = 1, kUris = 2;

// One line of text per event, so a whole exchange can be compared as a list of strings. Declare
// shows " files" only when a file source came with it, which is how a test tells a file drag from
// a text drag.
std::string describe(const DropEvent& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, drop_event::Declare>) {
          return "declare " + v.drag_id + (v.files ? " files" : "");
        } else if constexpr (std::is_same_v<T, drop_event::Enter>) {
          const auto& m = v.message;
          return "enter " + m.drag_id + " " + m.target_id + " " + std::to_string(m.sequence) + " at " +
                 std::to_string(m.x) + "," + std::to_string(m.y) + " window " + std::to_string(m.window_id) +
                 " resize " + std::to_string(m.resize_counter);
        } else if constexpr (std::is_same_v<T, drop_event::Position>) {
          return "position " + std::to_string(v.message.sequence) + " at " + std::to_string(v.message.x) + "," +
                 std::to_string(v.message.y);
        } else if constexpr (std::is_same_v<T, drop_event::Leave>) {
          return "leave " + v.message.target_id + " " + std::to_string(v.message.sequence);
        } else if constexpr (std::is_same_v<T, drop_event::Drop>) {
          return "drop " + v.message.target_id + " " + std::to_string(v.message.sequence);
        } else {
          // Forget lands here as the last alternative. The error's code and message are added only
          // when there is one: a drag that simply left gives "forget drag-1", a failed drop
          // "forget drag-1 9 the target did not accept the files".
          return "forget " + v.drag_id + (v.error ? " " + std::to_string(v.error->code) + " " + v.error->message : "");
        }
      },
      e);
}

// The target is the last member and so is destroyed first. Its destructor may still end a drag,
// which sends Leave and Forget into events and uses the registry's guard, so both must outlive it.
struct Fixture : ::testing::Test {
  base::testing::TestRuntime rt;
  std::vector<DropEvent> events;
  int answer_changes = 0;
  std::shared_ptr<data::DataOperationRegistry> registry = data::DataOperationRegistry::create_for_testing();
  DropTarget target{DropTarget::Setup{
      .window_id = 77,
      .events = [this](DropEvent e) { events.push_back(std::move(e)); },
      .resize_counter = [] { return std::uint64_t{3}; },
      .open_drop = [](const DropOffer& o) -> base::Result<NativeDrop, std::string> {
        // The null timestamp is allowed: DropTarget tests it before each call. With no files
        // member set, a drop has files only when its types include "text/uri-list".
        NativeDrop d{{}, std::make_shared<data::testing::BytesSource>("hello"), nullptr};
        for (auto t : o.types) d.mime_types.push_back(t == kText ? "text/plain" : "text/uri-list");
        return d;
      },
      .file_source = [](std::shared_ptr<data::DataSource> s) -> std::shared_ptr<DroppedFileSource> {
        return std::make_shared<UriListFiles>(std::move(s), "");
      },
      .runtime = rt.executor(),
      .post_to_engine = [](std::function<void()> f) { f(); },
      .answer_changed = [this] { ++answer_changes; },
      .registry = registry.get()}};

  Strings log() const {
    Strings out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
  }
  // The status of the first declared drag still in events, or null when none was declared. This is
  // the same object DropTarget reads, so recording on it changes what answer() returns.
  std::shared_ptr<data::RemoteSourceStatus> status() const {
    for (const auto& e : events) {
      if (auto* d = std::get_if<drop_event::Declare>(&e)) return d->status;
    }
    return nullptr;
  }
  // Gives "drag-1/target-2" from the first Enter; callers split it at the slash.
  std::string ids() const {
    for (const auto& e : events) {
      if (auto* d = std::get_if<drop_event::Enter>(&e)) return d->message.drag_id + "/" + d->message.target_id;
    }
    return {};
  }
  // Records the session's answer for one point. An empty target_id means the declared target,
  // "target-2" out of "drag-1/target-2". A drag must be declared first, because status() is
  // dereferenced unchecked by the helper itself.
  void session_answers(std::uint64_t sequence, bool accepted, std::string target_id = "") {
    dtv1::DragStatus s;
    s.target_id = target_id.empty() ? ids().substr(ids().find('/') + 1) : target_id;
    s.sequence = sequence;
    s.accepted = accepted;
    status()->record(s);
  }
};

// First in this binary: the process's counter starts here.
TEST_F(Fixture, LocalDragsAreNumberedFromOneCounter) {
  target.enter(DropOffer{5, 5, {kText}});
  target.over(ClientPoint{1, 1}, 0);
  EXPECT_EQ(ids(), "drag-1/target-2");
  target.leave();
  // Without this, ids() would find the first drag's Enter again and never see the second one.
  events.clear();
  target.enter(DropOffer{5, 5, {kText}});
  target.over(ClientPoint{1, 1}, 0);
  EXPECT_EQ(ids(), "drag-3/target-4");
}

TEST_F(Fixture, TextWaitsForTheSessionFilesAreCopiedAtOnce) {
  target.enter(DropOffer{5, 5, {kText}});
  // A call without a point returns before the pending offer is consumed, so the next call with a
  // point can still declare the drag.
  EXPECT_FALSE(target.over(std::nullopt, 0)) << "over the frame nothing is declared";
  EXPECT_TRUE(events.empty());
  // The first point inside declares the drag with sequence 1. Text has no COPY before the
  // session's answer, so the result is false.
  EXPECT_FALSE(target.over(ClientPoint{10, 20}, 0));
  auto d = ids();
  EXPECT_FALSE(target.over(ClientPoint{10, 20}, 0));  // the same point: nothing sent
  session_answers(1, true);
  EXPECT_EQ(answer_changes, 1);
  EXPECT_TRUE(target.answer());
  // The move raises the sequence to 2 while the session's acceptance names 1, so copy() no longer
  // counts it.
  EXPECT_FALSE(target.over(ClientPoint{11, 20}, 0)) << "a new point needs a new answer";
  session_answers(2, false);
  EXPECT_FALSE(target.answer());
  EXPECT_FALSE(target.over(std::nullopt, 0)) << "outside the client area: nothing sent";
  EXPECT_EQ(log(), (Strings{"declare " + d.substr(0, d.find('/')),
                            "enter " + d.substr(0, d.find('/')) + " " + d.substr(d.find('/') + 1) +
                                " 1 at 10,20 window 77 resize 3",
                            "position 2 at 11,20"}));

  // A new drag ends the one before it, and files answer COPY before the session does.
  events.clear();
  // The earlier drag was never left, so enter() itself has to end it before keeping the new offer.
  target.enter(DropOffer{6, 5, {kUris}});
  EXPECT_TRUE(target.over(ClientPoint{1, 1}, 0));
  // Leave and Forget of the old drag, then Declare and Enter of the new one.
  ASSERT_EQ(events.size(), 4u);
  // A Leave takes the number after the last one sent: the old drag stood at sequence 2, so 3.
  EXPECT_EQ(describe(events[0]), "leave " + d.substr(d.find('/') + 1) + " 3");
  EXPECT_EQ(describe(events[1]), "forget " + d.substr(0, d.find('/')));
  EXPECT_NE(describe(events[2]).find(" files"), std::string::npos);
  // The refusal names the current target and sequence, which ends the early COPY that a file drag
  // gets.
  session_answers(1, false);
  EXPECT_FALSE(target.answer()) << "until the session refuses this point";
}

// One drop and the session's behaviour around it. An empty accept_after_s means the session never
// answers the point, an empty finish that it never reports how the drop ended.
struct DropCase {
  const char* name;
  std::uint32_t type;
  std::optional<int> accept_after_s;  // the session accepts the point then
  std::optional<bool> finish;         // the session's DragFinish, right after the drop
  bool accepted;                      // our XdndFinished
  bool dropped;                       // a DragDrop went out
  const char* forgotten = "";         // else why the drag ends without a drop
  bool ended_first = false;           // the session ends the drag before it answers
};

// Text must be accepted before a DragDrop goes out, while files go out at once. After that, a
// missing finish counts as taken for files only. One 30 second deadline covers both waits.
TEST_F(Fixture, DropsWaitForTheSessionAtMostThirtySeconds) {
  const DropCase cases[] = {
      {"text accepted after 10 s", kText, 10, true, true, true},
      {"text refused at the finish", kText, 0, false, false, true},
      {"text never answered", kText, std::nullopt, std::nullopt, false, false,
       "9 the target did not accept the files"},
      {"text answered too late", kText, 31, std::nullopt, false, false, "9 the target did not accept the files"},
      {"text ended by the session", kText, std::nullopt, std::nullopt, false, false,
       "10 the file transfer ended before the drop", true},
      {"files without a finish", kUris, std::nullopt, std::nullopt, true, true},
      {"files refused at the finish", kUris, std::nullopt, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // status() and ids() must find this case's drag, not the one of the case before.
    events.clear();
    target.enter(DropOffer{5, 5, {c.type}});
    target.over(ClientPoint{4, 4}, 0);
    auto start = rt.clock().now();
    std::optional<bool> finished;
    target.drop(0, [&](bool a) { finished = a; });
    // Ending comes before the runtime is driven again, so the wait for acceptance finds an ended
    // drag and reports code 10 instead of 9.
    if (c.ended_first) status()->end();
    if (c.accept_after_s) {
      rt.advance(std::chrono::seconds(*c.accept_after_s));
      // The point was reported once, so the drop waits for an answer to sequence 1. In the late
      // case the clock has already moved 31 s, past the deadline, and this acceptance changes
      // nothing.
      session_answers(1, true);
    }
    // Lets the accepted drop send its DragDrop and start waiting for the outcome before the finish
    // is recorded.
    rt.run_until_idle();
    if (c.finish) {
      status()->record_finish(*c.finish);
      rt.run_until_idle();
    }
    // Passes the 30 second limit from any state, so a case without an answer or a finish is
    // settled too.
    rt.advance(std::chrono::seconds(31));
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(*finished, c.accepted);
    auto l = log();
    // rfind with position 0 matches only at the start of the string, so this looks for the "drop "
    // prefix.
    bool dropped = std::any_of(l.begin(), l.end(), [](const std::string& s) { return s.rfind("drop ", 0) == 0; });
    EXPECT_EQ(dropped, c.dropped);
    if (!c.dropped) {
      ASSERT_GE(l.size(), 2u);
      // A drag that ends without a drop sends Leave and then Forget, and nothing after them.
      EXPECT_EQ(l[l.size() - 2].substr(0, 6), "leave ");
      EXPECT_EQ(l.back().substr(0, 7), "forget ");
      // Position 7 is where the drag id starts, so the next space ends it: "forget drag-5 9 the
      // target..." leaves "9 the target...".
      EXPECT_EQ(l.back().substr(l.back().find(' ', 7) + 1), c.forgotten);
    }
    // The late case advances most: 31 s before the answer and 31 s after it, 62 in all.
    EXPECT_LE(rt.clock().now() - start, std::chrono::seconds(62));
  }
}

TEST_F(Fixture, ADropWithoutADeclaredDragIsRefusedAtOnce) {
  std::optional<bool> finished;
  target.enter(DropOffer{5, 5, {kText}});  // never moved inside
  target.drop(0, [&](bool a) { finished = a; });
  // drop() returns without starting a wait, and the destructor of its FinishOnce answers false. As
  // post_to_engine runs inline, the result is there as soon as drop() returns.
  EXPECT_EQ(finished, false);
  EXPECT_TRUE(events.empty());
}

// Maintenance that closed the registry waits for nothing new, but a drag
// that comes meanwhile still reaches the session, uncounted.
TEST_F(Fixture, ADragDuringMaintenanceRunsUncounted) {
  std::optional<data::MaintenanceHold> hold;
  // The registry and the result are passed as parameters, not captured: the lambda object is a
  // temporary, and captures would be gone when the coroutine resumes after it.
  rt.spawn([](data::DataOperationRegistry& r, std::optional<data::MaintenanceHold>& out) -> base::Task<void> {
      out.emplace(co_await r.drain());
    }(*registry, hold)).detach();
  // Nothing is counted yet, so the drain can finish and hand over its hold.
  rt.run_until_idle();
  ASSERT_TRUE(hold);
  target.enter(DropOffer{5, 5, {kText}});
  target.over(ClientPoint{1, 1}, 0);
  ASSERT_EQ(log().size(), 2u) << "the drag is declared";
  // The registry gave no guard for this drag, and declare() goes on without one.
  EXPECT_EQ(registry->running(), 0u);
  target.leave();
  hold.reset();
  target.enter(DropOffer{5, 5, {kText}});
  target.over(ClientPoint{1, 1}, 0);
  // The declared drag keeps its guard until it is released, so it counts for as long as it is over
  // the window.
  EXPECT_EQ(registry->running(), 1u) << "counted again once maintenance let go";
  target.leave();
}

// A saved-files source that never saves: the test sees whether it was asked.
class SavedFiles final : public DroppedFileSource {
 public:
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override {
    // A fixed path that shows which source answered; no such file is made.
    co_return std::vector<std::string>{"/saved"};
  }
};

// A source that lists its files and can also save them: the listed files
// when they are this machine's, else the saved ones.
TEST(DropTargetFiles, ListedFilesOfThisMachineComeBeforeSavedOnes) {
  base::testing::TestRuntime rt;
  // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
  char tmpl[] = "/tmp/drop-listed-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/here.txt") << "x";
  // In the second case the list holds only a web link, which gives no local path, so paths() has
  // to fall back to the saved files.
  struct Case {
    const char* name;
    std::string listed;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"a file here", platform::xdnd::file_uri_from_path(dir + "/here.txt") + "\r\n", {dir + "/here.txt"}},
      {"only links", "https://example.org/a\r\n", {"/saved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<DroppedFileSource> files;
    auto registry = data::DataOperationRegistry::create_for_testing();
    DropTarget target{DropTarget::Setup{
        .window_id = 1,
        .events =
            [&](DropEvent e) {
              // Declare hands over the combined file source, so the test keeps it from there and
              // asks it as the session would.
              if (auto* d = std::get_if<drop_event::Declare>(&e)) files = d->files;
            },
        .open_drop = [&](const DropOffer&) -> base::Result<NativeDrop, std::string> {
          // Both kinds are offered: the URI list through the data source and SavedFiles as the
          // drop's own files. The two nulls are the timestamp and dropped callbacks.
          return NativeDrop{{"text/uri-list"}, std::make_shared<data::testing::BytesSource>(c.listed), nullptr,
                            std::make_shared<SavedFiles>(), nullptr};
        },
        .file_source = [](std::shared_ptr<data::DataSource> s) -> std::shared_ptr<DroppedFileSource> {
          return std::make_shared<UriListFiles>(std::move(s), "");
        },
        .runtime = rt.executor(),
        .post_to_engine = [](std::function<void()> f) { f(); },
        .registry = registry.get()}};
    target.enter(DropOffer{5, 5, {kUris}});
    target.over(ClientPoint{1, 1}, 0);
    ASSERT_TRUE(files);
    auto ran = rt.run(files->paths());
    ASSERT_TRUE(ran);
    // The outer check is for the run itself, this one for the Result that paths() returned.
    ASSERT_TRUE(*ran) << ran->error().message;
    EXPECT_EQ(**ran, c.paths);
    target.leave();
  }
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// At scale 2 (Xft.dpi 192) a window pixel is half a logical pixel, as for
// the pointer; the drag's reads name its latest XDND time.
TEST(DropTargetScale, PointsReachTheSessionInLogicalPixels) {
  base::testing::TestRuntime rt;
  auto registry = data::DataOperationRegistry::create_for_testing();
  std::vector<DropEvent> events;
  std::vector<std::uint32_t> times;
  // No file_source, resize_counter or answer_changed is set: the drag then has no files and its
  // resize counter is 0.
  DropTarget target{DropTarget::Setup{
      .window_id = 1,
      .events = [&](DropEvent e) { events.push_back(std::move(e)); },
      .scale = 2.0,
      .open_drop = [&](const DropOffer&) -> base::Result<NativeDrop, std::string> {
        return NativeDrop{{"text/plain"}, std::make_shared<data::testing::BytesSource>("x"),
                          [&](std::uint32_t t) { times.push_back(t); }};
      },
      .runtime = rt.executor(),
      .post_to_engine = [](std::function<void()> f) { f(); },
      .registry = registry.get()}};
  target.enter(DropOffer{5, 5, {kText}});
  target.over(ClientPoint{200, 100}, 11);
  // 201 / 2 and 101 / 2 round down to 100 and 50, the point already declared, so the sequence
  // stays at 1.
  target.over(ClientPoint{201, 101}, 12);  // the same logical point: nothing sent
  // 203 / 2 and 99 / 2 round down to 101 and 49, which is sent as sequence 2.
  target.over(ClientPoint{203, 99}, 13);
  target.drop(14, [](bool) {});
  rt.run_until_idle();
  Strings got;
  for (const auto& e : events) got.push_back(describe(e));
  ASSERT_GE(got.size(), 3u);
  EXPECT_NE(got[1].find(" at 100,50 "), std::string::npos) << got[1];
  EXPECT_EQ(got[2], "position 2 at 101,49");
  // The time is passed on even when the point did not change (12), and once more by the drop
  // itself (14).
  EXPECT_EQ(times, (std::vector<std::uint32_t>{11, 12, 13, 14}));
}

TEST(UriListFilesTest, GivesOnlyLocalFilesAndFolders) {
  char tmpl[] = "/tmp/xdnd-files-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::ofstream(dir + "/a.txt") << "a";
  ASSERT_EQ(mkdir((dir + "/d").c_str(), 0700), 0);
  // The third URI names another host, "elsewhere", while the reader below is told it is "here", so
  // that path must not come back although the file exists.
  auto list = platform::xdnd::format_uri_list({platform::xdnd::file_uri_from_path(dir + "/a.txt"),
                                               platform::xdnd::file_uri_from_path(dir + "/d"),
                                               "file://elsewhere" + dir + "/a.txt"});
  base::testing::TestRuntime rt;
  UriListFiles files(std::make_shared<data::testing::BytesSource>(list), "here");
  auto got = rt.run(files.paths());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (Strings{dir + "/a.txt", dir + "/d"}));

  // The same reader takes the file manager's copy format when that media type is named.
  UriListFiles copied(std::make_shared<data::testing::BytesSource>(
                          platform::xdnd::format_gnome_copied_files({platform::xdnd::file_uri_from_path(dir + "/a.txt")})),
                      "here", "x-special/gnome-copied-files");
  auto copied_paths = rt.run(copied.paths());
  ASSERT_TRUE(copied_paths && *copied_paths);
  EXPECT_EQ(**copied_paths, Strings{dir + "/a.txt"});

  UriListFiles bad(std::make_shared<data::testing::BytesSource>("no uri here"), "here");
  auto refused = rt.run(bad.paths());
  // The run succeeds but its Result is an error: text without a URI is refused, not read as an
  // empty list.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().code, 15);
  EXPECT_EQ(std::system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
}  // namespace desktop::native
