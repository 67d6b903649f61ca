/*
 * Drives the drop targets over a real X display, with a GTK peer process dragging by pointer or
 * with XDND messages sent by hand. FakeSession plays the session: a declaration gives it the
 * status and sources, it accepts the enter and position events through that status, and a drop
 * starts a coroutine that reads the files and text. The test waits on a condition variable until
 * the results are stored, and shares that state with the event callback under one mutex. The tests
 * need a reachable X server and the built GTK peer.
 */
#include "desktop/seamless/drop_target/x11_drop_targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <xcb/xcb.h>

#include <sys/stat.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>

#include "base/runtime.h"
#include "desktop/seamless/drop_target/uri_list_files.h"
#include "platform/xdnd/testing/peer_process.h"
#include "platform/xdnd/testing/xcb_client.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::seamless {
namespace {

using platform::xdnd::testing::drag_pointer;
using platform::xdnd::testing::intern_atom;
using platform::xdnd::testing::PeerProcess;
using platform::xdnd::testing::plain_window;
using platform::xdnd::testing::send_client_message;

// A session that accepts every point, reads the dropped files and finishes.
struct FakeSession {
  explicit FakeSession(base::Runtime& r) : runtime(r) {}
  base::Runtime& runtime;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> kinds;
  std::shared_ptr<data::RemoteSourceStatus> status;
  std::shared_ptr<DroppedFileSource> files;
  std::shared_ptr<data::DataSource> source;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::string> text;

  // Relies on the declaration coming first: accept() uses the status stored from it, and the
  // position branch looks at the last entry of `kinds`.
  void on(DropEvent e) {
    std::lock_guard lock(mu);
    if (auto* d = std::get_if<drop_event::Declare>(&e)) {
      kinds.push_back("declare");
      status = d->status;
      files = d->files;
      source = d->source;
    } else if (auto* en = std::get_if<drop_event::Enter>(&e)) {
      kinds.push_back("enter");
      accept(en->message.target_id, en->message.sequence);
    } else if (auto* p = std::get_if<drop_event::Position>(&e)) {
      // A run of positions is noted once, so a drag with many pointer steps still reads declare,
      // enter, position, drop.
      if (kinds.back() != "position") kinds.push_back("position");
      accept(p->message.target_id, p->message.sequence);
    } else if (std::get_if<drop_event::Drop>(&e)) {
      kinds.push_back("drop");
      // Run on the runtime and not here, because the mutex is held in this callback and the
      // coroutine takes it again to store its results.
      base::spawn_detached(runtime.executor(), read_files());
    } else if (std::get_if<drop_event::Leave>(&e)) {
      kinds.push_back("leave");
    } else {
      kinds.push_back("forget");
    }
    cv.notify_all();
  }
  // A drag from the GTK peer onto the session window, and the wait for its
  // files' paths; false after 15 seconds.
  bool dragged_from(const platform::xdnd::testing::PeerRect& peer, std::unique_lock<std::mutex>& lock) {
    // The drag makes events arrive, and on() needs this mutex. The caller holds it on entry and
    // has it again on return, so it can go on to inspect the session.
    lock.unlock();
    // Pressed 50 pixels inside the peer and moved to 800,200, which is 100 right of and 100 below
    // the origin 700,100 the tests give the session window.
    drag_pointer(peer.x + 50, peer.y + 50, 800, 200);
    lock.lock();
    // The predicate also catches a result stored before the wait began. A caller that drags twice
    // must clear `paths` in between.
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return paths.has_value(); });
  }
  void accept(const std::string& target, std::uint64_t sequence) {
    dtv1::DragStatus s;
    // The target and sequence are echoed from the event, tying the answer to the point it is for.
    s.target_id = target;
    s.sequence = sequence;
    s.accepted = true;
    status->record(s);
  }
  base::Task<void> read_files() {
    auto got = co_await files->paths();
    // The text travels in chunks (INCR): it is larger than one property.
    auto text_read = co_await source->read("text/plain");
    // A failed read is kept as text, so a failing comparison shows the reason. The direct save
    // test does not check the text at all.
    std::string t = text_read ? std::string() : "error: " + text_read.error().message;
    if (text_read) {
      for (std::uint64_t at = 0; at < (*text_read)->length();) {
        auto chunk = (*text_read)->read_chunk(at, data::kStoreIoLimit);
        // Without this exit an empty chunk would leave `at` unchanged and the loop would never
        // end. A text cut short here fails the size check in the test.
        if (!chunk || chunk->empty()) break;
        t.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
        at += chunk->size();
      }
    }
    {
      // Both results are stored under one lock, so a test that sees `paths` set can read `text` as
      // well. A failed file read becomes a single "error: ..." entry, which shows up in the
      // comparison.
      std::lock_guard lock(mu);
      paths = got ? *got : std::vector<std::string>{"error: " + got.error().message};
      text = std::move(t);
    }
    // Recorded after both reads, when nothing here needs the drag's data any more.
    status->record_finish(true);
    cv.notify_all();
  }
};

