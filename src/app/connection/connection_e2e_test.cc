// The desktop connection as the program starts it, against the stand-ins of
// the device service (loopback HTTPS) and of the machine's agent with its
// seamless desktop, in a private network namespace.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "app/connection/connection_task.h"
#include "app/controller/backends.h"
#include "app/testing/standins.h"
#include "base/base64.h"
#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "base/testing/shell.h"
#include "desktop/signin/oidc/provider_http.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"

namespace app::connection {
namespace {

using namespace std::chrono_literals;
using norla::testing::agent::Agent;
using norla::testing::agent::AgentOptions;
namespace ce = controller::connection_event;
namespace se = desktop::session::seamless_event;
namespace sr = controller::session_report;
namespace he = desktop::session::host_event;
namespace peer = virtualdesktop::peer;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

// What the connection hands the event loop, from the session's threads.
class LoopEvents {
 public:
  void add(std::shared_ptr<SeamlessEvent> e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until `done` holds for the events so far.
  bool wait_for(std::function<bool(const std::vector<std::shared_ptr<SeamlessEvent>>&)> done,
                std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(events_); });
  }
  // Waits until an event of kind T came for which `matches` holds.
  template <typename T>
  bool wait_for_kind(std::chrono::seconds limit, std::function<bool(const T&)> matches = {}) {
    return wait_for(
        [&](const auto& events) {
          return std::any_of(events.begin(), events.end(), [&](const auto& e) {
            const auto* t = std::get_if<T>(&*e);
            return t && (!matches || matches(*t));
          });
        },
        limit);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<SeamlessEvent>> events_;
};

class ConnectionEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    AgentOptions options;
    options.machine_key_seed.fill(7);
    options.desktop.emplace();
    auto standins = testing::Standins::start(runtime_.executor(), std::move(options), kMachine);
    ASSERT_TRUE(standins) << standins.error();
    standins_ = std::move(*standins);
  }
  void TearDown() override {
    standins_.stop();
    runtime_.shutdown(2s);
    standins_ = {};
  }

  // Starts the connection as the controller does, through the program's
  // session tasks, on the shared UDP port when one is given.
  void connect(std::shared_ptr<virtualdesktop::shared_port::SharedPort> shared_port = nullptr) {
    auto project = standins_.project(runtime_.clock().now(), kProject);

    controller::RuntimeSessionTasks tasks(
        runtime_.executor(), native_session_services(runtime_.executor(), standins_.stack, std::move(shared_port)));
    auto [events_tx, events_rx] = base::unbounded<ConnectionEvent>();
    auto [host_tx, host_rx] = base::unbounded<HostEvent>();
    events_ = std::move(events_rx);
    host_events_ = std::move(host_tx);
    controller::DesktopConnectionStart start{
        project,
        std::string(kMachine),
        norla_testing::DeviceServiceOptions{}.user_id,
        standins_.agent->machine_key(),
        tasks.make_canvases(),
        [loop = loop_](std::shared_ptr<SeamlessEvent> e) { loop->add(std::move(e)); },
        std::move(events_tx),
        std::move(host_rx)};
    tasks.start_desktop_connection(std::move(start));
  }

  // The next report of the connection, or nothing once it ended or after
  // `limit`.
  std::optional<ConnectionEvent> next(std::chrono::seconds limit = 60s) {
    std::optional<ConnectionEvent> out;
    auto r = runtime_.block_on([](base::Receiver<ConnectionEvent>& rx, std::chrono::seconds limit,
                                  std::optional<ConnectionEvent>& out) -> base::Task<void> {
      auto receive = [](base::Receiver<ConnectionEvent>& rx) -> base::Task<std::optional<ConnectionEvent>> {
        co_return co_await rx.recv();
      };
      auto got = co_await base::timeout(limit, receive(rx));
      if (got) out = std::move(*got);
    }(events_, limit, out));
    EXPECT_TRUE(r);
    return out;
  }

  // The next report that is not a session report; session reports on the
  // way are kept.
  std::string next_step(std::chrono::seconds limit = 60s) {
    for (;;) {
      auto e = next(limit);
      if (!e) return "(none)";
      if (auto* s = std::get_if<ce::Session>(&*e)) {
        session_reports_.push_back(std::move(*s->report));
        continue;
      }
      static const char* names[] = {"Connecting", "Connected", "Retrying", "Failed", "Ended"};
      last_ = std::move(*e);
      return names[last_->index()];
    }
  }

  // The cause of the last Failed, for messages.
  std::string cause() const {
    const auto* f = last_ ? std::get_if<ce::Failed>(&*last_) : nullptr;
    return f ? f->error.report : std::string();
  }

  template <typename T>
  const T* session_report() const {
    for (const auto& r : session_reports_) {
      if (const auto* t = std::get_if<T>(&r)) return t;
    }
    return nullptr;
  }

