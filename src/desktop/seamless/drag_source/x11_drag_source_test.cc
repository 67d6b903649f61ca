/*
 * Runs real drags on an X display, with xdotool as the pointer, and checks both ends: what the
 * receiver got and which events the drag sent out. The fixture owns a small session window on its
 * own connection, and its drag helper presses there, leaves the window and starts the source.
 * Receivers are a GTK peer process, which writes its result to a file the tests poll for, and a
 * second session's window served by our own drop side. Callbacks arrive on other threads, so the
 * tests wait on condition variables, futures or files before they compare.
 */
#include "desktop/seamless/drag_source/x11_drag_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/runtime.h"
#include "desktop/seamless/drag_source/testing/sample_files.h"
#include "desktop/seamless/remote_files/file_road.h"
#include "desktop/seamless/drop_target/x11_drop_targets.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "platform/xdnd/testing/peer_process.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::seamless {
namespace {

using platform::xdnd::testing::PeerProcess;
using platform::xdnd::testing::xdotool;
using Strings = std::vector<std::string>;

// Turns drag events into short strings, so a test can wait for one entry or compare neighbours in
// order. The log is shared with the thread that delivers events; hold mu when reading it directly.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  Strings log;
  void on(DragEvent e) {
    std::string s = std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, drag_event::Enter>) {
            return "enter " + v.message.target_id + " " + std::to_string(v.message.sequence);
          } else if constexpr (std::is_same_v<T, drag_event::Leave>) {
            return "leave " + v.message.target_id + " " + std::to_string(v.message.sequence);
          } else if constexpr (std::is_same_v<T, drag_event::Drop>) {
            return "drop " + v.message.target_id;
          } else if constexpr (std::is_same_v<T, drag_event::Finish>) {
            // The action is logged as its number, so an accepted finish with action value 1 reads
            // "finish accepted 1".
            return std::string("finish ") + (v.message.accepted ? "accepted" : "refused") + " " +
                   std::to_string(static_cast<int>(v.message.action));
          } else if constexpr (std::is_same_v<T, drag_event::Forget>) {
            return "forget";
          } else {
            // Other event kinds give an empty string, which is kept out of the log so that
            // neighbouring entries stay comparable.
            return "";
          }
        },
        e);
    std::lock_guard lock(mu);
    if (!s.empty()) log.push_back(s);
    cv.notify_all();
  }
  ::testing::AssertionResult wait_for(const std::string& entry) {
    std::unique_lock lock(mu);
    // The predicate searches the whole log, so an entry that arrived before the call counts too.
    // The wait gives up after ten seconds.
    if (cv.wait_for(lock, std::chrono::seconds(10),
                    [&] { return std::find(log.begin(), log.end(), entry) != log.end(); })) {
      return ::testing::AssertionSuccess();
    }
    // The lock is held again here, so the log can be printed while events still arrive.
    return ::testing::AssertionFailure() << "no \"" << entry << "\" in " << ::testing::PrintToString(log);
  }
};

// Remembers how the drag reported its outcome. The initial -1 stands for no report yet, and the
// atomic lets the test read the value without a lock.
struct Reference : RemoteDragReference {
  std::atomic<int> confirmed{-1};
  void confirm_files(DeliveryOutcome o,
                     std::function<void(base::Result<bool, desktop::session::data::Status>)> reply) override {
    confirmed = static_cast<int>(o);
    reply(o == DeliveryOutcome::accepted);
  }
};

namespace data = desktop::session::data;
namespace fv1 = ::marquen::norla::filetransfer::v1;

// The session's files of the sample: a.txt is "0123456789", dir/b.txt "abcde".
class SampleFiles final : public data::DataSource {
 public:
  // Refuses every format, so the sample's contents can only be had through open_file.
  base::Task<data::FormatRead> read(std::string) override {
    co_return base::make_unexpected(data::new_status(data::Code::not_found, "format not offered"));
  }
  base::Result<std::shared_ptr<data::PastedFileReader>, data::Status> open_file(const std::string& id) override {
    // Id "1" gives the ten bytes of a.txt; any other id gives the five of dir/b.txt.
    return std::make_shared<Reader>(id == "1" ? "0123456789" : "abcde");
  }
  void delivered(data::DeliveryOutcome outcome) override {
    std::lock_guard lock(mu);
    outcomes.push_back(outcome);
  }
  // Returns a copy made under the lock, so a caller can poll it while delivered() may still add
  // outcomes.
  std::vector<data::DeliveryOutcome> heard() {
    std::lock_guard lock(mu);
    return outcomes;
  }

