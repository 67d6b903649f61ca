#include "desktop/native/drag_source/x11_drag_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/runtime.h"
#include "desktop/native/drag_source/testing/sample_files.h"
#include "desktop/native/remote_files/file_road.h"
#include "desktop/native/drop_target/x11_drop_targets.h"
#include "desktop/native/native_formats/testing/png_fixtures.h"
#include "desktop/session/data/testing/bytes_source.h"
#include "platform/xdnd/testing/peer_process.h"
#include "platform/xdnd/testing/xcb_client.h"
#include "platform/xdnd/uri_list.h"

namespace desktop::native {
namespace {

using platform::xdnd::testing::PeerProcess;
using platform::xdnd::testing::xdotool;
using Strings = std::vector<std::string>;

// Turns the drag's events into short strings that a test can wait for and compare. The sink and
// the test run on different threads, so log and points are touched under mu. Tests hand it to the
// drag by reference, so it has to outlive the drag's last event.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  Strings log;
  // Where each enter and position put the pointer, by the window's id.
  std::vector<std::tuple<std::uint64_t, std::int32_t, std::int32_t>> points;
  void on(DragEvent e) {
    // The point is stored in its own locked scope, before the string for the same event reaches
    // the log. A test that has seen an enter in the log therefore finds its point as well.
    if (auto* en = std::get_if<drag_event::Enter>(&e)) {
      std::lock_guard lock(mu);
      points.emplace_back(en->message.window_id, en->message.x, en->message.y);
    }
    // Each kind of event gets one fixed spelling. An enter to the target native-target-1 with
    // sequence 1 becomes "enter native-target-1 1", and a taken drop whose action has the value 1
    // becomes "finish accepted 1".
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
            return std::string("finish ") + (v.message.accepted ? "accepted" : "refused") + " " +
                   std::to_string(static_cast<int>(v.message.action));
          } else if constexpr (std::is_same_v<T, drag_event::Forget>) {
            return "forget";
          } else if constexpr (std::is_same_v<T, drag_event::Ended>) {
            return "ended";
          } else {
            // Kinds without a branch above, positions among them, give an empty string and stay
            // out of the log. A leave and the enter that follows it are thus neighbours in the
            // log, however many positions were sent.
            return "";
          }
        },
        e);
    std::lock_guard lock(mu);
    if (!s.empty()) log.push_back(s);
    // Wakes the waiter even when nothing was logged; its predicate looks at the log again and goes
    // back to sleep.
    cv.notify_all();
  }
  ::testing::AssertionResult wait_for(const std::string& entry) {
    std::unique_lock lock(mu);
    // The predicate is tested before the first sleep, so an entry logged earlier is found at once.
    // It searches the whole log, which is why each case makes a new Recorder: an old "finish
    // accepted 1" would satisfy the next wait.
    if (cv.wait_for(lock, std::chrono::seconds(10),
                    [&] { return std::find(log.begin(), log.end(), entry) != log.end(); })) {
      return ::testing::AssertionSuccess();
    }
    // The lock is held again after a timeout, so the log can be printed while events still arrive.
    return ::testing::AssertionFailure() << "no \"" << entry << "\" in " << ::testing::PrintToString(log);
  }
};

// Keeps the outcome the drag reports for its reference. The value -1 means that no outcome was
// reported yet, and the field is atomic because the test reads it from its own thread.
struct Reference : RemoteDragReference {
  std::atomic<int> confirmed{-1};
  void confirm_files(DeliveryOutcome o,
                     std::function<void(base::Result<bool, desktop::session::data::Status>)> reply) override {
    // Stored before the reply is called, so whatever the reply sets off already finds the outcome
    // here.
    confirmed = static_cast<int>(o);
    reply(o == DeliveryOutcome::accepted);
  }
};

namespace data = desktop::session::data;
namespace fv1 = ::marquen::norla::filetransfer::v1;

// The session's files of the sample: a.txt is "0123456789", dir/b.txt "abcde".
class SampleFiles final : public data::DataSource {
 public:
  // Refuses each format, so the content of this source can be had through open_file alone.
  base::Task<data::FormatRead> read(std::string) override {
    co_return base::make_unexpected(data::new_status(data::Code::not_found, "format not offered"));
  }
  // The id "1" opens the ten bytes of a.txt; any other id opens the five bytes of dir/b.txt, with
  // no error for an id that is not in the offer.
  base::Result<std::shared_ptr<data::PastedFileReader>, data::Status> open_file(const std::string& id) override {
    return std::make_shared<Reader>(id == "1" ? "0123456789" : "abcde");
  }
  // Appends instead of overwriting, so a test can tell one report from two.
  void delivered(data::DeliveryOutcome outcome) override {
    std::lock_guard lock(mu);
    outcomes.push_back(outcome);
  }
  // Returns a copy made under the lock, which the caller can compare while further outcomes come
  // in.
  std::vector<data::DeliveryOutcome> heard() {
    std::lock_guard lock(mu);
    return outcomes;
  }

 private:
  struct Reader final : data::PastedFileReader {
    explicit Reader(std::string b) : bytes(std::move(b)) {}
    // The offset is held to the size because substr throws when it starts past the end. Of ten
    // bytes, offset 8 with length 5 gives "89", and offset 12 becomes 10 and gives an empty
    // result, which reads as the end of the file.
    base::Task<base::Result<base::Bytes, data::Status>> read_at(std::uint64_t offset, std::uint64_t length) override {
      co_return base::Bytes::copy_from(std::string_view(bytes).substr(std::min<std::size_t>(offset, bytes.size()), length));
    }
    std::string bytes;
  };
  std::mutex mu;
  std::vector<data::DeliveryOutcome> outcomes;
};

