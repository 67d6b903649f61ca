// A large drop from end to end: a folder of 10,000 small files dragged from
// a GTK window onto a session window, against the agent stand-in in a
// private network namespace, and keys typed into that window right after.
#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/testing/loop_driver.h"
#include "app/testing/routed_session.h"
#include "app/testing/standins.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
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
using platform::xdnd::testing::drag_pointer;
using platform::xdnd::testing::PeerProcess;
using platform::xdnd::testing::xdotool;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";
constexpr int kFiles = 10000;
constexpr int kKeys = 20;

TEST(DropEndToEnd, AFolderOfTenThousandFilesIsOfferedWholeAndKeysLeaveTheClientAtOnce) {
  platform::gpu::testing::use_lavapipe();
  platform::window::testing::X11ServerView server;
  ASSERT_TRUE(server.d());
  auto x11 = platform::x11data::DataThread::start();
  ASSERT_TRUE(x11) << x11.error();
  base::Runtime runtime(base::Runtime::Options{.workers = 2});
  // The machine's stand-in works on threads of its own: its work on the
  // offered folder must not be counted as the client's.
  base::Runtime machine(base::Runtime::Options{.workers = 2});
  auto standins = testing::Standins::start_desktop(machine.executor(), 7, kMachine);
  ASSERT_TRUE(standins) << standins.error();
  const auto& agent = standins->agent;

  char tmpl[] = "/tmp/drop-e2e-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
  const std::string folder = dir + "/many";
  std::filesystem::create_directories(folder);
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder + "/f" + std::to_string(i)) << "file " << i;
  std::ofstream(dir + "/text") << "a folder";
  setenv("XDND_PEER_TEXT_FILE", (dir + "/text").c_str(), 1);
  PeerProcess source({XDND_GTK_PEER, "source", "1400", "100", "file://" + folder});
  auto source_rect = source.ready();
  ASSERT_TRUE(source_rect);

  AppEventLoop loop;
  startup::AppParts parts;
  parts.x11_data = x11->get();
  parts.executor = runtime.executor();
  App app(Config::defaults(), "/nonexistent", loop.create_proxy(), std::nullopt, std::move(parts));

  auto session = testing::start_routed_session(app, runtime, *standins, kMachine, kProject, 3);

  auto drags = agent->desktop()->drags();
  auto offered = [&]() -> std::optional<std::uint64_t> {
    for (const auto& d : drags->drops()) {
      if (d.file_offer) return d.file_offer->entry_count;
    }
    return std::nullopt;
  };
  ::Window session_window = 0;
  std::future<void> pointer;
  // Each key's way from the X server (xdotool returned) to the client's
  // hand-over to the session, as it logs it, and on to the machine's text
  // window.
  base::testing::LogCapture logs(base::log::Level::debug);
  // The press is the first ordered input to leave after each key.
  auto handed_over = [&] { return logs.count("ordered input leaves the client"); };
  std::vector<Clock::duration> handovers, delays;
  std::future<void> typing;
  auto type_keys = [&] {
    // The click focuses the window the drop went to; the keys follow at
    // once, while the session takes the drop.
    xdotool("click 1");
    std::this_thread::sleep_for(100ms);
    for (int i = 0; i < kKeys; ++i) {
      const auto before = agent->desktop()->record().text.size();
      const auto sent_before = handed_over();
      xdotool("key " + std::string(1, static_cast<char>('a' + i % 26)));
      const auto in = Clock::now();
      std::optional<Clock::duration> handover;
      while (agent->desktop()->record().text.size() == before && Clock::now() - in < 5s) {
        if (!handover && handed_over() > sent_before) handover = Clock::now() - in;
        std::this_thread::sleep_for(1ms);
      }
      delays.push_back(Clock::now() - in);
      handovers.push_back(handover.value_or(delays.back()));
      std::this_thread::sleep_for(20ms);
    }
  };
  app::testing::LoopDriver driver{app, [&] {
                                    if (!session_window) {
                                      for (auto w : server.stacking()) {
                                        if (server.viewable(w) &&
                                            server.utf8_property(w, "_NET_WM_NAME").find("Norla text window") !=
                                                std::string::npos &&
                                            !server.atom_names(w, "XdndAware").empty()) {
                                          session_window = w;
                                        }
                                      }
                                      if (!session_window) return false;
                                      auto rect = server.client_rect(session_window);
                                      pointer = std::async(std::launch::async, [&, rect] {
                                        drag_pointer(source_rect->x + 50, source_rect->y + 50, rect.x + 80,
                                                     rect.y + static_cast<int>(rect.height) / 3);
                                      });
                                      return false;
                                    }
                                    if (!typing.valid()) {
                                      if (pointer.wait_for(0s) != std::future_status::ready) return false;
                                      typing = std::async(std::launch::async, type_keys);
                                      return false;
                                    }
                                    return typing.wait_for(0s) == std::future_status::ready && offered();
                                  }};
  // Generous: a loaded two-core machine walks and offers the folder slowly;
  // the keys alone carry the time bound.
  driver.deadline = Clock::now() + 240s;
  loop.run(driver);
  if (pointer.valid()) pointer.wait();
  if (typing.valid()) typing.wait();

  ASSERT_NE(session_window, 0u) << "the session window did not come up as a drop target";
  ASSERT_EQ(delays.size(), static_cast<std::size_t>(kKeys));
  // Every key arrives. Under the sanitizers on a loaded machine a key now
  // and then waits behind the window's frame presents (a few hundred ms):
  // the bound is on the usual key, and both series are shown.
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::string left, arrived;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_LT(delays[i], 5s) << "key " << i << " did not reach the machine";
    left += " " + std::to_string(ms(handovers[i]));
    arrived += " " + std::to_string(ms(delays[i]));
  }
  std::fprintf(stderr, "keys left the client after (ms):%s\nkeys reached the machine after (ms):%s\n", left.c_str(),
               arrived.c_str());
  auto median = [](std::vector<Clock::duration> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LT(median(handovers), 100ms);
  EXPECT_LT(median(delays), 100ms);
  // The folder is offered whole: itself and every file in it.
  EXPECT_EQ(offered(), std::optional<std::uint64_t>(kFiles + 1));

  agent->stop();
  runtime.shutdown(2s);
  machine.shutdown(2s);
  EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
}  // namespace app