 private:
  struct Reader final : data::PastedFileReader {
    explicit Reader(std::string b) : bytes(std::move(b)) {}
    base::Task<base::Result<base::Bytes, data::Status>> read_at(std::uint64_t offset, std::uint64_t length) override {
      // substr throws when the offset lies past the end, so the offset is clamped first. With
      // "0123456789", offset 8 and length 4 give "89", and offset 12 gives no bytes.
      co_return base::Bytes::copy_from(std::string_view(bytes).substr(std::min<std::size_t>(offset, bytes.size()), length));
    }
    std::string bytes;
  };
  std::mutex mu;
  std::vector<data::DeliveryOutcome> outcomes;
};

// Builds the offer around the given source, so a test that keeps its own pointer can later ask
// what the source heard. The total of 15 is the 10 bytes of a.txt plus the 5 of dir/b.txt.
desktop::session::SessionOfferFiles sample_offer(std::shared_ptr<SampleFiles> files) {
  fv1::FileTransferOffer o;
  o.transfer_id = "t-1";
  o.total_size_bytes = 15;
  o.entry_count = 3;
  auto manifest = virtualdesktop::filetransfer::FileManifest::build(o, testing::sample_files(), 10);
  return desktop::session::SessionOfferFiles{*manifest, std::move(files), data::DataLease()};
}