// Builds the offer over the given source. The 15 bytes are the 10 of a.txt and the 5 of dir/b.txt,
// and the three entries count the folder dir as well as the two files. The caller keeps its own
// pointer to the source when it wants to ask it later what it heard.
desktop::session::SessionOfferFiles sample_offer(std::shared_ptr<SampleFiles> files) {
  fv1::FileTransferOffer o;
  o.transfer_id = "t-1";
  o.total_size_bytes = 15;
  o.entry_count = 3;
  auto manifest = virtualdesktop::filetransfer::FileManifest::build(o, testing::sample_files(), 10);
  return desktop::session::SessionOfferFiles{*manifest, std::move(files), data::DataLease()};
}

// A file that cannot be opened reads as an empty string, so a test that must tell a missing file
// from an empty one checks for its existence separately.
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
  // Waits up to 200 times 5 ms, about a second, for the press to reach this client, since the
  // implicit grab exists only once the server has handled the press. The mask takes off the bit
  // that marks events sent by other clients.
  for (int i = 0; i < 200; ++i) {
    if (auto* e = xcb_poll_for_event(c)) {
      bool press = (e->response_type & 0x7F) == XCB_BUTTON_PRESS;
      std::free(e);
      if (press) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A button press grabs the pointer for the client that receives it, and no other client can grab
  // it until that ends. Letting go here, with the button still down, is what allows the drag's own
  // connection to take the pointer.
  xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
  // Without the flush the request could stay in this connection's buffer while the drag already
  // asks for the pointer.
  xcb_flush(c);
}

// Takes four steps 60 ms apart, so the drag sees motion and not a single jump. The pointer starts
// at (x, y) and ends at (x + 9, y + 6): moves(600, 600) leaves it at (609, 606). Tests that need
// an exact end point count on this.
void moves(int x, int y) {
  for (int i = 0; i < 4; ++i) {
    xdotool("mousemove " + std::to_string(x + 3 * i) + " " + std::to_string(y + 2 * i));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
}

// Holds the display connection, the data thread, the runtime and the drag source that the tests
// share. The source uses both the thread and the runtime, so it is declared after them and
// TearDown drops it first.
struct X11DragSourceTest : ::testing::Test {
  std::unique_ptr<platform::x11data::DataThread> thread;
  base::Runtime runtime{base::Runtime::Options{.workers = 1}};
  std::unique_ptr<xcb_connection_t, void (*)(xcb_connection_t*)> connection{xcb_connect(nullptr, nullptr),
                                                                          xcb_disconnect};
  xcb_connection_t* c = connection.get();
  std::string dir;
  std::unique_ptr<X11DragSource> source;
  std::shared_ptr<RemoteFileRoad> road;
  xcb_window_t session_window = 0;

  void SetUp() override {
    auto started = platform::x11data::DataThread::start();
    ASSERT_TRUE(started) << started.error();
    thread = std::move(*started);
    // A stand-in for an SDL session window, on a connection of its own.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    session_window = xcb_generate_id(c);
    // The values must follow the order of the bits in the mask: background, override redirect,
    // event mask. Override redirect keeps a window manager from moving the window, so (200, 200)
    // stays inside it, and the button mask makes the press and its implicit grab come to this
    // connection.
    std::uint32_t values[] = {screen->white_pixel, 1, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, session_window, screen->root, 100, 100, 300, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, session_window);
    xcb_flush(c);
    char tmpl[] = "/tmp/xdnd-gtk-target-XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, which is why it is an array and not a
    // literal.
    dir = mkdtemp(tmpl);
    source = std::make_unique<X11DragSource>(*thread, runtime.executor());
    // The entry gives the window the id 42, no resize counter, scale 1 and session 0. Drags made
    // here have session 0 by default too, so the windows registered this way count as windows of
    // the drag's own session.
    source->set_session_windows({{session_window, {42, nullptr}}});
    // Mounted where the kernel lets us, downloaded otherwise: the paths
    // work the same.
    road = RemoteFileRoad::start(runtime.executor(), {dir + "/mnt", dir + "/cache"});
  }
  void TearDown() override {
    // Goes first, while the data thread and the runtime it was built on still run.
    source.reset();
    // The mount and the cache lie inside dir, so the road has to be closed before the directory is
    // deleted.
    EXPECT_TRUE(RemoteFileRoad::close(road, std::chrono::seconds(10)));
    // The name is still empty when SetUp stopped before it made the directory, and then there is
    // nothing to remove.
    if (!dir.empty()) EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  // Presses in the session window, leaves it, and starts the drag there.
  bool drag(Recorder& recorder, std::shared_ptr<Reference> reference,
            std::shared_ptr<SessionFiles> files = nullptr) {
    // The short form offers one text of 22 bytes, for tests that care about the drag and not about
    // its data.
    return drag(recorder, reference, {"text/plain"},
                std::make_shared<desktop::session::data::testing::BytesSource>("hello from the session"),
                std::move(files));
  }
  bool drag(Recorder& recorder, std::shared_ptr<Reference> reference, Strings mime_types,
            std::shared_ptr<desktop::session::data::DataSource> data, std::shared_ptr<SessionFiles> files = nullptr,
            desktop::session::data::DataLease lease = {},
            std::shared_ptr<desktop::session::data::RemoteSourceStatus> status =
                std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr)) {
    press_and_hand_off(c, 200, 200);
    moves(600, 600);
    std::promise<bool> started;
    // The fields are filled by position, up to the lease; the rest keep their defaults: scale 1,
    // no icon window, session 0 and no release point.
    source->start(X11DragSource::Drag{"remote-1", std::move(mime_types), std::move(data), std::move(status), reference,
                                      [&recorder](DragEvent e) { recorder.on(std::move(e)); }, std::move(files),
                                      std::move(lease)},
                  [&started](bool ok) { started.set_value(ok); });
    // Blocks until the callback has run, which also keeps the promise, captured by reference,
    // alive for it.
    return started.get_future().get();
  }
  // Whether nothing holds the pointer: a grab of our own is taken.
  bool pointer_free() {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    // Tries for up to 100 times 20 ms, two seconds, since the drag may give up the pointer a
    // little after its last event was heard.
    for (int i = 0; i < 100; ++i) {
      auto cookie = xcb_grab_pointer(c, false, screen->root, XCB_EVENT_MASK_POINTER_MOTION, XCB_GRAB_MODE_ASYNC,
                                     XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME);
      auto* reply = xcb_grab_pointer_reply(c, cookie, nullptr);
      // While another client holds the pointer, the server answers with a status other than
      // success.
      bool ok = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
      std::free(reply);
      if (ok) {
        // Undone at once, or this test connection would keep the pointer from the next drag.
        xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
        xcb_flush(c);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

// One GTK window takes three drags in a row: a dropped text, a drag ended with Escape, and the
// session's files. The received file is removed after a drop, so its presence later shows a new
// one.
TEST_F(X11DragSourceTest, DragsIntoAGtkWindow) {
  std::string out = dir + "/received";
  PeerProcess gtk({XDND_GTK_PEER, "target", "900", "100", out});
  auto rect = gtk.ready();
  ASSERT_TRUE(rect);

  {
    Recorder recorder;
    auto reference = std::make_shared<Reference>();
    ASSERT_TRUE(drag(recorder, reference)) << "the pointer was not handed to the drag";
    // Moves over the desktop first, so that the drag has a target to leave before it enters the
    // GTK window.
    moves(1500, 800);  // the desktop
    moves(rect->x + 50, rect->y + 50);
    xdotool("mouseup 1");
    ASSERT_TRUE(recorder.wait_for("finish accepted 1"));
    // The peer writes the type it took on the first line and the data after it.
    EXPECT_EQ(read_file(out), "text/plain\nhello from the session");
    std::lock_guard lock(recorder.mu);
    // The desktop is left at sequence n and the GTK window entered at n + 1.
    auto leave = std::find_if(recorder.log.begin(), recorder.log.end(),
                              [](const std::string& e) { return e.rfind("leave native-target-1 ", 0) == 0; });
    ASSERT_NE(leave, recorder.log.end()) << ::testing::PrintToString(recorder.log);
    // The sequence is the number after the last space. When the log holds "leave native-target-1
    // 7", the next entry has to be "enter native-target-2 8": one count runs on across the
    // targets.
    auto n = std::stoull(leave->substr(leave->rfind(' ') + 1));
    ASSERT_NE(leave + 1, recorder.log.end());
    EXPECT_EQ(*(leave + 1), "enter native-target-2 " + std::to_string(n + 1));
    // The drag began over the desktop, so that is its first target and takes the first sequence
    // number.
    EXPECT_EQ(recorder.log.front(), "enter native-target-1 1");
    EXPECT_EQ(reference->confirmed, static_cast<int>(DeliveryOutcome::accepted));
  }
  ASSERT_EQ(unlink(out.c_str()), 0);
  {
    Recorder recorder;
    auto reference = std::make_shared<Reference>();
    ASSERT_TRUE(drag(recorder, reference));
    moves(rect->x + 40, rect->y + 40);
    // Escape is pressed while the button is still down. The release comes only after "forget" was
    // heard, so it can no longer belong to the drag.
    xdotool("key Escape");
    ASSERT_TRUE(recorder.wait_for("forget")) << "the session hears the drag is over";
    xdotool("mouseup 1");
    // That nothing happens cannot be waited for, so a wrong drop gets 300 ms to show itself.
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
    // Waits for the file for up to 200 times 20 ms, four seconds.
    for (int i = 0; i < 200 && !std::ifstream(out).good(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto got = read_file(out);
    ASSERT_EQ(got.rfind("text/uri-list\n", 0), 0u) << got;
    // Skips "text/uri-list" and its newline, 13 characters and one, so that the stream holds just
    // the URIs.
    std::istringstream lines(got.substr(14));
    Strings paths;
    for (std::string line; std::getline(lines, line);) {
      auto path = platform::xdnd::local_path_from_uri(line, "");
      ASSERT_TRUE(path) << line;
      paths.push_back(*path);
    }
    // Three entries in the offer give two paths, because the drop names the top ones, a.txt and
    // dir. The file b.txt is reached through its folder.
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(read_file(paths[0]), "0123456789");
    EXPECT_EQ(read_file(paths[1] + "/b.txt"), "abcde");
    // The outcome follows the reads above and comes from another thread, so it is polled for up to
    // two seconds.
    for (int i = 0; i < 200 && files->heard().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Comparing the whole list also fails on a second report.
    EXPECT_EQ(files->heard(), (std::vector<data::DeliveryOutcome>{data::DeliveryOutcome::accepted}));
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

// Waits up to 1500 times 20 ms, 30 seconds, which is longer than the 25 seconds a conversion may
// wait for the session's data. The wait ends as soon as the file can be opened and says nothing
// about its size.
bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1500 && !std::ifstream(path).good(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return std::ifstream(path).good();
}

// Through the clipboard's catalogue, above the property limit, in pieces.
TEST_F(X11DragSourceTest, LargeFormatsArriveWholeUnderTheirNativeTargets) {
  // Each line carries the offset at which it starts, so lost, doubled or swapped pieces change the
  // text. The letters outside ASCII take two bytes each, which lets a cut between pieces fall
  // inside a character.
  std::string text;
  while (text.size() < (1u << 20)) text += "grüße aus der Sitzung, Zeile " + std::to_string(text.size()) + "\n";
  const std::string png = native_formats::testing::noise_png(5u << 20);
  std::string digits;
  while (digits.size() < 200 * 1024) digits += "0123456789";
  // The field sent is a reference, so the large strings are not copied once more. For the row with
  // a literal, the temporary string it binds to lives as long as the array, because the array is
  // initialized with braces.
  struct Case {
    const char* name;
    const char* mime_type;
    const char* target;
    const std::string& sent;
    std::string received;
    const char* finish;
  };
  // An empty received marks the case that must be refused. The bytes 0xFF and 0xFE never occur in
  // UTF-8, so the last text fails the check made when it is turned into its native form.
  const Case cases[] = {
      {"1 MiB of text as UTF8_STRING", "text/plain", "UTF8_STRING", text, text, "finish accepted 1"},
      {"a 5 MiB PNG", "image/png", "image/png", png, png, "finish accepted 1"},
      {"200 KiB in one property", "text/plain", "text/plain", digits, digits, "finish accepted 1"},
      {"text that is not UTF-8", "text/plain", "text/plain", "ab\xff\xfe", "", "finish refused 0"},
  };
  // The loop variable c hides the fixture's connection of the same name. The drag function is a
  // member and still uses the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir + "/received";
    PeerProcess gtk({XDND_GTK_PEER, "bytestarget", "900", "100", out, c.target});
    auto rect = gtk.ready();
    ASSERT_TRUE(rect);
    Recorder recorder;
    ASSERT_TRUE(drag(recorder, std::make_shared<Reference>(), {c.mime_type},
                     std::make_shared<desktop::session::data::testing::BytesSource>(c.sent)));
    moves(rect->x + 50, rect->y + 50);
    xdotool("mouseup 1");
    if (c.received.empty()) {
      // The conversion is refused: the target gets nothing and says so.
      EXPECT_TRUE(recorder.wait_for(c.finish));
      // Looked at only after the finish was heard, when the target has nothing more to write.
      EXPECT_FALSE(std::ifstream(out).good());
      continue;
    }
    ASSERT_TRUE(wait_for_file(out));
    auto got = read_file(out);
    EXPECT_EQ(got.size(), c.received.size());
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes; the size check above
    // gives the first hint.
    EXPECT_TRUE(got == c.received) << "the bytes differ";
    EXPECT_TRUE(recorder.wait_for(c.finish));
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

// The session's DragCancel ends the drag's status; a withdrawn request or a
// replaced drag ends its lease: either way the local drag ends at once.
TEST_F(X11DragSourceTest, ADragEndedBySessionOrLeaseLetsThePointerGo) {
  // The two cases differ only in what ends the drag, and must look the same from outside: "forget"
  // is heard, the pointer is free and nothing is dropped.
  struct Case {
    const char* name;
    bool end_status;
    const char* heard;
  };
  const Case cases[] = {{"the lease ends", false, "forget"}, {"the session cancels", true, "forget"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = dir + "/received";
    PeerProcess gtk({XDND_GTK_PEER, "target", "900", "100", out});
    auto rect = gtk.ready();
    ASSERT_TRUE(rect);
    Recorder recorder;
    // The drag gets a copy of this lease, and cancelling the one kept here has to reach that copy.
    desktop::session::data::DataLease lease;
    auto status = std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr);
    ASSERT_TRUE(drag(recorder, std::make_shared<Reference>(), {"text/plain"},
                     std::make_shared<desktop::session::data::testing::BytesSource>("never dropped"), nullptr, lease,
                     status));
    moves(rect->x + 40, rect->y + 40);
    if (c.end_status) {
      status->end();
    } else {
      lease.cancel();
    }
    EXPECT_TRUE(recorder.wait_for(c.heard));
    // Checked while the button is still down, so the pointer is free because the drag gave it up
    // and not because the button was released.
    EXPECT_TRUE(pointer_free()) << "the drag let go of the pointer";
    xdotool("mouseup 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(std::ifstream(out).good()) << "nothing was dropped";
  }
}

// Over a slow link the session's answer may come after the pointer stopped
// over the target, or after the button went up: the drag drops there all
// the same, where the button went up when that is known.
TEST_F(X11DragSourceTest, ADragThatStartsLateDropsWhereTheButtonWentUp) {
  // The cases put the release after the start, before it with the pointer at rest, and before it
  // with the pointer gone elsewhere. All three must drop on the same target.
  struct Case {
    const char* name;
    bool up_before_start;
    bool moved_on;  // the pointer left the target after the release
  };
  const Case cases[] = {{"held still over the target", false, false},
                        {"let go over the target before the drag ran", true, false},
                        {"let go over the target, then moved on", true, true}};
  std::string out = dir + "/received";
  PeerProcess gtk({XDND_GTK_PEER, "target", "900", "100", out});
  auto rect = gtk.ready();
  ASSERT_TRUE(rect);
  // Named t, since the body needs the fixture's connection c for the press.
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Recorder recorder;
    auto reference = std::make_shared<Reference>();
    press_and_hand_off(c, 200, 200);
    const int x = rect->x + 50, y = rect->y + 50;
    // The four steps add 9 and 6, so starting that much earlier ends exactly at (x, y) inside the
    // target.
    moves(x - 9, y - 6);  // ends at (x, y)
    // Stays empty when the pointer is still where the button went up, as its present place then
    // says enough. In the third case the pointer is at (1509, 806) when the drag starts, and this
    // point alone leads back to the target.
    std::optional<platform::xdnd::RootPoint> released_at;
    if (t.up_before_start) xdotool("mouseup 1");
    if (t.moved_on) {
      moves(1500, 800);
      released_at = platform::xdnd::RootPoint{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)};
    }
    std::promise<bool> started;
    source->start(X11DragSource::Drag{.drag_id = "remote-1",
                                      .mime_types = {"text/plain"},
                                      .source = std::make_shared<desktop::session::data::testing::BytesSource>(
                                          "hello from the session"),
                                      .status = std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr),
                                      .reference = reference,
                                      .events = [&recorder](DragEvent e) { recorder.on(std::move(e)); },
                                      .released_at = released_at},
                  [&started](bool ok) { started.set_value(ok); });
    ASSERT_TRUE(started.get_future().get());
    // The drag gets no motion event between its start and this release, so it must have found the
    // target from where the pointer was when it started.
    if (!t.up_before_start) xdotool("mouseup 1");  // no motion after the grab
    ASSERT_TRUE(recorder.wait_for("finish accepted 1"));
    EXPECT_EQ(read_file(out), "text/plain\nhello from the session");
    EXPECT_EQ(reference->confirmed, static_cast<int>(DeliveryOutcome::accepted));
    EXPECT_TRUE(pointer_free());
    ASSERT_EQ(unlink(out.c_str()), 0);
  }
}

// The session of the drag answers each position 50 ms later, as over a slow
// link; a release 1 ms after the last move over another window of that
// session is dropped there once the answer comes.
TEST_F(X11DragSourceTest, AQuickReleaseOnAWindowOfTheDragsSessionIsDropped) {
  // The window covers the point (1020, 220) used below. It is registered without a session, so it
  // belongs to session 0 like the drag, which hands its events to the session directly and not as
  // XDND.
  xcb_window_t second = platform::xdnd::testing::plain_window(c, 900, 100);
  source->set_session_windows({{session_window, {42, nullptr}}, {second, {43, nullptr}}});
  auto status = std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr);
  std::vector<std::thread> answers;
  std::mutex answers_mu;
  // Each answer sleeps on a thread of its own, so the sink returns at once and the drag goes on
  // while the answer is under way. The lock is for the vector, which grows on the sink's thread
  // and is read by the test at the end.
  auto later = [&](std::function<void()> f) {
    std::lock_guard lock(answers_mu);
    answers.emplace_back([f = std::move(f)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      f();
    });
  };
  Recorder recorder;
  press_and_hand_off(c, 200, 200);
  moves(600, 600);
  std::promise<bool> started;
  source->start(
      X11DragSource::Drag{.drag_id = "remote-1",
                          .mime_types = {"text/plain"},
                          .source = std::make_shared<desktop::session::data::testing::BytesSource>("x"),
                          .status = status,
                          .reference = std::make_shared<Reference>(),
                          .events =
                              [&](DragEvent e) {
                                auto answer = [&](const std::string& target, std::uint64_t sequence) {
                                  // Captured by value, as the event and its strings are gone when
                                  // the answer is given 50 ms later.
                                  later([status, target, sequence] {
                                    dtv1::DragStatus s;
                                    s.target_id = target;
                                    s.sequence = sequence;
                                    // The answer repeats the target and the sequence of the event
                                    // it belongs to, and says yes to each one.
                                    s.accepted = true;
                                    status->record(s);
                                  });
                                };
                                if (auto* en = std::get_if<drag_event::Enter>(&e)) {
                                  answer(en->message.target_id, en->message.sequence);
                                } else if (auto* p = std::get_if<drag_event::Position>(&e)) {
                                  answer(p->message.target_id, p->message.sequence);
                                } else if (std::get_if<drag_event::Drop>(&e)) {
                                  later([status] { status->record_finish(true); });
                                }
                                // The event is moved away here, so the branches above have to read
                                // it first.
                                recorder.on(std::move(e));
                              }},
      [&started](bool ok) { started.set_value(ok); });
  ASSERT_TRUE(started.get_future().get());
  moves(1000, 200);
  // One xdotool call makes the move and the release, with no new process between them. The button
  // therefore goes up well before the 50 ms answer for this position can arrive.
  xdotool("mousemove 1020 220 mouseup 1");
  EXPECT_TRUE(recorder.wait_for("ended")) << "the drop was not taken";
  {
    std::lock_guard lock(recorder.mu);
    EXPECT_NE(std::find_if(recorder.log.begin(), recorder.log.end(),
                           [](const std::string& e) { return e.rfind("drop native-target-", 0) == 0; }),
              recorder.log.end());
  }
  std::lock_guard lock(answers_mu);
  // A std::thread that is destroyed while it can still be joined ends the program, so all are
  // joined before the vector goes.
  for (auto& t : answers) t.join();
  xcb_destroy_window(c, second);
  xcb_flush(c);
}

// Positions go to the session in the window's logical pixels, as pointer
// input does: divided by that window's scale.
TEST_F(X11DragSourceTest, PositionsOverASessionWindowAreInItsLogicalPixels) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t scaled = xcb_generate_id(c);
  std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, scaled, screen->root, 900, 100, 400, 400, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, scaled);
  xcb_flush(c);
  source->set_session_windows({{scaled, {77, nullptr, 2.0}}});
  Recorder recorder;
  ASSERT_TRUE(drag(recorder, std::make_shared<Reference>()));
  moves(1100, 200);  // ends at (1109, 206): (209, 106) in the window
  xdotool("key Escape");
  ASSERT_TRUE(recorder.wait_for("forget"));
  xdotool("mouseup 1");
  // Taken only after the last wait_for, which locks the same mutex and would hang if this thread
  // already held it.
  std::lock_guard lock(recorder.mu);
  // Takes the first point recorded for the window with id 77. The stretch over the desktop is
  // recorded under another id.
  auto entered = std::find_if(recorder.points.begin(), recorder.points.end(),
                              [](const auto& p) { return std::get<0>(p) == 77; });
  ASSERT_NE(entered, recorder.points.end()) << "the scaled window was never entered";
  // Entered at the first of the moves, (1100, 200): (200, 100) physical.
  EXPECT_EQ(std::get<1>(*entered), 100);
  // The pointer is at y 200 and the window begins at 100, so 100 physical pixels become 50 logical
  // ones. For x, 1100 less 900 is 200, which becomes 100.
  EXPECT_EQ(std::get<2>(*entered), 50);
  xcb_destroy_window(c, scaled);
  xcb_flush(c);
}

// The session's drag icon follows the pointer, out of the pointer's way,
// whether it came with the drag or later.
struct X11DragImageTest : X11DragSourceTest, ::testing::WithParamInterface<bool> {};
// With false the icon window is part of the drag from the start; with true it is handed over while
// the drag runs.
INSTANTIATE_TEST_SUITE_P(FromTheStartOrLate, X11DragImageTest, ::testing::Bool());

// Checks two things: the icon ends up at a fixed distance from the pointer, and the server does
// not find it when it looks for the window at a point.
TEST_P(X11DragImageTest, TheDragImageFollowsThePointerWithoutTakingIt) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t icon = xcb_generate_id(c);
  std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, icon, screen->root, 0, 0, 64, 64, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, icon);
  xcb_flush(c);
  Recorder recorder;
  press_and_hand_off(c, 200, 200);
  moves(600, 600);
  std::promise<bool> started;
  X11DragSource::Drag d{.drag_id = "remote-1",
                        .mime_types = {"text/plain"},
                        .source = std::make_shared<desktop::session::data::testing::BytesSource>("x"),
                        .status = std::make_shared<desktop::session::data::RemoteSourceStatus>(nullptr),
                        .reference = std::make_shared<Reference>(),
                        .events = [&recorder](DragEvent e) { recorder.on(std::move(e)); },
                        .image_window = icon,
                        .image_offset = 32};  // 16 at scale 2
  const bool late = GetParam();
  // The drag starts without an icon, so the only way it can get one is the later set_image call.
  if (late) d.image_window = XCB_NONE;
  source->start(std::move(d), [&started](bool ok) { started.set_value(ok); });
  ASSERT_TRUE(started.get_future().get());
  if (late) {
    // The session shows its icon 200 ms into the drag.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source->set_image(icon, 32);
  }
  moves(1000, 500);  // ends at (1009, 506)
  // Gives the data thread time to handle the last motion and the server time to move the icon.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, icon), nullptr);
  ASSERT_TRUE(g);
  // The icon is a direct child of the root window, so its geometry is in root pixels, like the
  // pointer. It has to be at 1009 + 32 = 1041, and at 506 + 32 = 538 downwards.
  EXPECT_EQ(g->x, 1009 + 32);
  EXPECT_EQ(g->y, 506 + 32);
  std::free(g);
  // A point on the image finds what lies under it.
  auto* t = xcb_translate_coordinates_reply(
      c, xcb_translate_coordinates(c, screen->root, screen->root, 1009 + 40, 506 + 40), nullptr);
  ASSERT_TRUE(t);
  // The point is 40 pixels from the pointer and the icon begins at 32, so it lies 8 pixels inside
  // the 64 pixel image. If the server named the icon as the child there, the icon would hide the
  // real drop target from the drag.
  EXPECT_NE(t->child, icon);
  std::free(t);
  xdotool("key Escape");
  EXPECT_TRUE(recorder.wait_for("forget"));
  xdotool("mouseup 1");
  xcb_destroy_window(c, icon);
  xcb_flush(c);
}

// The data a reader takes incrementally is read a few pieces ahead of it,
// never whole.
TEST_F(X11DragSourceTest, AnIncrementalReaderIsServedAFewPiecesAhead) {
  // Large enough that reading it all at once would go far past the limit checked at the end.
  constexpr std::size_t kLength = 4 << 20;
  // Offers generated bytes and measures how far they are read ahead of the reader. The test's
  // thread adds to received while read looks at it, so both counters are atomic, and ahead keeps
  // the largest distance seen.
  struct Counted final : platform::xdnd::DragBytes, platform::xdnd::DragData {
    std::atomic<std::uint64_t> received{0}, ahead{0};
    std::uint64_t length() const override { return kLength; }
    void read(std::uint64_t offset, std::size_t max, std::function<void(Piece)> done) override {
      // The distance from what the reader has taken to the end of this request. A read of 256 KiB
      // at offset 768 KiB, with 512 KiB received, is 512 KiB ahead.
      std::uint64_t now = offset + max - received.load();
      // Raises ahead to now if now is larger. A failed exchange loads the current value into seen,
      // so the loop either tries again or stops because a larger value is already there.
      for (auto seen = ahead.load(); now > seen && !ahead.compare_exchange_weak(seen, now);) {
      }
      std::vector<std::uint8_t> piece(max);
      // The byte depends on its place in the whole: at offset 100 it is 700 modulo 256, which is
      // 188. A piece that lands in the wrong place is then seen, unless it is off by a multiple of
      // 256.
      for (std::size_t i = 0; i < max; ++i) piece[i] = static_cast<std::uint8_t>((offset + i) * 7);
      done(std::move(piece));
    }
    void fetch(const std::string&, std::function<void(std::shared_ptr<platform::xdnd::DragBytes>)> done) override {
      // Points at this object without owning it, since the shared pointer it is built from is
      // empty. The test's own pointer, data, keeps the object alive for the whole transfer.
      done(std::shared_ptr<platform::xdnd::DragBytes>(std::shared_ptr<void>(), this));
    }
    void direct_save(const std::string&, std::function<void(bool)> done) override { done(false); }
  };
  // The drag side needs a listener, but this test looks at the selection alone, so each call is
  // ignored.
  struct Quiet final : platform::xdnd::DragListener {
    void native_target(std::uint32_t, platform::xdnd::RootPoint) override {}
    void native_answer(std::uint32_t, bool) override {}
    void native_drop(std::uint32_t) override {}
    void own_window(std::optional<std::uint32_t>, platform::xdnd::RootPoint) override {}
    void own_drop(std::uint32_t) override {}
    void ended(platform::xdnd::DragEnd, bool) override {}
  } quiet;
  auto data = std::make_shared<Counted>();
  std::shared_ptr<platform::xdnd::X11DragSide> side;
  std::promise<bool> grabbed;
  press_and_hand_off(c, 200, 200);  // a drag starts only while its button is held
  // The drag side is made, used and dropped on the data thread, so each access to it below goes
  // through run_and_wait.
  thread->run_and_wait([&] {
    side = std::make_shared<platform::xdnd::X11DragSide>(*thread);
    side->start({"application/x-test"}, std::nullopt, 0, quiet, data, [&](platform::xdnd::GrabOutcome o) {
      grabbed.set_value(o == platform::xdnd::GrabOutcome::taken);
    });
  });
  // Waited for outside run_and_wait, so the data thread stays free to finish the grab and call
  // back.
  ASSERT_TRUE(grabbed.get_future().get());
  xdotool("mousemove 700 700");  // the first grabbed event: the selection's owner from its time

  auto atom = [&](const char* name) {
    // The zero asks the server to make the atom when it does not exist yet.
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    std::free(r);
    return a;
  };
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  // An incremental transfer announces each piece by a new value of the property, so the reader has
  // to select property changes on its window before it asks.
  std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // The window is never mapped and only holds the property. An input-only window must have depth
  // zero, which is the value of XCB_COPY_FROM_PARENT.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  const xcb_atom_t selection = atom("XdndSelection"), prop = atom("TEST_READ"), incr = atom("INCR");
  // Gives the drag time to see the motion and become the owner of the selection, as the request
  // below needs an owner to answer it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xcb_convert_selection(c, w, selection, atom("application/x-test"), prop, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::string got;
  bool incremental = false, done = false;
  // Plays the reader's side of the INCR protocol. The first answer is a property of type INCR, and
  // deleting it asks for the first piece. Each further piece is read and deleted, which asks for
  // the next, and an empty piece ends the transfer.
  while (!done) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    ASSERT_TRUE(e);
    std::uint8_t type = e->response_type & 0x7F;
    // Before the transfer the selection's answer counts, and after that new values of this one
    // property. Deleting the property also raises an event, with another state, which must not be
    // taken for a piece.
    bool take = (type == XCB_SELECTION_NOTIFY && !incremental) ||
                (type == XCB_PROPERTY_NOTIFY && incremental &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->state == XCB_PROPERTY_NEW_VALUE &&
                 reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == prop);
    std::free(e);
    if (!take) continue;
    // The 1 deletes the property once it is read to its end, and that tells the owner to go on.
    // The length is in units of four bytes, so up to 4 MiB fit and no piece is left half read.
    auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 20), nullptr);
    ASSERT_TRUE(r);
    std::string value(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    bool is_incr = r->type == incr;
    std::free(r);
    xcb_flush(c);
    if (!incremental) {
      ASSERT_TRUE(is_incr) << "a megabyte goes incrementally";
      incremental = true;
      continue;
    }
    done = value.empty();
    got += value;
    // Updated after the server was asked to delete the piece, so the owner may already be reading
    // on with the older count; the limit checked below leaves room for this.
    data->received = got.size();
  }
  ASSERT_EQ(got.size(), kLength);
  // Checks 1024 places. The stride of 4099 is 3 more than a multiple of 256, so the samples run
  // through all values of the pattern instead of meeting the same one again.
  for (std::size_t i = 0; i < kLength; i += 4099) ASSERT_EQ(static_cast<std::uint8_t>(got[i]), static_cast<std::uint8_t>(i * 7));
  // One step in the reader's property, two held, a piece being read, one
  // step more while the reader's count catches up: never the whole.
  std::size_t step = 0;
  thread->run_and_wait([&] { step = side->incr_step(); });
  EXPECT_EQ(step, 256u * 1024) << "a step as large as one request carries";
  // With a step of 256 KiB the limit is 1 MiB and one piece, well under the 4 MiB of the whole.
  EXPECT_LE(data->ahead.load(), 4 * step + platform::xdnd::kPieceBytes);
  thread->run_and_wait([&] {
    // Asked before the abort, so the count is zero because the transfer finished and not because
    // the drag was ended.
    EXPECT_EQ(side->transfers(), 0u) << "the transfer ended with its last piece";
    side->abort();
    side.reset();
  });
  xdotool("mouseup 1");
  xcb_destroy_window(c, w);
  xcb_flush(c);
}

// The target names a file in a folder and the drag writes the session's files there itself. The
// folder comes from the target, while the names of the files come from the offer.
TEST_F(X11DragSourceTest, SavesIntoTheFolderADirectSaveTargetNames) {
  ASSERT_EQ(mkdir((dir + "/save").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string folder;
    const char* answer;
    const char* saved_as;
  };
  // The order matters: the first case leaves a.txt in the folder, and that is the file in the way
  // for the second, whose copy must become "a (2).txt".
  const Case cases[] = {{"a new folder's files", dir + "/save", "S", "a.txt"},
                        {"a file in the way is kept", dir + "/save", "S", "a (2).txt"}};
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
    // In the direct save protocol "S" is the source's answer that the files were saved.
    EXPECT_EQ(read_file(out), c.answer);
    EXPECT_EQ(read_file(dir + "/save/" + c.saved_as), "0123456789") << "the offer's own names, never over a file";
    // In the second case this is the file of the first, which has to be there unchanged.
    EXPECT_EQ(read_file(dir + "/save/a.txt"), "0123456789");
    EXPECT_EQ(read_file(dir + "/save/dir/b.txt"), "abcde");
    EXPECT_FALSE(std::ifstream(dir + "/save/name chosen by the target.txt").good());
    // Removed so that the next case waits for its own answer and does not read this one.
    unlink(out.c_str());
  }
}

// The other session reads what was dropped, then finishes the drag.
base::Task<void> read_drop(std::shared_ptr<desktop::session::data::DataSource> dropped, std::string mime_type,
                           std::shared_ptr<desktop::session::data::RemoteSourceStatus> status, std::mutex& mu,
                           std::condition_variable& cv, std::optional<std::string>& read) {
  // The coroutine runs on after its caller has returned, so it holds the source, the type and the
  // status by value. The mutex, the condition and the result are the test's own, which waits for
  // the result before it leaves.
  auto got = co_await dropped->read(mime_type);
  std::string bytes;
  if (got) {
    for (std::uint64_t at = 0; at < (*got)->length();) {
      auto chunk = (*got)->read_chunk(at, desktop::session::data::kStoreIoLimit);
      // An error or an empty chunk ends the loop early and would otherwise repeat it forever, as
      // the offset no longer grows. The bytes are then too few, and the test's comparison fails.
      if (!chunk || chunk->empty()) break;
      bytes.append(reinterpret_cast<const char*>(chunk->data()), chunk->size());
      at += chunk->size();
    }
  }
  // The finish is recorded before the result is published, so when the test wakes up the drag has
  // already been told.
  status->record_finish(got.has_value());
  std::lock_guard lock(mu);
  read = got ? bytes : "error: " + got.error().message;
  cv.notify_all();
}

// Another session's window is no window of this drag's session: the drag
// reaches it as XDND through that window's XdndProxy (our drop side), and
// that session reads the data as any drop. The drop side is made first, as
// the program makes it: a format above the property limit comes in pieces
// only when both sides see the events of the reading window.
TEST_F(X11DragSourceTest, AWindowOfAnotherSessionTakesTheDragThroughItsProxy) {
  // This window is left out of set_session_windows, so the drag source treats it like one of
  // another program although it belongs to this process.
  xcb_window_t other = platform::xdnd::testing::plain_window(c, 900, 100);

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<desktop::session::data::RemoteSourceStatus> status;
  std::shared_ptr<desktop::session::data::DataSource> dropped;
  std::optional<std::string> read;
  std::string read_type;
  // The fixture already made a source, so it is dropped and made again after the drop side to get
  // the order described above.
  source.reset();
  X11DropTargets targets(*thread, runtime.executor());
  source = std::make_unique<X11DragSource>(*thread, runtime.executor());
  source->set_session_windows({{session_window, {42, nullptr}}});
  targets.add(other, X11DropTargets::Window{
                         .window_id = 7,
                         .events =
                             [&](DropEvent e) {
                               std::lock_guard lock(mu);
                               // The declaration comes ahead of the drag's other events and brings
                               // the status and the source, which the branches below use.
                               if (auto* d = std::get_if<drop_event::Declare>(&e)) {
                                 status = d->status;
                                 dropped = d->source;
                               } else if (auto* en = std::get_if<drop_event::Enter>(&e)) {
                                 dtv1::DragStatus s;
                                 s.target_id = en->message.target_id;
                                 // The answer carries the sequence of the event it belongs to,
                                 // which ties it to that one position.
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
                                 // Reading may have to wait for data that arrives through further
                                 // X events, so it runs on the runtime and the handler returns at
                                 // once.
                                 base::spawn_detached(runtime.executor(),
                                                      read_drop(dropped, read_type, status, mu, cv, read));
                               }
                             },
                         .resize_counter = [] { return std::uint64_t{0}; }});

  const std::string png = native_formats::testing::noise_png(5u << 20);
  struct Case {
    const char* name;
    const char* mime_type;
    std::string bytes;
  };
  const Case cases[] = {{"a short text", "text/plain", "hello from the session"}, {"a 5 MiB PNG", "image/png", png}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // Set before the drag starts, under the lock that the event handler takes. Clearing the old
      // result makes the wait below end only for this case's drop.
      std::lock_guard lock(mu);
      read.reset();
      read_type = k.mime_type;
    }
    Recorder recorder;
    auto reference = std::make_shared<Reference>();
    ASSERT_TRUE(drag(recorder, reference, {k.mime_type},
                     std::make_shared<desktop::session::data::testing::BytesSource>(k.bytes)));
    moves(1000, 200);
    xdotool("mouseup 1");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(15), [&] { return read.has_value(); }));
      EXPECT_EQ(read->size(), k.bytes.size());
      EXPECT_TRUE(*read == k.bytes) << "the bytes differ";
    }
    EXPECT_TRUE(recorder.wait_for("finish accepted 1"));
  }
  // The handlers refer to variables of this test, so the window is taken out before these go.
  targets.remove(other);
}

}  // namespace
}  // namespace desktop::native
