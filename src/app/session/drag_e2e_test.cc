// Drag and drop from end to end: the program's session against the agent
// stand-in in a private network namespace, its windows on the test display,
// and GTK windows as the local programs a drag comes from and goes to.
#include "app/app.h"
#include "desktop/native/remote_files/file_road.h"
#include "platform/fuse/file_mount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <sstream>
#include <thread>

#include "app/testing/standins.h"
#include "app/testing/loop_driver.h"
#include "app/testing/routed_session.h"
#include "base/base64.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "desktop/native/native_formats/testing/png_fixtures.h"
#include "platform/gpu/testing/lavapipe.h"
#include "platform/x11data/data_thread.h"
#include "platform/xdnd/testing/peer_process.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"
// Last: Xlib's macros (None, Bool, Status) break the headers above.
#include "platform/window/testing/x11_server_view.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using norla::testing::agent::Agent;
using platform::xdnd::testing::drag_pointer;
using platform::xdnd::testing::PeerProcess;
using platform::xdnd::testing::xdotool;
namespace peer = virtualdesktop::peer;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A press in the session window, the way out to the target in small steps
// (the session is asked once the pointer left the window, and the drag
// starts with its answer), a pause for the hand-off, and the drop.
void drag_out(int fx, int fy, int tx, int ty) {
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  // The drag has started once its source owns the drag selection, which it
  // takes with the first motion under its grab: the pointer keeps moving a
  // pixel to and fro until then. On a busy machine the session's answer
  // takes seconds.
  Display* display = XOpenDisplay(nullptr);
  auto owner = [display] { return XGetSelectionOwner(display, XInternAtom(display, "XdndSelection", False)); };
  const ::Window before = display ? owner() : 0;
  xdotool("mousemove " + std::to_string(fx) + " " + std::to_string(fy));
  pause(100);
  xdotool("mousedown 1");
  pause(100);
  for (int i = 1; i <= 8; ++i) {
    xdotool("mousemove " + std::to_string(fx + (tx - fx) * i / 8) + " " + std::to_string(fy + (ty - fy) * i / 8));
    pause(80);
  }
  for (auto [until, step] = std::pair{std::chrono::steady_clock::now() + 30s, 0};
       display && owner() == before && std::chrono::steady_clock::now() < until; ++step) {
    xdotool("mousemove " + std::to_string(tx + step % 2) + " " + std::to_string(ty));
    pause(50);
  }
  if (display) XCloseDisplay(display);
  pause(1000);
  for (int i = 1; i <= 4; ++i) {
    xdotool("mousemove " + std::to_string(tx + i) + " " + std::to_string(ty + i));
    pause(100);
  }
  xdotool("mouseup 1");
}

// A drag out given up with Escape over the target. The target took the
// focus with the last drop: a click gives it back to the session window
// first (the window drops a click that focuses it).
void drag_out_escaped(int fx, int fy, int tx, int ty) {
  auto pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  xdotool("mousemove " + std::to_string(fx) + " " + std::to_string(fy));
  pause(100);
  xdotool("click 1");
  pause(500);
  xdotool("mousedown 1");
  pause(100);
  for (int i = 1; i <= 8; ++i) {
    xdotool("mousemove " + std::to_string(fx + (tx - fx) * i / 8) + " " + std::to_string(fy + (ty - fy) * i / 8));
    pause(80);
  }
  pause(1000);
  xdotool("mousemove " + std::to_string(tx + 2) + " " + std::to_string(ty + 2));
  pause(200);
  xdotool("key Escape");
  pause(200);
  xdotool("mouseup 1");
}

// The text window of `machine`'s session once it takes drops (its class
// names the machine's short id); 0 until then.
::Window text_window_of(const platform::window::testing::X11ServerView& server, std::string_view machine) {
  std::string tag;
  for (char c : machine) {
    if (tag.size() == 12) break;
    if (c != '-') tag.push_back(c);
  }
  for (auto w : server.stacking()) {
    if (server.viewable(w) && server.utf8_property(w, "_NET_WM_NAME").find("Norla text window") != std::string::npos &&
        server.wm_class(w).second.find(tag) != std::string::npos && !server.atom_names(w, "XdndAware").empty()) {
      return w;
    }
  }
  return 0;
}