TEST(X11DropTargetsTest, AGtkDragReachesTheSessionAsPathsAndText) {
  auto thread = platform::x11data::DataThread::start();
  ASSERT_TRUE(thread) << thread.error();
  base::Runtime runtime(base::Runtime::Options{.workers = 1});

  // A stand-in for an SDL session window, on a connection of its own.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t session_window = plain_window(c, 700, 100);

  // Declared before the targets, so it is destroyed after them: their event callback refers to it.
  FakeSession session(runtime);
  X11DropTargets targets(**thread, runtime.executor());
  targets.add(session_window, X11DropTargets::Window{.window_id = 42,
                                                     .events = [&](DropEvent e) { session.on(std::move(e)); },
                                                     .resize_counter = [] { return std::uint64_t{0}; },
                                                     .file_source = [](std::shared_ptr<data::DataSource> source)
                                                         -> std::shared_ptr<DroppedFileSource> {
                                                       return std::make_shared<UriListFiles>(
                                                           std::move(source), platform::xdnd::local_host_name());
                                                     }});

  char tmpl[] = "/tmp/xdnd-gtk-drop-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // The space cannot stand raw in a URI, so the path matches below only if the URI's escaping is
  // undone.
  std::string file = dir + "/dropped file.txt";
  std::ofstream(file) << "content";
  // 1,048,576 bytes with every 97th changed by its position: offset 0 gets 'a', 97 gets 't' (97 %
  // 26 = 19), 194 gets 'm'. Lost or swapped chunks therefore show, which a run of one letter would
  // hide.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  std::ofstream(dir + "/text") << big;
  // Set before the peer is started, so that its environment already names the text file.
  setenv("XDND_PEER_TEXT_FILE", (dir + "/text").c_str(), 1);
  PeerProcess gtk({XDND_GTK_PEER, "source", "100", "100", platform::xdnd::file_uri_from_path(file)});
  auto rect = gtk.ready();
  ASSERT_TRUE(rect);

  {
    // Held through the checks, since other threads write the fields they read.
    std::unique_lock lock(session.mu);
    ASSERT_TRUE(session.dragged_from(*rect, lock)) << "events: " << session.kinds.size();
    EXPECT_EQ(*session.paths, std::vector<std::string>{file});
    ASSERT_TRUE(session.text);
    EXPECT_EQ(session.text->size(), big.size());
    EXPECT_TRUE(*session.text == big) << session.text->substr(0, 80);
    EXPECT_EQ(session.kinds.front(), "declare");
    EXPECT_EQ(session.kinds[1], "enter");
    // With "drop" last, no leave or forget had followed it by then.
    EXPECT_EQ(session.kinds.back(), "drop");
  }
  // Taken off while the window still exists: the server destroys a client's windows when its
  // connection closes.
  targets.remove(session_window);
  xcb_disconnect(c);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// Positions are found in the window without asking the server each time:
// where the window lies is learnt once and learnt again when it moves.
TEST(X11DropTargetsTest, PositionsFollowAWindowThatMovesDuringTheDrag) {
  auto thread = platform::x11data::DataThread::start();
  ASSERT_TRUE(thread) << thread.error();
  base::Runtime runtime(base::Runtime::Options{.workers = 1});
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_window_t session_window = plain_window(c, 700, 100), source_window = plain_window(c, 100, 100);
  // These stand before `targets` for the same reason as a session would: the callback refers to
  // them until the targets are gone.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::int32_t> xs;
  X11DropTargets targets(**thread, runtime.executor());
  targets.add(session_window, X11DropTargets::Window{.window_id = 44,
                                                     .events =
                                                         [&](DropEvent e) {
                                                           // Enter and position both record their x, because
                                                           // the first point of a drag arrives with the enter
                                                           // event. Other events only wake the waiter.
                                                           std::lock_guard lock(mu);
                                                           if (auto* en = std::get_if<drop_event::Enter>(&e)) {
                                                             xs.push_back(en->message.x);
                                                           } else if (auto* p = std::get_if<drop_event::Position>(&e)) {
                                                             xs.push_back(p->message.x);
                                                           }
                                                           cv.notify_all();
                                                         },
                                                     .resize_counter = [] { return std::uint64_t{0}; }});
  xcb_window_t proxy = XCB_NONE;
  // add() merely posts its work, so the window may not be registered yet. The property is polled
  // up to 200 times at 5 ms, about one second, and counts only once it holds a 4-byte window id.
  for (int i = 0; i < 200 && proxy == XCB_NONE; ++i) {
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, session_window, intern_atom(c, "XdndProxy"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (r && xcb_get_property_value_length(r) == 4) proxy = *static_cast<xcb_window_t*>(xcb_get_property_value(r));
    std::free(r);
    if (proxy == XCB_NONE) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(proxy, XCB_NONE);
  const xcb_atom_t position = intern_atom(c, "XdndPosition"), copy = intern_atom(c, "XdndActionCopy");
  // The top byte carries protocol version 5. The low bit is clear, so the types are those in the
  // message itself: text/plain and two empty places.
  send_client_message(c, proxy, session_window, intern_atom(c, "XdndEnter"),
            {source_window, 5u << 24, intern_atom(c, "text/plain"), 0, 0});
  // Sends one position in root coordinates, x in the high half and y in the low: 800,200 packs to
  // 0x032000C8. `count` is the total of x values recorded since the test began, not for this call,
  // so it grows by one each time. With nothing recorded it returns -1, which no check expects.
  auto point_at = [&](std::uint32_t x, std::size_t count) {
    send_client_message(c, proxy, session_window, position, {source_window, 0, (x << 16) | 200u, XCB_CURRENT_TIME, copy});
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return xs.size() >= count; }));
    return xs.empty() ? -1 : xs.back();
  };
  // The window starts at x 700, so root 800 and 810 are 100 and 110 inside it.
  EXPECT_EQ(point_at(800, 1), 100);
  EXPECT_EQ(point_at(810, 2), 110);
  std::uint32_t moved[] = {750};
  xcb_configure_window(c, session_window, XCB_CONFIG_WINDOW_X, moved);
  // The reply to this request comes only after the server has handled the move before it. The
  // pause then gives the data thread time to take in the notice of the move.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // From the new origin 750, root 800 is 50; a remembered origin of 700 would give 100 again.
  EXPECT_EQ(point_at(800, 3), 50) << "the window's move was not followed";
  send_client_message(c, proxy, session_window, intern_atom(c, "XdndLeave"), {source_window, 0, 0, 0, 0});
  targets.remove(session_window);
  xcb_disconnect(c);
}