  base::Runtime runtime_{base::Runtime::Options{.workers = 2}};
  testing::Standins standins_;
  std::shared_ptr<LoopEvents> loop_ = std::make_shared<LoopEvents>();
  base::Receiver<ConnectionEvent> events_;
  base::Sender<HostEvent> host_events_;
  std::vector<controller::SessionReport> session_reports_;
  std::optional<ConnectionEvent> last_;
  base::testing::LogCapture logs_{base::log::Level::info};
};

TEST_F(ConnectionEndToEnd, ConnectsShowsTheWindowsAndRetriesWhenTheAgentStops) {
  connect();
  ASSERT_EQ(next_step(), "Connecting");
  ASSERT_EQ(next_step(), "Connected") << cause();
  auto& connected = std::get<ce::Connected>(*last_);
  EXPECT_FALSE(connected.session_id.empty());
  base::Sender<HostEvent> session_events = connected.host_events;

  // The agent's windows reach the event loop; the controller's kinds do not.
  std::set<std::uint64_t> windows;
  ASSERT_TRUE(loop_->wait_for(
      [&](const auto& events) {
        windows.clear();
        bool ready = false;
        for (const auto& e : events) {
          EXPECT_FALSE(std::holds_alternative<se::Applications>(*e));
          if (std::holds_alternative<se::SessionReady>(*e)) ready = true;
          if (const auto* w = std::get_if<se::Window>(&*e)) windows.insert(w->window.window_id);
        }
        return ready && windows.size() == 3;
      },
      30s));
  EXPECT_EQ(windows, (std::set<std::uint64_t>{1, 2, 3}));

  // The application list and the notification come to the controller, and a
  // launch asked on the joined session's queue comes back as its result.
  const std::string app_id = norla::testing::agent::Desktop::applications().front().desktop_file_id;
  ASSERT_TRUE(session_events.send_now(he::LaunchApplication{app_id}));
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !(session_report<controller::LaunchResult>() && session_report<sr::ApplicationList>() &&
         session_report<sr::NotificationPosted>()) &&
       std::chrono::steady_clock::now() < until;) {
    auto e = next(30s);
    ASSERT_TRUE(e);
    ASSERT_TRUE(std::holds_alternative<ce::Session>(*e)) << e->index();
    session_reports_.push_back(std::move(*std::get<ce::Session>(*e).report));
  }
  const auto* launched = session_report<controller::LaunchResult>();
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->application_id, app_id);
  EXPECT_TRUE(std::holds_alternative<controller::LaunchSucceeded>(launched->result));
  ASSERT_TRUE(session_report<sr::ApplicationList>());
  EXPECT_FALSE(session_report<sr::ApplicationList>()->applications.empty());
  ASSERT_TRUE(session_report<sr::NotificationPosted>());

  // The agent goes away: the participant is lost (its peer connection's path
  // stays gone), the connection opens the session again, and the join, whose
  // peer connections no agent takes, ends the connection with the service's
  // answer once its own spaced attempts are used up. Neither the new peer
  // connections of the lost participant nor the join's offers reach the
  // service more than ten times a second.
  const auto pcs_before = standins_.service->count(norla_testing::ServiceCall::create_peer_connection);
  const auto joins_before = standins_.service->count(norla_testing::ServiceCall::create_participant);
  const auto stopped_at = std::chrono::steady_clock::now();
  standins_.agent->stop();
  EXPECT_EQ(next_step(), "Retrying");
  const auto lost_after = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_EQ(next_step(), "Connecting");
  ASSERT_EQ(next_step(), "Failed") << cause();
  const auto failed_after = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_EQ(std::get<ce::Failed>(*last_).error.text, "无法连接该机器，请稍后重试。");
  EXPECT_NE(cause().find("PEER_CONNECTION_ABORTED"), std::string::npos) << cause();
  EXPECT_FALSE(next(10s)) << "the task ended and let its event sender go";
  std::printf("agent stopped: participant lost after %lld ms, connection failed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(lost_after).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(failed_after).count()));
  EXPECT_EQ(logs_.with_message("the participant was lost; joining again").size(), 1u);
  EXPECT_TRUE(logs_.with_message("joining the session failed").empty());
  EXPECT_EQ(standins_.service->count(norla_testing::ServiceCall::create_participant) - joins_before, 30u);
  EXPECT_GT(standins_.service->count(norla_testing::ServiceCall::create_peer_connection), pcs_before);
  using norla_testing::ServiceCall;
  for (auto call : {ServiceCall::create_participant, ServiceCall::create_peer_connection}) {
    const std::size_t busiest = standins_.service->busiest_second(call);
    EXPECT_LE(busiest, 10u) << static_cast<int>(call);
    // The spaced run's first second holds five: the count sees them.
    EXPECT_GE(busiest, 2u) << static_cast<int>(call);
  }
  EXPECT_EQ(standins_.service->count(norla_testing::ServiceCall::create_session), 1u);
}