// A GTK drag source offering `uri` (its text is $XDND_PEER_TEXT_FILE's)
// above a GTK drop target that writes what it gets to `out`, both shown.
struct SourceAndTarget {
  SourceAndTarget(const std::string& uri, const std::string& out)
      : source({XDND_GTK_PEER, "source", "1400", "100", uri}),
        target({XDND_GTK_PEER, "target", "1400", "600", out}),
        source_rect(source.ready()),
        target_rect(target.ready()) {}
  PeerProcess source, target;
  std::optional<platform::xdnd::testing::PeerRect> source_rect, target_rect;
};

// What every test here starts with: the test display seen from outside,
// the X data thread, the program's runtime and a folder of its own.
class DragEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::gpu::testing::use_lavapipe();
    ASSERT_TRUE(server.d());
    ASSERT_TRUE(x11) << x11.error();
    char tmpl[] = "/tmp/drag-e2e-XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  }
  startup::AppParts app_parts() {
    startup::AppParts parts;
    parts.x11_data = x11->get();
    parts.executor = runtime.executor();
    return parts;
  }
  // The same with the session's files mounted at mount_point(), where local
  // programs read the files a session's drag brings.
  startup::AppParts mounted_parts() {
    auto parts = app_parts();
    parts.files = desktop::native::RemoteFileRoad::start(runtime.executor(), {mount_point(), dir + "/data/cache"});
    return parts;
  }
  std::string mount_point() const { return dir + "/run/files"; }

  platform::window::testing::X11ServerView server;
  base::Result<std::unique_ptr<platform::x11data::DataThread>, std::string> x11 =
      platform::x11data::DataThread::start();
  base::Runtime runtime{base::Runtime::Options{.workers = 2}};
  std::string dir;
};