// An archive manager's drag: the session gets what the source saved into a
// private folder of ours at the drop: the file or folder at the name we
// gave, or each member it extracted beside it.
TEST(X11DropTargetsTest, ADirectSaveSourceSavesIntoAPrivateFolderAtTheDrop) {
  auto thread = platform::x11data::DataThread::start();
  ASSERT_TRUE(thread) << thread.error();
  base::Runtime runtime(base::Runtime::Options{.workers = 1});
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // A stand-in for an SDL session window, on a connection of its own.
  xcb_window_t session_window = plain_window(c, 700, 100);

  char tmpl[] = "/tmp/xdnd-gtk-save-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  // paths() reads this variable when the drop happens, so the save folder is made under `dir`,
  // where the checks below look for it.
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::string content = "inside the archive: 0123456789";
  std::ofstream(dir + "/member") << content;
  std::ofstream(dir + "/second") << "2";
  // Nested two levels deep, to show that a dragged folder arrives with its contents.
  std::filesystem::create_directories(dir + "/folder/inner");
  std::ofstream(dir + "/folder/inner/deep.txt") << "deep";

  FakeSession session(runtime);
  X11DropTargets targets(**thread, runtime.executor());
  targets.add(session_window,
              X11DropTargets::Window{.window_id = 43,
                                     .events = [&](DropEvent e) { session.on(std::move(e)); },
                                     .resize_counter = [] { return std::uint64_t{0}; },
                                     .file_source = [](std::shared_ptr<data::DataSource> source)
                                         -> std::shared_ptr<DroppedFileSource> {
                                       return std::make_shared<UriListFiles>(std::move(source), "");
                                     }});
  struct Case {
    const char* name;
    std::vector<std::string> saved;  // what the source saves
    std::vector<std::string> names;  // what the session gets, by name, the proposed one first
  };
  // In the last case nothing is saved under the proposed name, so no entry is moved to the front
  // and the plain sorted order remains: member before second, though the source lists them the
  // other way round.
  const Case cases[] = {
      {"a file", {dir + "/member"}, {"saved name.txt"}},
      {"a folder", {dir + "/folder"}, {"saved name.txt"}},
      {"several members", {dir + "/second", dir + "/member"}, {"member", "second"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(session.mu);
      // The paths of the round before would satisfy the wait at once, and this round's drag would
      // go unchecked.
      session.paths.reset();
    }
    std::vector<std::string> args{XDND_GTK_PEER, "savesource", "100", "100", "saved name.txt"};
    args.insert(args.end(), k.saved.begin(), k.saved.end());
    PeerProcess gtk(args);
    std::string saved_folder;
    auto rect = gtk.ready();
    ASSERT_TRUE(rect);
    {
      std::unique_lock lock(session.mu);
      ASSERT_TRUE(session.dragged_from(*rect, lock)) << "events: " << session.kinds.size();
      std::vector<std::string> names;
      for (const auto& p : *session.paths) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(p.rfind(dir + "/dropped-", 0), 0u) << p;
        names.push_back(p.substr(p.rfind('/') + 1));
      }
      EXPECT_EQ(names, k.names);
      ASSERT_FALSE(session.paths->empty());
      // Copied out of the session, because the folder is checked again after the lock and the
      // files are gone.
      saved_folder = session.paths->front().substr(0, session.paths->front().rfind('/'));
      const std::string first = session.paths->front();
      // The folder case reads its deepest file, the single file its content; several members are
      // checked by name only.
      if (std::filesystem::is_directory(first)) {
        std::ifstream in(first + "/inner/deep.txt");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "deep");
      } else if (k.saved.size() == 1) {
        std::ifstream in(first);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
      }
      struct stat folder {};
      ASSERT_EQ(::stat(saved_folder.c_str(), &folder), 0);
      // The mask leaves just the permission bits: full access for the owner and none for others.
      EXPECT_EQ(folder.st_mode & 0777, 0700u);
      // The session took the files and is done with them: their folder goes.
      session.status->record_finish(true);
      // Drops the test's own reference. The folder is removed only once the last holder is gone,
      // and the native drop's callback holds one too.
      session.files.reset();
    }
    // The removal is handed to the blocking pool, so it may finish later than the last release. It
    // is looked for every 20 ms, for up to 10 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::filesystem::exists(saved_folder) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(std::filesystem::exists(saved_folder)) << "the saved files' folder stays";
  }
  targets.remove(session_window);
  xcb_disconnect(c);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace desktop::seamless
