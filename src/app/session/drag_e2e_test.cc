// Drag and drop from end to end: the program's session against the agent
// stand-in in a private network namespace, its windows on the test display,
// and GTK windows as the local programs a drag comes from and goes to.
#include "app/app.h"
#include "desktop/seamless/remote_files/file_road.h"
#include "platform/fuse/file_mount.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/connection/service_steps.h"
#include "app/controller/backends.h"
#include "app/testing/standins.h"
#include "app/testing/loop_driver.h"
#include "base/base64.h"
#include "base/runtime.h"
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
  xdotool("mousemove " + std::to_string(fx) + " " + std::to_string(fy));
  pause(100);
  xdotool("mousedown 1");
  pause(100);
  for (int i = 1; i <= 8; ++i) {
    xdotool("mousemove " + std::to_string(fx + (tx - fx) * i / 8) + " " + std::to_string(fy + (ty - fy) * i / 8));
    pause(80);
  }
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

TEST(DragEndToEnd, TextCrossesBetweenGtkWindowsAndASessionWindow) {
  platform::gpu::testing::use_lavapipe();
  platform::window::testing::X11ServerView server;
  ASSERT_TRUE(server.d());
  auto x11 = platform::x11data::DataThread::start();
  ASSERT_TRUE(x11) << x11.error();
  base::Runtime runtime(base::Runtime::Options{.workers = 2});
  norla::testing::agent::AgentOptions options;
  options.machine_key_seed.fill(7);
  options.desktop.emplace();
  auto standins = testing::Standins::start(runtime.executor(), std::move(options), kMachine);
  ASSERT_TRUE(standins) << standins.error();
  const auto& agent = standins->agent;

  char tmpl[] = "/tmp/drag-e2e-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The program's own folder.
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  // GTK turns newlines of text/plain into CRLF: one line each way.
  const std::string dragged_in = "dragged in: 0123 <abc> & \"quoted\" {x}";
  const std::string dragged_out = "dragged out of the machine: 4567 [y]";
  std::ofstream(dir + "/in") << dragged_in;
  setenv("XDND_PEER_TEXT_FILE", (dir + "/in").c_str(), 1);
  // The source offers the text and a local file: the session gets both,
  // the file through its file transfers.
  PeerProcess source({XDND_GTK_PEER, "source", "1400", "100", "file://" + dir + "/in"});
  const std::string out = dir + "/out";
  PeerProcess target({XDND_GTK_PEER, "target", "1400", "600", out});
  auto source_rect = source.ready();
  auto target_rect = target.ready();
  ASSERT_TRUE(source_rect && target_rect);

  AppEventLoop loop;
  startup::AppParts parts;
  parts.x11_data = x11->get();
  parts.executor = runtime.executor();
  // The session's files are mounted where the session's drag is read.
  const std::string mount = dir + "/run/files";
  parts.files = desktop::seamless::RemoteFileRoad::start(runtime.executor(), {mount, dir + "/data/cache"});
  ASSERT_TRUE(parts.files->mounted());
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));

  // The session, routed as the controller routes it.
  auto project = standins->project(runtime.clock().now(), kProject);
  controller::RuntimeSessionTasks tasks(
      runtime.executor(), connection::native_session_services(runtime.executor(), standins->stack, nullptr));
  auto [events_tx, events_rx] = base::unbounded<controller::ConnectionEvent>();
  auto [host_tx, host_rx] = base::unbounded<controller::HostEvent>();
  controller::SessionKey key{};
  key.fill(3);
  auto canvases = tasks.make_canvases();
  ASSERT_TRUE(app.proxy().send(app_event::SessionStarted{std::string(kMachine), key, host_tx, canvases}));
  tasks.start_desktop_connection(controller::DesktopConnectionStart{
      project, std::string(kMachine), norla_testing::DeviceServiceOptions{}.user_id, agent->machine_key(), canvases,
      [proxy = app.proxy(), key](std::shared_ptr<controller::SeamlessEvent> e) {
        (void)proxy.send(app_event::SessionEvent{std::string(kMachine), key, std::move(e)});
      },
      std::move(events_tx), std::move(host_rx)});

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
                      return pointer.wait_for(0s) == std::future_status::ready && drags->finishes().size() >= 2;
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
  // The drag given up with Escape: the machine hears it was not taken.
  const auto finishes = drags->finishes();
  ASSERT_EQ(finishes.size(), 2u);
  EXPECT_TRUE(finishes[0].accepted);
  EXPECT_FALSE(finishes[1].accepted);
  EXPECT_NE(finishes[1].drag_id, finishes[0].drag_id);
  ASSERT_EQ(seen.results.size(), 1u);
  EXPECT_FALSE(seen.results[0].error);
  EXPECT_EQ(seen.results[0].file_ids, std::vector<std::string>{"f1"});

  agent->stop();
  runtime.shutdown(2s);
  // The application still holds its mount; the folder goes only without it.
  EXPECT_TRUE(platform::fuse::unmount_stale(mount));
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace app