TEST_F(DragEndToEnd, TextCrossesBetweenGtkWindowsAndASessionWindow) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened: the dragged file needs the mount";
  base::testing::LogCapture logs(base::log::Level::debug);
  auto standins = testing::Standins::start_desktop(runtime.executor(), 7, kMachine);
  ASSERT_TRUE(standins) << standins.error();
  const auto& agent = standins->agent;
  // GTK turns newlines of text/plain into CRLF: one line each way.
  const std::string dragged_in = "dragged in: 0123 <abc> & \"quoted\" {x}";
  const std::string dragged_out = "dragged out of the machine: 4567 [y]";
  std::ofstream(dir + "/in") << dragged_in;
  setenv("XDND_PEER_TEXT_FILE", (dir + "/in").c_str(), 1);
  // The source offers the text and a local file: the session gets both,
  // the file through its file transfers.
  const std::string out = dir + "/out";
  SourceAndTarget peers("file://" + dir + "/in", out);
  const auto& source_rect = peers.source_rect;
  const auto& target_rect = peers.target_rect;
  ASSERT_TRUE(source_rect && target_rect);

  AppEventLoop loop;
  auto parts = mounted_parts();
  ASSERT_TRUE(parts.files->mounted());
  const std::string mount = mount_point();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));

  auto session = testing::start_routed_session(app, runtime, *standins, kMachine, kProject, 3);

  auto drags = agent->desktop()->drags();
  drags->set_drag_out({{"text/plain", dragged_out}});
  // The machine's drag offers a file too: the target gets it as a local
  // file, which streams from the session through the mount as it is read.
  const std::string offered_file = "offered by the machine: 89 <z>\n" + std::string(70000, 'q');
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-files-1");
  machine_files->add_file("f1", "", "report.txt", offered_file);
  drags->set_drag_out_files(machine_files);
  enum class Phase { window, in, out, escape } phase = Phase::window;
  ::Window session_window = 0;
  platform::window::Rect rect;
  std::future<void> pointer;
  // The path the target got, read back as a program reads it.
  auto local_path_of = [](const std::string& dropped) {
    const std::string rest = dropped.substr(dropped.find("file://") + 7);
    return rest.substr(rest.find('/'), rest.find_first_of("\r\n") - rest.find('/'));
  };
  std::future<std::string> read_back;
  auto received_in = [&]() -> std::optional<std::string> {
    for (const auto& d : drags->drops()) {
      if (auto it = d.formats.find("text/plain"); it != d.formats.end()) return it->second;
    }
    return std::nullopt;
  };
  // The participant's cancels of the machine's own drags (a local drag that
  // leaves a session window is cancelled too).
  auto machine_cancels = [&] {
    std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragCancel> out;
    for (const auto& c : drags->cancels()) {
      if (c.drag_id.rfind("machine-drag-", 0) == 0) out.push_back(c);
    }
    return out;
  };
  auto received_files_shown = [&] {
    for (auto w : server.stacking()) {
      if (server.viewable(w) && server.utf8_property(w, "_NET_WM_NAME").find("Received files") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  app::testing::LoopDriver driver{app, [&] {
                  switch (phase) {
                    case Phase::window: {
                      for (auto w : server.stacking()) {
                        if (server.viewable(w) && server.utf8_property(w, "_NET_WM_NAME").find("Norla text window") !=
                                                      std::string::npos &&
                            !server.atom_names(w, "XdndAware").empty()) {
                          session_window = w;
                        }
                      }
                      if (!session_window) return false;
                      rect = server.client_rect(session_window);
                      // The way crosses the other session window first: the
                      // drag leaves it and enters this one.
                      pointer = std::async(std::launch::async, [&] {
                        drag_pointer(source_rect->x + 50, source_rect->y + 50, rect.x + 60,
                                     rect.y + static_cast<int>(rect.height) / 3);
                      });
                      phase = Phase::in;
                      return false;
                    }
                    case Phase::in:
                      if (!received_in() || pointer.wait_for(0s) != std::future_status::ready) return false;
                      // The dropped file opens "Received files" on the machine,
                      // and its window takes the focus when it maps: the drag
                      // out starts once it is shown, not in the middle of it.
                      if (!received_files_shown()) return false;
                      pointer = std::async(std::launch::async, [&] {
                        drag_out(rect.x + 60, rect.y + static_cast<int>(rect.height) / 3, target_rect->x + 60,
                                 target_rect->y + 60);
                      });
                      phase = Phase::out;
                      return false;
                    case Phase::out:
                      if (pointer.wait_for(0s) != std::future_status::ready || file_text(out).empty()) return false;
                      if (!read_back.valid()) {
                        read_back = std::async(std::launch::async,
                                               [&, path = local_path_of(file_text(out))] { return file_text(path); });
                      }
                      if (read_back.wait_for(0s) != std::future_status::ready ||
                          machine_files->seen().results.empty()) {
                        return false;
                      }
                      // The machine's file offer is taken: this drag carries text only.
                      drags->set_drag_out_files(nullptr);
                      pointer = std::async(std::launch::async, [&] {
                        drag_out_escaped(rect.x + 60, rect.y + static_cast<int>(rect.height) / 3,
                                         target_rect->x + 60, target_rect->y + 60);
                      });
                      phase = Phase::escape;
                      return false;
                    case Phase::escape:
                      return pointer.wait_for(0s) == std::future_status::ready && !drags->finishes().empty() &&
                             !machine_cancels().empty();
                  }
                  return false;
                }};
  driver.deadline = std::chrono::steady_clock::now() + 150s;
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  EXPECT_NE(session_window, 0u) << "the session window did not come up as a drop target";
  EXPECT_EQ(received_in(), dragged_in);
  std::optional<std::uint64_t> offered_bytes;
  for (const auto& d : drags->drops()) {
    if (d.file_offer) offered_bytes = d.file_offer->total_size_bytes;
  }
  EXPECT_EQ(offered_bytes, dragged_in.size()) << "the dropped file was not offered to the session";
  // The target took the file: a path in the program's private mount
  // holding the machine's bytes, and the session got the result once they
  // were read.
  const std::string dropped = file_text(out);
  if (dropped.empty()) logs.dump();  // what the program did with the drag out
  ASSERT_EQ(dropped.rfind("text/uri-list\nfile://", 0), 0u) << dropped;
  const std::string local_path = local_path_of(dropped);
  EXPECT_EQ(local_path.rfind(mount + "/", 0), 0u) << local_path;
  EXPECT_EQ(local_path.substr(local_path.rfind('/')), "/report.txt");
  ASSERT_TRUE(read_back.valid());
  EXPECT_EQ(read_back.get(), offered_file);
  struct stat folder {};
  ASSERT_EQ(::stat(mount.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  const auto seen = machine_files->seen();
  // The drag given up with Escape: the machine hears it is over.
  const auto finishes = drags->finishes();
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_TRUE(finishes[0].accepted);
  const auto cancels = machine_cancels();
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_NE(cancels[0].drag_id, finishes[0].drag_id);
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_FALSE(seen.results[0].error);
  EXPECT_EQ(seen.results[0].file_ids, std::vector<std::string>{"f1"});

  agent->stop();
  runtime.shutdown(2s);
  // The application still holds its mount; the folder goes only without it.
  EXPECT_TRUE(platform::fuse::unmount_stale(mount));
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}


// At scale 2 (Xft.dpi 192) a session window shows each logical pixel as
// two: a drop at window pixel (200, 100) reaches the machine at (100, 50).
TEST_F(DragEndToEnd, AtDoubleScaleADropReachesTheMachineInLogicalPixels) {
  ASSERT_EQ(std::system("echo 'Xft.dpi: 192' | xrdb -merge"), 0);
  auto standins = testing::Standins::start_desktop(runtime.executor(), 7, kMachine);
  ASSERT_TRUE(standins) << standins.error();
  const auto& agent = standins->agent;
  const std::string dragged = "dropped at scale 2";
  std::ofstream(dir + "/in") << dragged;
  setenv("XDND_PEER_TEXT_FILE", (dir + "/in").c_str(), 1);
  PeerProcess source({XDND_GTK_PEER, "source", "1600", "800", "file://" + dir + "/in"});
  auto source_rect = source.ready();
  ASSERT_TRUE(source_rect);

  AppEventLoop loop;
  auto parts = app_parts();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));
  auto session = testing::start_routed_session(app, runtime, *standins, kMachine, kProject, 3);

  auto drags = agent->desktop()->drags();
  auto dropped = [&]() -> std::optional<norla::testing::agent::ReceivedDrop> {
    for (const auto& d : drags->drops()) {
      if (d.formats.count("text/plain")) return d;
    }
    return std::nullopt;
  };
  ::Window window = 0;
  platform::window::Rect rect;
  std::future<void> pointer;
  app::testing::LoopDriver driver{app, [&] {
                                    if (!window) {
                                      window = text_window_of(server, kMachine);
                                      if (!window) return false;
                                      rect = server.client_rect(window);
                                      // The drag's last moves go 3 pixels on.
                                      pointer = std::async(std::launch::async, [&] {
                                        drag_pointer(source_rect->x + 50, source_rect->y + 50, rect.x + 197,
                                                     rect.y + 97);
                                      });
                                      return false;
                                    }
                                    return pointer.wait_for(0s) == std::future_status::ready && dropped();
                                  }};
  driver.deadline = std::chrono::steady_clock::now() + 120s;
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  ASSERT_NE(window, 0u) << "the session window did not come up as a drop target";
  // The window is twice the machine's 480 x 200.
  EXPECT_EQ(rect.width, 960u);
  EXPECT_EQ(rect.height, 400u);
  auto drop = dropped();
  ASSERT_TRUE(drop) << "nothing was dropped on the machine";
  EXPECT_EQ(drop->formats["text/plain"], dragged);
  EXPECT_EQ(drop->window_id, norla::testing::agent::kTextWindowId);
  EXPECT_EQ(drop->x, 100);
  EXPECT_EQ(drop->y, 50);

  agent->stop();
  runtime.shutdown(2s);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    constexpr const char* kDigits = "0123456789abcdef";
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return hex;
}

// Two machines' sessions in one program: a drag out of machine A's window
// dropped on machine B's window is B's drop, at B's window; A hears of a
// target of another program's, and that its drag was taken. What A drags
// reaches B whole: a text, a 5 MiB image (above the X property limit, in
// pieces), and three files and a folder, through the files' road.
TEST_F(DragEndToEnd, ADragFromOneMachineOverAnothersWindowSpeaksToTheOther) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened: the dragged files need the mount";
  constexpr std::string_view kOtherMachine = "7d3e9a1c-4b2f-4e6a-9c8d-1f2e3a4b5c6d";
  auto a = testing::Standins::start_desktop(runtime.executor(), 7, kMachine);
  ASSERT_TRUE(a) << a.error();
  auto b = testing::Standins::start_desktop(runtime.executor(), 8, kOtherMachine);
  ASSERT_TRUE(b) << b.error();
  const std::string dragged = "dragged from machine A to machine B";
  const std::string png = desktop::native::native_formats::testing::noise_png(5u << 20);
  auto drags_a = a->agent->desktop()->drags();
  auto drags_b = b->agent->desktop()->drags();
  drags_a->set_drag_out({{"text/plain", dragged}, {"image/png", png}});
  const std::map<std::string, std::string> files = {
      {"a.txt", "the first of three files"},
      {"b.bin", std::string(300 * 1024, 'b')},
      {"c.txt", ""},
      {"folder/inner.txt", "inside the folder"},
  };
  auto offered = std::make_shared<testing_agent::FileOfferAgent>("machine-a-files");
  offered->add_file("1", "", "a.txt", files.at("a.txt"));
  offered->add_file("2", "", "b.bin", files.at("b.bin"));
  offered->add_file("3", "", "c.txt", files.at("c.txt"));
  offered->add_directory("4", "", "folder");
  offered->add_file("5", "4", "inner.txt", files.at("folder/inner.txt"));
  drags_a->set_drag_out_files(offered);
  base::testing::LogCapture logs(base::log::Level::debug);

  AppEventLoop loop;
  // A's files become local files where B's side of the program reads them.
  auto parts = mounted_parts();
  ASSERT_TRUE(parts.files->mounted());
  const std::string mount = mount_point();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));
  auto session_a = testing::start_routed_session(app, runtime, *a, kMachine, kProject, 3);
  auto session_b = testing::start_routed_session(app, runtime, *b, kOtherMachine, kProject, 4);

  // Both machines show their text window at the same place: B's is moved
  // aside first, as a user would.
  enum class Phase { windows, moved, dragging } phase = Phase::windows;
  ::Window window_a = 0, window_b = 0;
  platform::window::Rect rect_a, rect_b;
  std::future<void> pointer;
  auto received_b = [&] { return b->agent->desktop()->record().received_files; };
  app::testing::LoopDriver driver{app, [&] {
                                    switch (phase) {
                                      case Phase::windows:
                                        window_a = text_window_of(server, kMachine);
                                        window_b = text_window_of(server, kOtherMachine);
                                        if (!window_a || !window_b) return false;
                                        xdotool("windowmove " + std::to_string(window_b) + " 900 600");
                                        phase = Phase::moved;
                                        return false;
                                      case Phase::moved:
                                        rect_a = server.client_rect(window_a);
                                        rect_b = server.client_rect(window_b);
                                        if (rect_b.y < 500) return false;
                                        pointer = std::async(std::launch::async, [&] {
                                          drag_out(rect_a.x + 60, rect_a.y + static_cast<int>(rect_a.height) / 3,
                                                   rect_b.x + 100, rect_b.y + 50);
                                        });
                                        phase = Phase::dragging;
                                        return false;
                                      case Phase::dragging:
                                        return pointer.wait_for(0s) == std::future_status::ready &&
                                               !drags_b->drops().empty() && !drags_a->finishes().empty() &&
                                               received_b().size() >= files.size();
                                    }
                                    return false;
                                  }};
  driver.deadline = std::chrono::steady_clock::now() + 120s;
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  if (drags_b->drops().empty() || received_b().size() < files.size()) logs.dump();
  ASSERT_NE(window_a, 0u) << "machine A's window did not come up";
  ASSERT_NE(window_b, 0u) << "machine B's window did not come up";
  const auto drops_b = drags_b->drops();
  ASSERT_EQ(drops_b.size(), 1u) << "machine B got no drop";
  EXPECT_EQ(drops_b[0].window_id, norla::testing::agent::kTextWindowId);
  EXPECT_EQ(drops_b[0].formats.count("text/plain") ? drops_b[0].formats.at("text/plain") : "", dragged);
  const std::string got_png = drops_b[0].formats.count("image/png") ? drops_b[0].formats.at("image/png") : "";
  EXPECT_EQ(got_png.size(), png.size());
  EXPECT_TRUE(got_png == png) << "the image differs";
  EXPECT_GE(logs.count("another session's drag is read from that session"), 1u)
      << "B read A's formats through the X selection, not from A's session";
  // drag_out ends 4 pixels past its target.
  EXPECT_EQ(drops_b[0].x, 104);
  EXPECT_EQ(drops_b[0].y, 54);
  std::map<std::string, std::pair<std::uint64_t, std::string>> received;
  for (const auto& row : received_b()) received[row.name] = {row.size, row.sha256_hex};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(received.count(name)) << "not received";
    EXPECT_EQ(received[name].first, bytes.size());
    EXPECT_EQ(received[name].second, sha256_hex(bytes));
  }
  // A hears of its drag's targets as of any other program's: no window of
  // its own, so never B's.
  const auto enters_a = drags_a->enters();
  EXPECT_FALSE(enters_a.empty());
  for (const auto& e : enters_a) EXPECT_EQ(e.window_id, 0u) << e.target_id;
  const auto finishes = drags_a->finishes();
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_TRUE(finishes[0].accepted);

  a->agent->stop();
  b->agent->stop();
  runtime.shutdown(2s);
  EXPECT_TRUE(platform::fuse::unmount_stale(mount));
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The machine's agent crashes while a local file dropped on its window is
// being sent and while a local program reads a file dragged out of it: the
// window's title says within ten seconds that the machine is out of reach,
// the reader gets an error, never a short file that looks whole, both rows
// end failed, and once the session is over the drag's folder in the mount
// is gone and nothing holds the dropped file open.
TEST_F(DragEndToEnd, AMachineThatVanishesMidDragIsToldAtOnceAndEachDragFails) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "/dev/fuse cannot be opened: the dragged file needs the mount";
  auto standins = testing::Standins::start_desktop(runtime.executor(), 7, kMachine);
  ASSERT_TRUE(standins) << standins.error();
  const auto& agent = standins->agent;
  // A gibibyte (sparse here) dragged in: still on its way when the machine goes.
  const std::string big = dir + "/big.bin";
  std::ofstream(big).close();
  std::filesystem::resize_file(big, std::uint64_t{1} << 30);
  std::ofstream(dir + "/in") << "dragged in";
  setenv("XDND_PEER_TEXT_FILE", (dir + "/in").c_str(), 1);
  const std::string out = dir + "/out";
  SourceAndTarget peers("file://" + big, out);
  const auto& source_rect = peers.source_rect;
  const auto& target_rect = peers.target_rect;
  ASSERT_TRUE(source_rect && target_rect);

  AppEventLoop loop;
  auto parts = mounted_parts();
  ASSERT_TRUE(parts.files->mounted());
  const std::string mount = mount_point();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));
  auto session = testing::start_routed_session(app, runtime, *standins, kMachine, kProject, 3);
  // The machine's drag offers a file whose bytes stop after 128 KiB.
  auto drags = agent->desktop()->drags();
  drags->set_drag_out({{"text/plain", "dragged out"}});
  auto machine_files = std::make_shared<testing_agent::FileOfferAgent>("machine-files-2");
  machine_files->add_generated_file("f1", "", "report.bin", 1 << 20, 9);
  machine_files->faults().stall_after["f1"] = 131072;
  drags->set_drag_out_files(machine_files);

  auto rows = [&](const std::string& direction) {
    std::vector<desktop::session::TransferProgress> out;
    const auto& all = app.sessions().transfer_rows();
    if (auto it = all.find(kMachine); it != all.end()) {
      for (const auto& r : it->second) {
        if (r.direction == direction) out.push_back(r);
      }
    }
    return out;
  };
  auto dropped_offer = [&] {
    for (const auto& d : drags->drops()) {
      if (d.file_offer) return true;
    }
    return false;
  };
  // What the drop target's program gets of the whole file: every byte, or
  // an error (the first 64 KiB come before the machine goes).
  std::atomic<std::size_t> read_bytes{0};
  auto read_whole = [&read_bytes](std::string path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("no file: ") + std::strerror(errno);
    char buf[65536];
    std::string outcome;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        outcome = std::string(std::strerror(errno)) + " after " + std::to_string(read_bytes.load());
        break;
      }
      if (n == 0) {
        outcome = "the end after " + std::to_string(read_bytes.load());
        break;
      }
      read_bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return outcome;
  };
  const std::string mark = "（连接中断，正在重新连接）";
  enum class Phase { window, in, out, reading, vanished } phase = Phase::window;
  ::Window window = 0;
  platform::window::Rect rect;
  std::future<void> pointer;
  std::future<std::string> reader;
  std::string dragged_path;
  std::chrono::steady_clock::time_point crashed_at;
  std::optional<std::chrono::steady_clock::time_point> told, rows_told, read_failed, in_failed, out_failed,
      ended;  // after the crash
  auto final = [](const std::vector<desktop::session::TransferProgress>& r) {
    return !r.empty() && (r.back().phase == "failed" || r.back().phase == "cancelled" || r.back().phase == "complete");
  };
  app::testing::LoopDriver driver{app, [&] {
    switch (phase) {
      case Phase::window:
        window = text_window_of(server, kMachine);
        if (!window) return false;
        rect = server.client_rect(window);
        pointer = std::async(std::launch::async, [&] {
          drag_pointer(source_rect->x + 50, source_rect->y + 50, rect.x + 60,
                       rect.y + static_cast<int>(rect.height) / 3);
        });
        phase = Phase::in;
        return false;
      case Phase::in: {
        if (pointer.wait_for(0s) != std::future_status::ready || !dropped_offer()) return false;
        const auto up = rows("upload");
        if (up.empty() || up.back().done_bytes == 0) return false;
        pointer = std::async(std::launch::async, [&] {
          drag_out(rect.x + 60, rect.y + static_cast<int>(rect.height) / 3, target_rect->x + 60, target_rect->y + 60);
        });
        phase = Phase::out;
        return false;
      }
      case Phase::out: {
        if (pointer.wait_for(0s) != std::future_status::ready || file_text(out).empty()) return false;
        const std::string dropped = file_text(out);
        const auto at = dropped.find("file://");
        if (at == std::string::npos) return true;  // the drop brought no file: checked below
        const std::string rest = dropped.substr(at + 7);
        dragged_path = rest.substr(rest.find('/'), rest.find_first_of("\r\n") - rest.find('/'));
        reader = std::async(std::launch::async, read_whole, dragged_path);
        phase = Phase::reading;
        return false;
      }
      case Phase::reading:
        // The machine holds the rest back; then it vanishes.
        if (read_bytes.load() < 65536 || reader.wait_for(0s) == std::future_status::ready) {
          return reader.wait_for(0s) == std::future_status::ready;
        }
        crashed_at = std::chrono::steady_clock::now();
        agent->crash();
        phase = Phase::vanished;
        return false;
      case Phase::vanished: {
        const auto now = std::chrono::steady_clock::now();
        if (!told && server.utf8_property(window, "_NET_WM_NAME").rfind(mark, 0) == 0) told = now;
        auto marked = [](const std::vector<desktop::session::TransferProgress>& r) {
          return !r.empty() && r.back().error == "连接中断，正在重新连接";
        };
        if (!rows_told && marked(rows("upload")) && marked(rows("download"))) rows_told = now;
        if (!read_failed && reader.wait_for(0s) == std::future_status::ready) read_failed = now;
        if (!in_failed && final(rows("upload"))) in_failed = now;
        if (!out_failed && final(rows("download"))) out_failed = now;
        if (!ended && in_failed && out_failed && std::filesystem::is_empty(mount)) ended = now;
        return told && read_failed && in_failed && out_failed && ended;
      }
    }
    return false;
  }};
  driver.deadline = std::chrono::steady_clock::now() + 150s;
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  ASSERT_NE(window, 0u) << "the session window did not come up as a drop target";
  ASSERT_TRUE(dropped_offer()) << "the dropped file was not offered to the machine";
  ASSERT_FALSE(dragged_path.empty()) << "the drop target got no file: " << file_text(out);
  EXPECT_EQ(dragged_path.rfind(mount + "/", 0), 0u) << dragged_path;
  ASSERT_EQ(phase, Phase::vanished) << "the dragged file was read before the machine vanished: " << reader.get();
  auto since = [&](const std::optional<std::chrono::steady_clock::time_point>& t) {
    return t ? static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*t - crashed_at).count())
             : -1LL;
  };
  // The user is told.
  ASSERT_TRUE(told) << "the window's title does not say the machine is out of reach: "
                    << server.utf8_property(window, "_NET_WM_NAME");
  EXPECT_LT(since(told), 10000);
  ASSERT_TRUE(rows_told) << "the drags' rows do not say the machine is out of reach";
  EXPECT_LT(since(rows_told), 10000);
  // The reader of the dragged file gets an error, never its end.
  ASSERT_TRUE(read_failed);
  const std::string got = reader.get();
  EXPECT_EQ(got.rfind("Input/output error after ", 0), 0u) << got;
  // Neither drag's transfer ends complete.
  const auto up = rows("upload"), down = rows("download");
  ASSERT_TRUE(in_failed && out_failed) << up.size() << " upload rows, " << down.size() << " download rows";
  EXPECT_EQ(up.back().phase, "failed");
  EXPECT_EQ(down.back().phase, "failed");
  // Nothing of the drags stays once the session is over: the drag's folder
  // in the mount, a descriptor of the dropped file.
  EXPECT_TRUE(ended) << "the drag's folder stayed in the mount";
  auto held_now = [&] {
    std::string held;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto linked = std::filesystem::read_symlink(e.path(), ec).string();
      if (linked == big || linked.rfind(mount + "/", 0) == 0) held += linked + " ";
    }
    return held;
  };
  // (The session's last tasks let go a moment after it ended.)
  app::testing::LoopDriver settle{app, [&] { return held_now().empty(); }};
  settle.deadline = std::chrono::steady_clock::now() + 5s;
  loop.run(settle);
  EXPECT_EQ(held_now(), "");
  std::string left;
  for (const auto& e : std::filesystem::directory_iterator(mount)) left += e.path().filename().string() + " ";
  EXPECT_EQ(left, "");
  std::printf(
      "machine vanished mid-drag (ms after the crash): title marked %lld, rows marked %lld; reader of the "
      "dragged-out file got \"%s\" "
      "%lld; dragged-in upload row %s \"%s\" %lld at %llu of %llu bytes; dragged-out download row %s \"%s\" %lld; "
      "drag's folder gone %lld\n",
      since(told), since(rows_told), got.c_str(), since(read_failed), up.back().phase.c_str(),
      up.back().error.value_or("").c_str(),
      since(in_failed), static_cast<unsigned long long>(up.back().done_bytes),
      static_cast<unsigned long long>(up.back().total_bytes), down.back().phase.c_str(),
      down.back().error.value_or("").c_str(), since(out_failed), since(ended));

  agent->stop();
  runtime.shutdown(2s);
  EXPECT_TRUE(platform::fuse::unmount_stale(mount));
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// An archive manager's drag of a folder onto a session window: the folder
// it saves at the drop reaches the machine whole.
TEST_F(DragEndToEnd, AFolderADirectSaveSourceSavesReachesTheMachine) {
  auto standins = testing::Standins::start_desktop(runtime.executor(), 7, kMachine);
  ASSERT_TRUE(standins) << standins.error();
  const auto& agent = standins->agent;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  const std::map<std::string, std::string> files = {
      {"album/one.txt", "the first member"},
      {"album/deeper/two.bin", std::string(70000, 't')},
  };
  for (const auto& [name, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(dir + "/archive/" + name).parent_path());
    std::ofstream(dir + "/archive/" + name) << bytes;
  }
  PeerProcess source({XDND_GTK_PEER, "savesource", "1400", "100", "album", dir + "/archive/album"});
  auto source_rect = source.ready();
  ASSERT_TRUE(source_rect);
  base::testing::LogCapture logs(base::log::Level::debug);

  AppEventLoop loop;
  auto parts = app_parts();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));
  auto session = testing::start_routed_session(app, runtime, *standins, kMachine, kProject, 3);

  auto received = [&] { return agent->desktop()->record().received_files; };
  ::Window window = 0;
  std::future<void> pointer;
  app::testing::LoopDriver driver{app, [&] {
                                    if (!window) {
                                      window = text_window_of(server, kMachine);
                                      if (!window) return false;
                                      auto rect = server.client_rect(window);
                                      pointer = std::async(std::launch::async, [&, rect] {
                                        drag_pointer(source_rect->x + 50, source_rect->y + 50, rect.x + 60,
                                                     rect.y + 60);
                                      });
                                      return false;
                                    }
                                    return pointer.wait_for(0s) == std::future_status::ready &&
                                           received().size() >= files.size();
                                  }};
  driver.deadline = std::chrono::steady_clock::now() + 120s;
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  ASSERT_NE(window, 0u) << "the session window did not come up as a drop target";
  if (received().size() < files.size()) logs.dump();
  std::map<std::string, std::pair<std::uint64_t, std::string>> got;
  std::string names;
  for (const auto& row : received()) {
    got[row.name] = {row.size, row.sha256_hex};
    names += row.name + " ";
  }
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.count(name)) << "not received; received: " << names;
    EXPECT_EQ(got[name].first, bytes.size());
    EXPECT_EQ(got[name].second, sha256_hex(bytes));
  }

  agent->stop();
  runtime.shutdown(2s);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace app