// The agent crashes while the user types: within ten seconds the windows
// and the controller hear that the machine is out of reach, and nothing typed
// after that leaves the client; a disconnect still ends the connection.
TEST_F(ConnectionEndToEnd, AnAgentThatCrashesWhileTheUserTypesIsShownOutOfReachAndTakesNoMoreKeys) {
  connect();
  ASSERT_EQ(next_step(), "Connecting");
  ASSERT_EQ(next_step(), "Connected") << cause();
  ASSERT_TRUE(loop_->wait_for_kind<se::SessionReady>(30s));
  std::uint64_t seq = 0;
  auto type = [&](std::uint32_t keysym) {
    for (bool pressed : {true, false}) {
      desktop::session::iv1::ClientMessage m;
      m.set_key({.input_seq = ++seq, .pressed = pressed, .keysym = keysym, .window_id = 1});
      host_events_.send_now(he::Input{std::move(m)});
    }
  };
  auto out_of_reach = [&] {
    return loop_->wait_for_kind<se::Reachability>(0s, [](const se::Reachability& r) { return !r.reachable; });
  };
  type('a');
  type('b');
  const auto& desktop = *standins_.agent->desktop();
  for (auto until = std::chrono::steady_clock::now() + 10s;
       desktop.record().text != "ab" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(desktop.record().text, "ab");

  const auto crashed_at = std::chrono::steady_clock::now();
  standins_.agent->crash();
  // Typing goes on, a key every 100 ms, until the loss shows.
  while (!out_of_reach() && std::chrono::steady_clock::now() - crashed_at < 20s) {
    type('c');
    std::this_thread::sleep_for(100ms);
  }
  const auto shown_after = std::chrono::steady_clock::now() - crashed_at;
  ASSERT_TRUE(out_of_reach());
  EXPECT_LT(shown_after, 10s);
  std::printf("agent crashed: out of reach shown after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()));
  for (int i = 0; i < 5; ++i) type('z');

  // The controller shows the machine as reconnecting.
  bool told = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !told && std::chrono::steady_clock::now() < until;) {
    auto e = next(10s);
    ASSERT_TRUE(e);
    if (auto* s = std::get_if<ce::Session>(&*e)) {
      if (auto* r = std::get_if<sr::Reachability>(&*s->report)) told = !r->reachable;
    }
  }
  EXPECT_TRUE(told);

  host_events_.send_now(he::Leave{});
  EXPECT_EQ(next_step(), "Ended");
  // The five presses typed after the mark were dropped, not held for a path
  // (with at most the one typed as the mark came).
  const auto ended = logs_.with_message("the session ended out of reach");
  ASSERT_EQ(ended.size(), 1u);
  const auto at = ended[0].find("dropped_input=");
  ASSERT_NE(at, std::string::npos) << ended[0];
  const auto dropped = std::stoul(ended[0].substr(at + 14));
  EXPECT_GE(dropped, 5u) << ended[0];
  EXPECT_LE(dropped, 6u) << ended[0];
}

// The session's media through the shared UDP port, bound as the
// "[sessions] udp_port" setting binds it: on the machine's addresses that are
// not loopback, here one of an interface of this namespace's own.
TEST_F(ConnectionEndToEnd, TheFirstFrameComesThroughTheSharedPort) {
  const auto made = base::testing::run_shell(
      "(ip link add norla0 type dummy || (ip link add norla0 type veth peer name norla1 && ip link set norla1 up))"
      " && ip addr add 10.77.0.1/24 dev norla0 && ip link set norla0 up");
  ASSERT_EQ(made.status, 0) << made.output;
  struct Remove {
    ~Remove() { (void)base::testing::run_shell("ip link del norla0"); }
  } remove;
  auto shared_port = virtualdesktop::shared_port::bind_shared_port(runtime_.executor(), 0);
  ASSERT_TRUE(shared_port);
  const auto locals = shared_port->local_addresses();
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(locals[0].address().to_string(), "10.77.0.1");

  connect(shared_port);
  ASSERT_EQ(next_step(), "Connecting");
  ASSERT_EQ(next_step(), "Connected") << cause();
  ASSERT_TRUE(loop_->wait_for_kind<se::CanvasesChanged>(30s));
  // Everything the participant's peer connection sent and received, the
  // frame included, went through the port's one socket.
  const auto traffic = shared_port->traffic();
  EXPECT_GT(traffic.received, 10u);
  EXPECT_GT(traffic.sent, 10u);
  host_events_.send_now(he::Leave{});
  EXPECT_EQ(next_step(), "Ended");
}

TEST_F(ConnectionEndToEnd, ADisconnectLeavesTheSession) {
  connect();
  ASSERT_EQ(next_step(), "Connecting");
  ASSERT_EQ(next_step(), "Connected") << cause();
  ASSERT_TRUE(loop_->wait_for_kind<se::SessionReady>(30s));
  host_events_.send_now(he::Leave{});
  EXPECT_EQ(next_step(), "Ended");
  EXPECT_FALSE(next(10s));
  EXPECT_TRUE(standins_.service->wait_for(norla_testing::ServiceCall::delete_participant, 1, 10s));
}

}  // namespace
}  // namespace app::connection