// A file that can't be opened reads as an empty string, so callers that must wait for a file check
// for its existence first.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Presses in the stand-in session window and lets go of the implicit grab,
// as the window thread does with SDL's display before a drag starts.
void press_and_hand_off(xcb_connection_t* c, int x, int y) {
  xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
  xdotool("mousedown 1");
  // The implicit grab begins with the press, so an ungrab sent earlier could release nothing. This
  // waits up to about a second (200 times 5 ms) for the press to arrive and discards other events
  // on the way.
  for (int i = 0; i < 200; ++i) {
    if (auto* e = xcb_poll_for_event(c)) {
      // The top bit only marks events sent by another client, so it is masked off before the type
      // is compared.
      bool press = (e->response_type & 0x7F) == XCB_BUTTON_PRESS;
      std::free(e);
      if (press) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The grab belongs to this connection, so the release must come from it too. While it lasts, the
  // data thread's connection can't grab the pointer. The flush pushes the buffered request out
  // before the drag starts.
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  xcb_flush(c);
}

// Moves in four small steps with a pause after each, so the drag sees motion inside the target and
// has time to exchange messages. moves(600, 600) ends at (609, 606).
void moves(int x, int y) {
  for (int i = 0; i < 4; ++i) {
    xdotool("mousemove " + std::to_string(x + 3 * i) + " " + std::to_string(y + 2 * i));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

struct X11DragSourceTest : ::testing::Test {
  // Declared before source, which keeps a reference to this thread, so it is also destroyed after
  // it.
  std::unique_ptr<platform::x11data::DataThread> thread;
  base::Runtime runtime{base::Runtime::Options{.workers = 1}};
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection{xcb_connect(nullptr, nullptr),
                                                                          xcb_disconnect};
  // Borrowed from connection, which must be declared first because this initializer reads it.
  xcb_connection_t* c = connection.get();
  std::string dir;
  std::unique_ptr<X11DragSource> source;
  std::shared_ptr<RemoteFileRoad> road;

  void SetUp() override {
    auto started = platform::x11data::DataThread::start();
    ASSERT_TRUE(started) << started.error();
    thread = std::move(*started);
    // A stand-in for an SDL session window, on a connection of its own.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t session_window = xcb_generate_id(c);
    // The values must follow the bit order of the mask given below: background, override-redirect,
    // event mask. Override-redirect keeps a window manager from moving the window, so fixed
    // pointer positions hit it; the event mask brings the press to press_and_hand_off.
    std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, session_window, screen->root, 100, 100, 300, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, session_window);
    // The window is used from the data thread's connection next, so its creation must have left
    // this connection's buffer.
    xcb_flush(c);
    char tmpl[] = "/tmp/xdnd-gtk-target-XXXXXX";
    // mkdtemp writes the final name into the array, which is why it is a writable copy and not a
    // literal.
    dir = mkdtemp(tmpl);
    source = std::make_unique<X11DragSource>(*thread, runtime.executor());
    // A null resize counter is allowed: locate() then reports 0.
    source->set_session_windows({{session_window, {42, nullptr}}});
    // Mounted where the kernel lets us, downloaded otherwise: the paths
    // work the same.
    road = RemoteFileRoad::start(runtime.executor(), {dir + "/mnt", dir + "/cache"});
  }
  void TearDown() override {
    // The source goes first, since its drag may still hold files from the road. The road goes
    // before the directory that contains its mount and cache paths.
    source.reset();
    road.reset();
    // The directory name is still empty when SetUp stopped before making it.
    if (!dir.empty()) EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  // Presses in the session window, leaves it, and starts the drag there.
  bool drag(Recorder& recorder, std::shared_ptr<Reference> reference,
            std::shared_ptr<SessionFiles> files = nullptr) {
    // The press at (200, 200) lies inside the session window, which covers 100 to 400 on both
    // axes; (600, 600) lies outside it.
    press_and_hand_off(c, 200, 200);
    moves(600, 600);
    // The callback refers to this local promise from the data thread. Blocking on the future below
    // keeps it alive until the callback has set it. The recorder is held by reference as well and
    // must outlive the drag's events.
    std::promise<bool> started;
    source->start(X11DragSource::Drag{"remote-1", {"text/plain"},
                                      std::make_shared<desktop::session::data::testing::BytesSource>(
                                          "hello from the session"),
                                      std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr), reference,
                                      [&recorder](DragEvent e) { recorder.on(std::move(e)); }, std::move(files)},
                  [&started](bool ok) { started.set_value(ok); });
    return started.get_future().get();
  }
};

// Three drags in a row go to the same GTK window: text that is dropped, a drag cancelled with
// Escape, and files. Each block has its own recorder, and the output file is removed between drops
// so that a result can't come from an earlier one.
TEST_F(X11DragSourceTest, DragsIntoAGtkWindow) {
  std::string out = dir + "/received";
  PeerProcess gtk({XDND_GTK_PEER, "target", "900", "100", out});
  auto rect = gtk.ready();
  ASSERT_TRUE(rect);

  {
    Recorder recorder;
    auto reference = std::make_shared<Reference>();
    ASSERT_TRUE(drag(recorder, reference)) << "the pointer was not handed to the drag";
    moves(1500, 800);  // the desktop
    moves(rect->x + 50, rect->y + 50);
    xdotool("mouseup 1");
    ASSERT_TRUE(recorder.wait_for("finish accepted 1"));
    // The peer writes the chosen type on the first line and the data after it.
    EXPECT_EQ(read_file(out), "text/plain\nhello from the session");
    // The log is read directly from here on, so the recorder's lock is needed; it must come after
    // wait_for, which takes the same lock.
    std::lock_guard lock(recorder.mu);
    // The desktop is left at sequence n and the GTK window entered at n + 1.
    auto leave = std::find_if(recorder.log.begin(), recorder.log.end(),
                              [](const std::string& e) { return e.rfind("leave native-target-1 ", 0) == 0; });
    ASSERT_NE(leave, recorder.log.end()) << ::testing::PrintToString(recorder.log);
    // The sequence follows the last space: "leave native-target-1 5" gives 5, and the next entry
    // must then be "enter native-target-2 6".
    auto n = std::stoull(leave->substr(leave->rfind(' ') + 1));
    // The leave could be the last entry, and the next line dereferences the one after it.
    ASSERT_NE(leave + 1, recorder.log.end());
    EXPECT_EQ(*(leave + 1), "enter native-target-2 " + std::to_string(n + 1));
    EXPECT_EQ(recorder.log.front(), "enter native-target-1 1");
    EXPECT_EQ(reference->confirmed, static_cast<int>(DeliveryOutcome::accepted));
  }
  ASSERT_EQ(unlink(out.c_str()), 0);
  {
    Recorder recorder;
    auto reference = std::make_shared<Reference>();
    ASSERT_TRUE(drag(recorder, reference));
    moves(rect->x + 40, rect->y + 40);
    xdotool("key Escape");
    ASSERT_TRUE(recorder.wait_for("forget"));
    // The button is still down after Escape. Letting go over the target shows that the release no
    // longer causes a drop, and leaves the pointer free for the next drag.
    xdotool("mouseup 1");
    // Nothing signals that a drop did not happen, so the peer gets some time to write its file
    // before its absence is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::ifstream(out).good()) << "the escaped drag dropped nothing";
    EXPECT_EQ(reference->confirmed, static_cast<int>(DeliveryOutcome::cancelled));
  }
  // The session's files, pasted by a drop: two paths, complete; the files'
  // source hears the drop took them once they were read.
  auto files = std::make_shared<SampleFiles>();
  {
    Recorder recorder;
    ASSERT_TRUE(drag(recorder, std::make_shared<Reference>(), road->files_of(sample_offer(files), true)));
    moves(rect->x + 50, rect->y + 50);
    xdotool("mouseup 1");
    // Polls for up to about four seconds, since the peer is another process and its file is the
    // sign that it took the drop.
    for (int i = 0; i < 200 && !std::ifstream(out).good(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = read_file(out);
    ASSERT_EQ(got.rfind("text/uri-list\n", 0), 0u) << got;
    // The first 14 characters are the type line checked above, including its newline; the rest is
    // one URI per line.
    std::istringstream lines(got.substr(14));
    Strings paths;
    for (std::string line; std::getline(lines, line);) {
      auto path = platform::xdnd::local_path_from_uri(line, "");
      ASSERT_TRUE(path) << line;
      paths.push_back(*path);
    }
    // Only top-level entries are listed: a.txt and dir. The file b.txt is reached through the
    // directory's path.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(read_file(paths[0]), "0123456789");
    EXPECT_EQ(read_file(paths[1] + "/b.txt"), "abcde");
    // The source hears of the delivery only after the files are read, so this wait must follow the
    // reads above.
    for (int i = 0; i < 200 && files->heard().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(files->heard(), (std::vector<data::DeliveryOutcome>{data::DeliveryOutcome::accepted}));
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

// The target names a file of its own, but only the folder of that name is used: the offer's
// entries are saved there under their own names, and a name already taken gets a number.
TEST_F(X11DragSourceTest, SavesIntoTheFolderADirectSaveTargetNames) {
  ASSERT_EQ(mkdir((dir + "/save").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string folder;
    const char* answer;
    const char* saved_as;
  };
  // The order matters, as both cases save into the same folder. The first leaves a.txt behind, so
  // the second must save its copy as "a (2).txt".
  const Case cases[] = {{"a new folder's files", dir + "/save", "S", "a.txt"},
                        {"a file in the way is kept", dir + "/save", "S", "a (2).txt"}};
  // Inside the loop c is the case, not the fixture's connection; drag() still uses the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir + "/answer";
    PeerProcess gtk({XDND_GTK_PEER, "savetarget", "900", "100",
                     platform::xdnd::file_uri_from_path(c.folder + "/name chosen by the target.txt"), out});
    auto rect = gtk.ready();
    ASSERT_TRUE(rect);
    Recorder recorder;
    ASSERT_TRUE(drag(recorder, std::make_shared<Reference>(),
                     road->files_of(sample_offer(std::make_shared<SampleFiles>()), true)));
    moves(rect->x + 50, rect->y + 50);
    xdotool("mouseup 1");
    for (int i = 0; i < 200 && !std::ifstream(out).good(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(out), c.answer);
    EXPECT_EQ(read_file(dir + "/save/" + c.saved_as), "0123456789") << "the offer's own names, never over a file";
    EXPECT_EQ(read_file(dir + "/save/a.txt"), "0123456789");
    EXPECT_EQ(read_file(dir + "/save/dir/b.txt"), "abcde");
    // The name the target proposed must not appear in the folder.
    EXPECT_FALSE(std::ifstream(dir + "/save/name chosen by the target.txt").good());
    // Otherwise the next case's polling would end at once on this case's answer.
    unlink(out.c_str());
  }
}

// The other session reads what was dropped, then finishes the drag.
base::Task<void> read_drop(std::shared_ptr<desktop::session::data::DataSource> dropped,
                           std::shared_ptr<desktop::session::data::RemoteSourceStatus> status, std::mutex& mu,
                           std::condition_variable& cv, std::optional<std::string>& read) {
  auto got = co_await dropped->read("text/plain");
  std::string text;
  if (got) {
    // One read is enough here: the text has 22 bytes, well under the 1024 asked for.
    auto chunk = (*got)->read_chunk(0, 1024);
    if (chunk) text.assign(reinterpret_cast<const char*>(chunk->data()), chunk->size());
  }
  // This answer lets the dragging side log its finish, which the test waits for after the text.
  status->record_finish(got.has_value());
  // The mutex, condition variable and result belong to the test and are held by reference, so the
  // test must not return before this has run.
  std::lock_guard lock(mu);
  // A failed read is published as text too, so the test fails on a readable message rather than a
  // timeout.
  read = got ? text : "error: " + got.error().message;
  cv.notify_all();
}

// Another session's window is no window of this drag's session: the drag
// reaches it as XDND through that window's XdndProxy (our drop side), and
// that session reads the data as any drop.
TEST_F(X11DragSourceTest, AWindowOfAnotherSessionTakesTheDragThroughItsProxy) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t other = xcb_generate_id(c);
  // Two values for the two mask bits below; this window needs no button events of its own.
  std::uint32_t values[] = {screen->white_pixel, 1};
  // Covers x 900 to 1200 and y 100 to 400, so the later move to (1000, 200) lands inside. It is
  // never passed to set_session_windows, so the source doesn't count it among its own.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, other, screen->root, 900, 100, 300, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, other);
  // The drop side works on another connection, so the server must be sent this window before it is
  // added there.
  xcb_flush(c);

  // These locals are shared with the event handler under mu, and are declared before targets so
  // that they outlive it.
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<desktop::session::data::RemoteSourceStatus> status;
  std::shared_ptr<desktop::session::data::DataSource> dropped;
  std::optional<std::string> read;
  X11DropTargets targets(*thread, runtime.executor());
  targets.add(other, X11DropTargets::Window{
                         .window_id = 7,
                         .events =
                             [&](DropEvent e) {
                               std::lock_guard lock(mu);
                               // Declare brings the status and the source, and the later events
                               // use both, so it has to come first.
                               if (auto* d = std::get_if<drop_event::Declare>(&e)) {
                                 status = d->status;
                                 dropped = d->source;
                               } else if (auto* en = std::get_if<drop_event::Enter>(&e)) {
                                 dtv1::DragStatus s;
                                 // The answer repeats the target and sequence of the message it
                                 // belongs to, so the dragging side can match the two.
                                 s.target_id = en->message.target_id;
                                 s.sequence = en->message.sequence;
                                 s.accepted = true;
                                 status->record(s);
                               } else if (auto* p = std::get_if<drop_event::Position>(&e)) {
                                 dtv1::DragStatus s;
                                 s.target_id = p->message.target_id;
                                 s.sequence = p->message.sequence;
                                 s.accepted = true;
                                 status->record(s);
                               } else if (std::get_if<drop_event::Drop>(&e)) {
                                 // The read runs as a task on the runtime, so the handler can
                                 // return and release mu, which read_drop needs to publish its
                                 // result.
                                 base::spawn_detached(runtime.executor(), read_drop(dropped, status, mu, cv, read));
                               }
                             },
                         .resize_counter = [] { return std::uint64_t{0}; }});

  Recorder recorder;
  auto reference = std::make_shared<Reference>();
  ASSERT_TRUE(drag(recorder, reference));
  moves(1000, 200);
  xdotool("mouseup 1");
  {
    // Waiting releases mu, so the handler and read_drop can go on. The block ends before the
    // finish is awaited, so the lock isn't held during that wait.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return read.has_value(); }));
    EXPECT_EQ(*read, "hello from the session");
  }
  // The text alone shows that the data arrived; this shows that the other session's finish
  // travelled back to the source.
  EXPECT_TRUE(recorder.wait_for("finish accepted 1"));
  targets.remove(other);
}

}  // namespace
}  // namespace desktop::seamless
