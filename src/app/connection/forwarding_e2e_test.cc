// A machine's forwarding settings as the user sets them in the controller,
// carried out by the program's desktop connection against the stand-ins of
// the device service and of the machine's agent, in a private network
// namespace: a port forward carries bytes, and the SSH agent of this
// computer serves programs on the machine.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app/connection/service_steps.h"
#include "app/controller/backends.h"
#include "app/controller/controller.h"
#include "app/controller/testing/fakes.h"
#include "app/testing/loopback_ports.h"
#include "app/testing/standins.h"
#include "app/testing/temp_dir.h"
#include "base/base64.h"
#include "base/runtime.h"
#include "base/testing/shell.h"
#include "testing/agent/agent.h"
#include "testing/service/device_service.h"

namespace app::connection {
namespace {

using namespace std::chrono_literals;
using norla::testing::agent::Agent;
using norla::testing::agent::AgentOptions;
namespace ctl = controller;
namespace fs = std::filesystem;
using app::testing::free_port;
using app::testing::loopback;
using app::testing::port_of;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kMachine = "0f5c2a7e-9b1d-4c3e-8a6f-2d4b7c9e1a30";

// The controller's latest snapshot, for the test thread.
class Snapshots {
 public:
  // The sink keeps a pointer to this object and may be called from the runtime's threads, so the
  // object must stay in place until the runtime has stopped. Events without a snapshot are ignored
  // but still answered with true.
  ctl::AppEventSink sink() {
    return [this](AppEvent e) {
      if (auto* changed = std::get_if<app_event::StateChanged>(&e); changed && changed->snapshot) {
        std::lock_guard lock(mu_);
        last_ = *changed->snapshot;
        cv_.notify_all();
      }
      return true;
    };
  }
  // Waits until `done` holds for the machine's entry in the latest snapshot.
  bool wait_for_machine(const std::function<bool(const ctl::MachineEntry&)>& done, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      if (!last_ || !last_->machines) return false;
      for (const auto& m : *last_->machines) {
        // Only the entry with this id decides; another machine in the list neither satisfies the
        // wait nor ends it.
        if (m.id == kMachine) return done(m);
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<ctl::StateSnapshot> last_;
};

// The scripted account with the project services of the device service.
class Account final : public ctl::AccountServices {
 public:
  // Scripts the fake as already signed in, with a usable account and a token answer for the
  // project, so the controller reaches the machine list without a sign-in. Only the project
  // services come from outside; the other calls are passed on to the fake.
  Account(std::shared_ptr<ctl::ProjectServices> project, std::string user_id) : project_(std::move(project)) {
    fake_.stored = true;
    fake_.checks.answer_with(desktop_service::AccountUsable{{std::move(user_id), "user@example.test", "User"}});
    ctl::ProjectRow row;
    row.id = std::string(kProject);
    fake_.tokens.answer_with(row);
  }
  base::Task<bool> has_stored_sign_in() override { return fake_.has_stored_sign_in(); }
  base::Task<void> sign_in(std::function<void(desktop_signin::SignInFinished)> r,
                           std::function<void(desktop_signin::SignInBrowserFailed)> b) override {
    return fake_.sign_in(std::move(r), std::move(b));
  }
  base::Task<base::Result<desktop_service::AccountCheck, desktop_signin::AccountError>> check_account() override {
    return fake_.check_account();
  }
  base::Task<base::Result<desktop_service::ProjectPage, desktop_signin::AccountError>> list_projects(
      std::string k, std::uint32_t p) override {
    return fake_.list_projects(std::move(k), p);
  }
  base::Task<base::Result<ctl::ProjectRow, desktop_signin::AccountError>> obtain_project_token(
      std::string id) override {
    return fake_.obtain_project_token(std::move(id));
  }
  base::Task<ctl::SignOutWarnings> sign_out() override { return fake_.sign_out(); }
  // Ignores the id, since the test has a single project.
  std::shared_ptr<const ctl::ProjectServices> project(std::string) override { return project_; }
  base::Receiver<desktop_service::realtime::RealtimeEvent> spawn_realtime(std::string id) override {
    return fake_.spawn_realtime(std::move(id));
  }

 private:
  ctl::testing::FakeAccountServices fake_;
  std::shared_ptr<ctl::ProjectServices> project_;
};

// A blocking loopback TCP socket with a receive limit, or -1.
int tcp_socket() {
  // The receive limit of 10 s turns a forward that carries nothing into a failed read instead of a
  // test that hangs. If no socket could be made, the -1 simply passes through.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// A loopback socket bound to a port of its own (listening, for a stream)
// and served by `serve` on a thread of its own, until it is shut down.
class LoopbackServer {
 public:
  // Binds, listens and reads the port before the thread starts, so a client can connect as soon as
  // the constructor returns. Binding to port 0 lets the kernel choose, which is why the port has
  // to be asked for afterwards.
  LoopbackServer(int fd, std::function<void(int)> serve) : fd_(fd) {
    auto a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int type = 0;
    socklen_t size = sizeof type;
    // Asks the socket for its type, so one constructor serves both kinds: a datagram socket has
    // nothing to listen for.
    if (::getsockopt(fd_, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM) ::listen(fd_, 1);
    port_ = port_of(fd_);
    // The thread gets the descriptor by value and does not touch the object's members.
    thread_ = std::thread([fd, serve = std::move(serve)] { serve(fd); });
  }
  // The shutdown wakes a thread blocked on the socket, so serve must return when that happens.
  // Closing comes after the join; otherwise the number could be reused while the thread still
  // works with it.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Echoes what one connection sends until it ends.
struct EchoServer : LoopbackServer {
  EchoServer()
      : LoopbackServer(tcp_socket(), [](int fd) {
          const int c = ::accept(fd, nullptr, nullptr);
          // Reached when the server goes away before anyone connected.
          if (c < 0) return;
          std::array<char, 4096> buf{};
          for (ssize_t n; (n = ::read(c, buf.data(), buf.size())) > 0;) {
            // A short write ends the echo, so the client sees missing bytes rather than later ones
            // out of place.
            if (::write(c, buf.data(), static_cast<std::size_t>(n)) != n) break;
          }
          ::close(c);
        }) {}
};

// Sends every datagram back to where it came from.
struct UdpEchoServer : LoopbackServer {
  UdpEchoServer()
      : LoopbackServer(::socket(AF_INET, SOCK_DGRAM, 0), [](int fd) {
          std::array<char, 2048> buf{};
          for (;;) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            const ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
            // An empty datagram also gives 0 bytes but comes with its sender's address, so n stays
            // above 0 and it is echoed. Only a result with no address at all, or an error, ends
            // the thread.
            if (got < 0 || (got == 0 && n == 0)) return;  // the shutdown
            ::sendto(fd, buf.data(), static_cast<std::size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), n);
          }
        }) {}
};

using base::testing::run_shell;

// Each test calls start itself, because the SSH agent test has to prepare the environment first.
// The assertions inside start return from start alone, not from the test that called it.
class ForwardingEndToEnd : public ::testing::Test {
 protected:
  // The agent serves a desktop with port forwarding, and SSH-agent
  // forwarding with its socket at `machine_sock`.
  void start(const fs::path& machine_sock) {
    AgentOptions options;
    options.machine_key_seed.fill(7);
    options.desktop.emplace();
    options.port_forward.emplace();
    // The machine's own agent socket goes where the test chose, so that the test can point
    // programs at it.
    options.ssh_agent = norla::testing::agent::SshAgentMachineOptions{machine_sock, std::nullopt};
    auto standins = testing::Standins::start(runtime_.executor(), std::move(options), kMachine);
    ASSERT_TRUE(standins) << standins.error();
    standins_ = std::move(*standins);
    auto project = standins_.project(runtime_.clock().now(), kProject);
    auto probe = std::make_shared<ctl::testing::FakeSshAgentProbe>();
    probe->probes.answer_with(true);
    ctl::ControllerServices services{
        std::make_shared<Account>(project, norla_testing::DeviceServiceOptions{}.user_id),
        std::make_shared<ctl::RuntimeSessionTasks>(runtime_.executor(),
                                                   native_session_services(runtime_.executor(), standins_.stack,
                                                                           nullptr)),
        std::make_shared<ctl::testing::FakeUpdateService>(), std::move(probe),
        std::make_shared<ctl::testing::FakeOpener>()};
    State state;
    state.path = dir_ / "state.json";
    // The project is already chosen in the stored state, so the controller has no need to ask for
    // one.
    state.project_id = std::string(kProject);
    auto [c, receivers] = ctl::Controller::create(runtime_.executor(), snapshots_.sink(), dir_.path(),
                                                  Config::defaults(), std::move(state), std::move(services));
    auto [tx, rx] = base::unbounded<ctl::ControllerCommand>();
    commands_ = std::move(tx);
    controller_ = runtime_.spawn(ctl::run_controller(std::move(c), std::move(rx), std::move(receivers)));

    // The predicate accepts whatever it is given, so this waits only for the machine to appear in
    // a snapshot. Connect names the machine by id and is sent once it is listed.
    ASSERT_TRUE(snapshots_.wait_for_machine([](const auto&) { return true; }, 30s)) << "the machine is listed";
    commands_.send_now(ctl::command::Connect{std::string(kMachine)});
    ASSERT_TRUE(snapshots_.wait_for_machine(
        [](const auto& m) { return m.connection.kind == ctl::ConnectionState::Kind::connected; }, 60s));
  }

  void TearDown() override {
    commands_.send_now(ctl::command::Quit{});
    standins_.stop();
    runtime_.shutdown(3s);
    standins_ = {};
    if (unset_auth_sock_) ::unsetenv("SSH_AUTH_SOCK");
  }

  // Declared first and so destroyed last, because the state file and the sockets of the tests lie
  // in it.
  app::testing::TempDir dir_;
  base::Runtime runtime_{base::Runtime::Options{.workers = 2}};
  testing::Standins standins_;
  // The controller's sink points here, and members below runtime_ are destroyed before it. That
  // works because TearDown has already shut the runtime down.
  Snapshots snapshots_;
  base::Sender<ctl::ControllerCommand> commands_;
  std::optional<base::JoinHandle<void>> controller_;
  bool unset_auth_sock_ = false;
};

TEST_F(ForwardingEndToEnd, AForwardAddedInTheControllerCarriesBytesToAServerBehindTheMachine) {
  start(dir_ / "machine.sock");
  EchoServer echo;
  const std::uint16_t listen = free_port();
  ForwardRule rule;
  rule.listen = *parse_socket_address("127.0.0.1:" + std::to_string(listen));
  rule.target = *parse_socket_address("127.0.0.1:" + std::to_string(echo.port()));
  commands_.send_now(ctl::command::AddForward{std::string(kMachine), rule});

  // The machine made the forward and heard that this computer listens.
  bool ready = false;
  // The agent's record offers no way to wait for a change, so it is read every 20 ms for up to 30
  // s. One create and one report together mean that both ends are ready.
  for (auto until = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < until;) {
    auto record = standins_.agent->port_forward()->record();
    ready = record.creates.size() == 1 && record.reports.size() == 1;
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(standins_.agent->port_forward()->record().creates[0].target_endpoint->port, echo.port());
  // The machine says the forward runs, and how many connections it carries.
  auto shows = [&](std::uint32_t connections) {
    // The status must be active and the count exact, so a forward that runs but counts wrongly
    // does not pass.
    return snapshots_.wait_for_machine(
        [&](const ctl::MachineEntry& m) {
          return m.forwards.size() == 1 && m.forwards[0].status.kind == ctl::ForwardStatus::Kind::active &&
                 m.forwards[0].status.connections == connections;
        },
        10s);
  };
  EXPECT_TRUE(shows(0)) << "the forward is not shown running";

  const int client = tcp_socket();
  auto at = loopback(listen);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at), 0) << std::strerror(errno);
  const std::string sent = "bytes through the forward";
  ASSERT_EQ(::write(client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::string got;
  std::array<char, 256> buf{};
  // TCP may deliver the 25 bytes in several pieces. The loop also stops on an end, an error or the
  // receive limit, and the comparison after the close then fails.
  while (got.size() < sent.size()) {
    const ssize_t n = ::read(client, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Has to come before the close, as the count of one is only true while the client is connected.
  EXPECT_TRUE(shows(1)) << "the open connection is not counted";
  ::close(client);
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(shows(0)) << "the closed connection is still counted";
}

// Over the real peer link, where the machine accepts a flow's channel a
// round trip after the flow's first datagrams could arrive: twenty new
// flows, each its first datagram through and back.
TEST_F(ForwardingEndToEnd, EveryNewUdpFlowsFirstDatagramArrives) {
  start(dir_ / "machine.sock");
  UdpEchoServer echo;
  const std::uint16_t listen = free_port();
  ForwardRule rule;
  rule.protocol = Protocol::udp;
  rule.listen = *parse_socket_address("127.0.0.1:" + std::to_string(listen));
  rule.target = *parse_socket_address("127.0.0.1:" + std::to_string(echo.port()));
  commands_.send_now(ctl::command::AddForward{std::string(kMachine), rule});
  ASSERT_TRUE(snapshots_.wait_for_machine(
      [](const ctl::MachineEntry& m) {
        return m.forwards.size() == 1 && m.forwards[0].status.kind == ctl::ForwardStatus::Kind::active;
      },
      30s));

  // All twenty flows send before the first answer is read, so they are set up side by side. Each
  // has its own socket and therefore its own source port, which makes it a flow of its own.
  std::vector<int> flows;
  const auto at = loopback(listen);
  for (int i = 0; i < 20; ++i) {
    flows.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    timeval limit{5, 0};
    ::setsockopt(flows.back(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The number in the text ties an answer to its flow, so a datagram returned to the wrong
    // socket does not count.
    const std::string first = "first of flow " + std::to_string(i);
    ASSERT_EQ(::sendto(flows.back(), first.data(), first.size(), 0, reinterpret_cast<const sockaddr*>(&at), sizeof at),
              static_cast<ssize_t>(first.size()));
  }
  int arrived = 0;
  for (int i = 0; i < 20; ++i) {
    std::array<char, 256> buf{};
    // Nothing is sent again: a lost first datagram shows as a read that fails after 5 s, and the
    // count stays below 20.
    const ssize_t n = ::recv(flows[static_cast<std::size_t>(i)], buf.data(), buf.size(), 0);
    if (n > 0 && std::string(buf.data(), static_cast<std::size_t>(n)) == "first of flow " + std::to_string(i)) {
      ++arrived;
    }
    ::close(flows[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(arrived, 20);
}

TEST_F(ForwardingEndToEnd, TheSshAgentSwitchLetsProgramsOnTheMachineUseThisComputersAgent) {
  const fs::path real_sock = dir_ / "agent.sock";
  const fs::path machine_sock = dir_ / "machine.sock";
  // The empty passphrase lets ssh-add load the key without asking, and the comment "forwarded" is
  // the word looked for later in the listing on the machine.
  ASSERT_EQ(run_shell("ssh-keygen -q -t ed25519 -N '' -C forwarded -f " + (dir_ / "key").string()).status, 0);
  const pid_t agent_pid = ::fork();
  if (agent_pid == 0) {
    // In the child, ssh-agent prints its settings to standard output, which is sent to /dev/null
    // to keep them out of the test's output. With -D it stays in the foreground, so agent_pid
    // remains the process to end.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", real_sock.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ends and collects the agent also when an assertion leaves the test early.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{agent_pid};
  // Waits up to 2 s (200 times 10 ms) for the agent's socket, since ssh-add would fail without it.
  for (int i = 0; i < 200 && !fs::exists(real_sock); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(run_shell("SSH_AUTH_SOCK=" + real_sock.string() + " ssh-add " + (dir_ / "key").string()).status, 0);
  // The session finds this computer's agent where every program does; set
  // before the session's threads look.
  ::setenv("SSH_AUTH_SOCK", real_sock.c_str(), 1);
  // Set before start, so that TearDown restores the environment even if start fails.
  unset_auth_sock_ = true;

  start(machine_sock);
  commands_.send_now(ctl::command::SetSshAgent{std::string(kMachine), true});
  // Once the status says in_use, the machine's socket is expected to answer, so the listing below
  // can run directly.
  ASSERT_TRUE(snapshots_.wait_for_machine(
      [](const auto& m) { return m.agent_status && m.agent_status->kind == ctl::AgentStatus::Kind::in_use; }, 30s));
  // Asks through the machine's socket, not the real one. ssh-add exits with 0 only if the agent
  // has a key, and finding the key's comment shows that it is the one loaded on this computer.
  auto listed = run_shell("SSH_AUTH_SOCK=" + machine_sock.string() + " ssh-add -l");
  EXPECT_EQ(listed.status, 0) << listed.output;
  EXPECT_NE(listed.output.find("forwarded"), std::string::npos) << listed.output;

  // Switching off must show as well: the status goes back to waiting while the machine stays
  // connected.
  commands_.send_now(ctl::command::SetSshAgent{std::string(kMachine), false});
  EXPECT_TRUE(snapshots_.wait_for_machine(
      [](const auto& m) { return m.agent_status && m.agent_status->kind == ctl::AgentStatus::Kind::waiting; }, 10s));
}

}  // namespace
}  // namespace app::connection
