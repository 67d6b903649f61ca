/*
 * Tests SSH agent forwarding from the machine's side of the link down to an agent socket, with a
 * real ssh-agent, with a scripted one and with none. ForwardingPair joins both ends in memory on
 * one runtime, which makes progress only while the test pumps it. A connection channel opened at
 * the machine's end is routed through the session's forwarding to the local socket, and its
 * answers come back the same way. Programs that block and the scripted agent therefore run on
 * threads or processes of their own.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "base/task.h"
#include "base/testing/log_capture.h"
#include "base/testing/shell.h"
#include "base/testing/test_runtime.h"
#include "desktop/session/sshagent/agent_bridge.h"
#include "desktop/session/sshagent/agent_provider.h"
#include "desktop/session/sshagent/local_agent.h"
#include "desktop/session/sshagent/session_forwarding.h"
#include "testing/agent/ssh_agent_agent.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace desktop::session {
namespace {

namespace fs = std::filesystem;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace pb = ::marquen::norla::sshagent::v1;
using base::testing::TestRuntime;
using transport::ErrorCode;

// Answers only from the given map, so the variables of the computer running the tests cannot
// change a result.
class FakeEnvironment final : public norla::proto::sshagent::Environment {
 public:
  explicit FakeEnvironment(std::map<std::string, std::string> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> variable(std::string_view name) const override {
    auto it = vars_.find(std::string(name));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> vars_;
};

struct TempDir {
  fs::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/sshagent-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

using base::testing::run_shell;
using Ran = base::testing::ShellRun;

// The first type is the provider channel, the second the channel of each program's connection;
// agent forwarding needs both to be offered, as the SettingsWithoutTheFeatures test shows.
const std::unordered_set<std::string> kAgentTypes = {"marquen.norla.sshagent.v1",
                                                     "marquen.norla.sshagent.v1.connection"};

// A participant's forwarding and a machine's end joined in memory. The
// machine serves provider channels with the stand-in unless told not to;
// other channels it is offered go to `machine_channels`.
struct ForwardingPair {
  // Declared first and so destroyed last, after the connections and channels that were made on its
  // executor.
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents client_events, agent_events;
  std::optional<tt::LoopbackLink> link;
  std::vector<SessionEvent> events;
  SessionForwarding forwarding;
  base::Sender<transport::IncomingChannel> machine_tx;
  base::Receiver<transport::IncomingChannel> machine_channels;

  // The tasks and the callback set up here keep a reference to this object, so a pair has to stay
  // where it was built.
  ForwardingPair(std::string auth_sock, std::optional<norla::testing::agent::SshAgentMachineOptions> machine,
                 std::unordered_set<std::string> offered = kAgentTypes) {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    // The relays are crossed: each takes the events of one connection and is given the other
    // connection.
    client_events = tt::relay_events(ex, std::move(ce), agent);
    agent_events = tt::relay_events(ex, std::move(ae), client);
    link.emplace(*tt::LoopbackLink::connect(ex, client, agent, 1));
    auto callback = std::make_shared<const std::function<void(SessionEvent)>>(
        [this](SessionEvent e) { events.push_back(std::move(e)); });
    // `auth_sock` is where the local agent is looked for; the host name "desk" comes back in the
    // display name that the provider test checks.
    forwarding = start_port_forwarding(ex, client, offered, callback, nullptr,
                                       std::make_shared<FakeEnvironment>(std::map<std::string, std::string>{
                                           {"SSH_AUTH_SOCK", auth_sock}, {"HOSTNAME", "desk"}}));
    auto [tx, rx] = base::unbounded<transport::IncomingChannel>();
    machine_tx = tx;
    machine_channels = std::move(rx);
    base::spawn_detached(ex, route_client(*this));
    base::spawn_detached(ex, serve_machine(*this, std::move(machine)));
  }
  // The detached tasks still refer to this object's members, so the runtime is stopped before
  // those members are destroyed.
  ~ForwardingPair() { rt.stop_all(); }

  static base::Task<void> route_client(ForwardingPair& p) {
    while (auto ch = co_await p.client_events.incoming.recv()) route_forwarding_channel(p.forwarding, std::move(*ch));
  }
  // Without `machine` options the provider channel also goes to machine_channels, where a test
  // accepts it and plays the machine itself.
  static base::Task<void> serve_machine(ForwardingPair& p,
                                        std::optional<norla::testing::agent::SshAgentMachineOptions> machine) {
    auto ex = co_await boost::asio::this_coro::executor;
    while (auto ch = co_await p.agent_events.incoming.recv()) {
      if (machine && ch->channel_type() == "marquen.norla.sshagent.v1") {
        // Spawned rather than awaited, so that channels arriving while the provider runs are still
        // taken.
        base::spawn_detached(ex, norla::testing::agent::serve_ssh_agent_provider(std::move(*ch->accept()), p.agent,
                                                                                 *machine));
      } else {
        p.machine_tx.send_now(std::move(*ch));
      }
    }
  }

  void set_agent(bool enabled) { update_ssh_agent_channel(forwarding, forwarding_setting::SshAgent{enabled}); }

  // Runs the runtime, with real I/O, until `done` holds.
  template <typename F>
  void pump_until(F done) {
    // run_until_idle does the work that is ready; run_one_for then waits up to 5 ms for socket
    // activity, so the loop does not spin. After 20 seconds the assertion fails, which returns
    // from this function only: the caller goes on with `done` still false.
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      rt.run_until_idle();
      if (done()) break;
      rt.context().run_one_for(std::chrono::milliseconds(5));
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    }
  }
  // A blocking command on a thread of its own while the runtime runs.
  Ran run_beside(const std::string& command) {
    // The command waits for answers that this thread's runtime has to deliver, so running it here
    // would block both. With launch::async the future is never deferred, and the zero wait is a
    // plain poll.
    auto f = std::async(std::launch::async, [command] { return run_shell(command); });
    pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }
  // Other session events are skipped, so the positions in the result count agent events only.
  std::vector<SshAgentEvent> agent_events_seen() const {
    std::vector<SshAgentEvent> out;
    for (const auto& e : events) {
      if (auto* a = std::get_if<session_event::SshAgent>(&e)) out.push_back(a->event);
    }
    return out;
  }
  // A connection channel the machine opens, as a program's agent connection.
  transport::Channel open_connection() {
    auto ch = agent->open_channel("marquen.norla.sshagent.v1.connection");
    EXPECT_TRUE(ch);
    return std::move(*ch);
  }
  template <typename T>
  T run(base::Task<T> t) {
    std::optional<T> out;
    // The lambda captures nothing and gets everything as parameters, because parameters are kept
    // in the coroutine frame while captures would go with the temporary lambda. `out` stays valid
    // since this function pumps until it is filled.
    auto h = rt.spawn([](base::Task<T> t, std::optional<T>& out) -> base::Task<void> {
      out.emplace(co_await std::move(t));
    }(std::move(t), out));
    pump_until([&] { return out.has_value(); });
    return std::move(*out);
  }
};

pb::AgentMessage agent_message(std::vector<std::uint8_t> data) {
  pb::AgentMessage m;
  m.data = base::Bytes::from_vector(std::move(data));
  return m;
}

// A real ssh-agent with one key, reached through the forwarding the way a
// program on the machine reaches it.
TEST(SshAgentForwarding, ProgramsOnTheMachineUseTheLocalAgentsKeysAndNothingElse) {
  TempDir dir;
  const fs::path real_sock = dir.path / "agent.sock";
  const fs::path machine_sock = dir.path / "machine.sock";
  // The empty passphrase lets ssh-add run without a prompt; the comment "forwarded" is what the
  // key is recognised by further down.
  ASSERT_EQ(run_shell("ssh-keygen -q -t ed25519 -N '' -C forwarded -f " + (dir.path / "key").string()).status, 0);
  // The child becomes the agent itself: -D keeps it in the foreground, so agent_pid is the process
  // to signal and wait for at the end.
  const pid_t agent_pid = ::fork();
  if (agent_pid == 0) {
    // Its greeting on stdout is of no use here.
    if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
    ::execlp("ssh-agent", "ssh-agent", "-D", "-a", real_sock.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Waits up to 2 seconds, 200 times 10 ms, for the agent to create its socket.
  for (int i = 0; i < 200 && !fs::exists(real_sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string real_env = "SSH_AUTH_SOCK=" + real_sock.string() + " ";
  const std::string machine_env = "SSH_AUTH_SOCK=" + machine_sock.string() + " ";
  ASSERT_EQ(run_shell(real_env + "ssh-add " + (dir.path / "key").string()).status, 0);
  fs::create_directory(dir.path / "public");
  // Only the public half is copied. With the private key beside it ssh-keygen could sign without
  // any agent, and the test would prove nothing.
  fs::copy_file(dir.path / "key.pub", dir.path / "public/key.pub");
  const std::string fingerprint = run_shell("ssh-keygen -l -f " + (dir.path / "key.pub").string()).output;
  // 50 characters are the 7 of "SHA256:" and the 43 that a 32-byte hash takes in unpadded base64.
  const std::string sha = fingerprint.substr(fingerprint.find("SHA256:"), 50);

  {
    ForwardingPair p(real_sock.string(), norla::testing::agent::SshAgentMachineOptions{machine_sock, std::nullopt});
    p.set_agent(true);
    p.pump_until([&] { return !p.agent_events_seen().empty(); });
    ASSERT_EQ(p.agent_events_seen()[0], SshAgentEvent(ssh_agent_event::Ready{machine_sock.string()}));

    auto listed = p.run_beside(machine_env + "ssh-add -l");
    EXPECT_EQ(listed.status, 0) << listed.output;
    EXPECT_NE(listed.output.find(sha.substr(0, sha.find(' '))), std::string::npos) << listed.output;

    // The temporary stream closes at the end of the statement, so the data is on disk before it is
    // signed.
    std::ofstream(dir.path / "data") << "signed through the forwarding\n";
    auto signed_ = p.run_beside(machine_env + "ssh-keygen -Y sign -n file -f " +
                                (dir.path / "public/key.pub").string() + " " + (dir.path / "data").string());
    ASSERT_EQ(signed_.status, 0) << signed_.output;
    // One allowed-signers entry, a name and then the public key. The name has to match -I, and the
    // namespace "file" has to be the same for signing and verifying.
    std::ofstream(dir.path / "signers") << "me " << std::ifstream(dir.path / "key.pub").rdbuf();
    // Verifying needs no agent, so it can run on this thread without the pump.
    auto verified = run_shell("ssh-keygen -Y verify -f " + (dir.path / "signers").string() + " -I me -n file -s " +
                              (dir.path / "data.sig").string() + " < " + (dir.path / "data").string());
    EXPECT_EQ(verified.status, 0) << verified.output;

    // Removing keys is not among the requests that pass: the agent keeps them.
    EXPECT_NE(p.run_beside(machine_env + "ssh-add -D").status, 0);
    // Asked of the real agent directly, so the answer does not depend on the forwarding under
    // test.
    EXPECT_NE(run_shell(real_env + "ssh-add -l").output.find("forwarded"), std::string::npos);

    // Switching off twice must still give a single Stopped, which the exact list below checks.
    p.set_agent(false);
    p.set_agent(false);
    p.pump_until([&] { return !fs::exists(machine_sock); });
    EXPECT_EQ(p.agent_events_seen(),
              (std::vector<SshAgentEvent>{ssh_agent_event::Ready{machine_sock.string()}, ssh_agent_event::Stopped{}}));
  }
  ::kill(agent_pid, SIGTERM);
  ::waitpid(agent_pid, nullptr, 0);
}

// The socket path is never created. The provider channel opens all the same, because the agent is
// contacted only when a connection arrives.
TEST(SshAgentForwarding, WithoutALocalAgentEachConnectionIsRefusedWithTwo) {
  TempDir dir;
  // The text counted below is logged at info level, so the capture has to include that level.
  base::testing::LogCapture logs{base::log::Level::info};
  ForwardingPair p((dir.path / "absent.sock").string(), std::nullopt);
  p.set_agent(true);
  auto provider = std::move(*p.run(p.machine_channels.recv()));
  auto provider_channel = std::move(*provider.accept());
  ASSERT_TRUE(*p.run(transport::receive_decoded<pb::ProviderRequest>(provider_channel.receiver())));
  auto connection = p.open_connection();
  // The open itself succeeds at the machine's end; the refusal shows up as the error of the first
  // receive.
  auto answered = p.run(connection.receive_message());
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "the peer refused the channel: ConnectFailed");
  EXPECT_EQ(logs.count("the SSH agent of this computer is not reachable"), 1u);
  // The provider is not affected.
  EXPECT_FALSE(provider_channel.receiver().try_receive_message());
  EXPECT_TRUE(p.agent_events_seen().empty());
}

// A local agent that answers each request with the next scripted bytes
// (length prefix included), counting the requests that reach it.
struct ScriptedAgent {
  // Declared before `path`, whose initial value is built from it.
  TempDir dir;
  fs::path path = dir.path / "scripted.sock";
  int listener = -1;
  std::atomic<int> requests{0};
  std::vector<std::vector<std::uint8_t>> bodies;  // each request that reached it, before `requests` counts it
  std::thread thread;

  explicit ScriptedAgent(std::vector<std::vector<std::uint8_t>> answers) {
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    // Started only after listen, so a client may connect as soon as the constructor returns, even
    // before the thread reaches accept.
    thread = std::thread([this, answers = std::move(answers)] {
      // One connection is served in the object's lifetime, with one answer per request; after the
      // last answer it is closed.
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      for (const auto& answer : answers) {
        std::uint8_t prefix[4];
        if (!read_all(fd, prefix, 4)) break;
        // The length prefix is big-endian: the bytes 0, 0, 39, 16 give 39 * 256 + 16 = 10000.
        std::vector<std::uint8_t> body((std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                       (std::uint32_t{prefix[2]} << 8) | prefix[3]);
        if (!read_all(fd, body.data(), body.size())) break;
        // `bodies` has no lock of its own. It is written before the atomic count goes up, so a
        // test that has seen the count may read that many entries.
        bodies.push_back(std::move(body));
        ++requests;
        // An empty scripted answer writes nothing and still counts as done, so its request is
        // recorded without a reply.
        if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      }
      ::close(fd);
    });
  }
  // The shutdown makes a pending accept return, so the join also ends when nobody ever connected.
  ~ScriptedAgent() {
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    thread.join();
  }
  // Repeats short reads until n bytes have come. End of stream and errors both give false; n of 0
  // gives true without a read.
  static bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      const ssize_t k = ::read(fd, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
};

// The claimed length is independent of the body, so wrong frames can be made: framed({12, 0}, 9)
// gives 0, 0, 0, 9, 12, 0, which promises 9 bytes and holds 2.
std::vector<std::uint8_t> framed(std::vector<std::uint8_t> body, std::uint32_t claimed) {
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(claimed >> 24), static_cast<std::uint8_t>(claimed >> 16),
                                static_cast<std::uint8_t>(claimed >> 8), static_cast<std::uint8_t>(claimed)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A sign request of exactly `size` bytes: number, key "key", data, flags.
std::vector<std::uint8_t> sign_request(std::size_t size) {
  // The fixed parts take 16 bytes: 1 for the number, 7 for the key with its length, 4 for the data
  // length and 4 for the flags. A size of 10000 leaves d = 9984. Sizes below 16 would wrap around,
  // so callers must ask for at least that.
  const std::uint32_t d = static_cast<std::uint32_t>(size - 1 - 7 - 4 - 4);
  std::vector<std::uint8_t> out{13, 0, 0, 0, 3, 'k', 'e', 'y', static_cast<std::uint8_t>(d >> 24),
                                static_cast<std::uint8_t>(d >> 16), static_cast<std::uint8_t>(d >> 8),
                                static_cast<std::uint8_t>(d)};
  // Zero-fills the data and the flags: 12 + 9984 + 4 gives the 10000 bytes asked for.
  out.resize(out.size() + d + 4, 0);
  return out;
}

// Answers come whole however they are cut: one larger than a single read,
// and two in one write, the second kept for the next exchange.
TEST(LocalAgentConnection, AnswersComeWholeAndBytesPastOneWaitForTheNext) {
  std::vector<std::uint8_t> large(10000);
  // A changing pattern, so that lost or shifted bytes show up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
  auto both = framed({12, 0, 0, 0, 0}, 5);
  const auto second = framed({6}, 1);
  both.insert(both.end(), second.begin(), second.end());
  // The third script entry is empty because the second write already carried the third answer. It
  // is still needed, so that the third request is read and counted.
  ScriptedAgent local({framed(large, 10000), both, {}});
  TestRuntime rt;
  auto conn = LocalAgentConnection::open(rt.executor(), local.path.string());
  ASSERT_TRUE(conn) << conn.error();
  const auto request = base::Bytes::copy_from(std::string_view("\x0b", 1));
  const std::vector<std::vector<std::uint8_t>> expected = {large, {12, 0, 0, 0, 0}, {6}};
  // The third exchange has to be served from bytes left over by the second, since the agent sends
  // nothing more.
  for (const auto& want : expected) {
    auto answer = rt.run(conn->exchange(request));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, base::Bytes::copy_from(want));
  }
  // The last answer was already here, so its request may still be on its
  // way to the agent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (local.requests.load() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(local.requests.load(), 3);
}

// A program on the machine that writes a small request and one larger than a
// read behind it, in a single write, gets both answers in order, and the
// agent gets both requests whole.
TEST(SshAgentForwarding, RequestsWrittenTogetherArriveWholeAndInOrder) {
  const auto list_answer = framed({12, 0, 0, 0, 0}, 5);
  const auto sign_answer = framed({14}, 1);
  ScriptedAgent local({list_answer, sign_answer});
  const fs::path machine_sock = local.dir.path / "machine.sock";
  ForwardingPair p(local.path.string(), norla::testing::agent::SshAgentMachineOptions{machine_sock, std::nullopt});
  p.set_agent(true);
  p.pump_until([&] { return !p.agent_events_seen().empty(); });
  const std::vector<std::uint8_t> list = {11};
  auto sign = sign_request(10000);
  // Fills only the data part: the first 12 bytes are the header and the last 4 the flags.
  for (std::size_t i = 12; i < sign.size() - 4; ++i) sign[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> written = framed(list, 1);
  const auto framed_sign = framed(sign, static_cast<std::uint32_t>(sign.size()));
  written.insert(written.end(), framed_sign.begin(), framed_sign.end());

  // Plays the program with blocking socket calls on its own thread, while this thread pumps the
  // forwarding that has to answer it.
  auto program = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> answers(list_answer.size() + sign_answer.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, machine_sock.c_str());
    // A lost answer fails the test instead of holding it.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::write(fd, written.data(), written.size()) != static_cast<ssize_t>(written.size()) ||
        !ScriptedAgent::read_all(fd, answers.data(), answers.size())) {
      // Any failure gives an empty result, which cannot equal the 14 bytes expected, 9 for the
      // first answer and 5 for the second.
      answers.clear();
    }
    ::close(fd);
    return answers;
  });
  p.pump_until([&] { return program.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  std::vector<std::uint8_t> expected = list_answer;
  expected.insert(expected.end(), sign_answer.begin(), sign_answer.end());
  EXPECT_EQ(program.get(), expected);
  // Asserted before `bodies` is read: seeing the count of 2 is what makes both entries visible to
  // this thread.
  ASSERT_EQ(local.requests.load(), 2);
  EXPECT_EQ(local.bodies, (std::vector<std::vector<std::uint8_t>>{list, sign}));
}

TEST(SshAgentBridge, RefusedRequestsAreAnsweredHereAndLargestAllowedOnePasses) {
  // Holds a single answer, so it is still there for the allowed request only if no refused one
  // reached the agent.
  ScriptedAgent local({framed({14}, 1)});
  ForwardingPair p(local.path.string(), std::nullopt);
  p.set_agent(true);
  (void)p.run(p.machine_channels.recv());
  auto c = p.open_connection();
  // The first is the bare request {11}, which other tests see pass, with one byte too many: the
  // filter looks at the whole request and not just its number.
  const std::vector<std::vector<std::uint8_t>> refused = {
      {11, 0}, {17, 0, 0, 0, 1, 'k'}, {27, 0, 0, 0, 5, 'q', 'u', 'e', 'r', 'y', 0}};
  for (const auto& request : refused) {
    ASSERT_TRUE(p.run(transport::send_message(c.sender(), agent_message(request))));
    auto answer = p.run(transport::receive_decoded<pb::AgentMessage>(c.receiver()));
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ((*answer)->data, base::Bytes::copy_from(std::string_view("\x05", 1)));
  }
  EXPECT_EQ(local.requests.load(), 0);
  // Exactly the 262144 bytes that the provider announces as max_message_bytes; the next test sends
  // one byte more and is cut off.
  ASSERT_TRUE(p.run(transport::send_message(c.sender(), agent_message(sign_request(262144)))));
  auto answer = p.run(transport::receive_decoded<pb::AgentMessage>(c.receiver()));
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->data, base::Bytes::copy_from(std::string_view("\x0e", 1)));
  EXPECT_EQ(local.requests.load(), 1);
  c.close(ErrorCode::NoError);
}

TEST(SshAgentBridge, UnusableLengthsCloseTheChannel) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
    std::vector<std::uint8_t> answer;  // what the local agent sends back
    ErrorCode code;
    std::size_t failures_logged;
  };
  // The first two cases fail on the request's size before the agent is asked, so nothing is
  // logged. In the other three the agent's answer is at fault: a length of 0, a length one above
  // the limit, and a promise of 9 bytes with only 2 sent before the socket closes.
  const Case cases[] = {
      {"an empty request", {}, {}, ErrorCode::ProtocolViolation, 0},
      {"a request above the limit", sign_request(262145), {}, ErrorCode::ProtocolViolation, 0},
      {"an answer of length 0", {11}, framed({}, 0), ErrorCode::Cancelled, 1},
      {"an answer above the limit", {11}, framed({}, 262145), ErrorCode::Cancelled, 1},
      {"an answer cut short", {11}, framed({12, 0}, 9), ErrorCode::Cancelled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture logs{base::log::Level::info};
    ScriptedAgent local({c.answer});
    ForwardingPair p(local.path.string(), std::nullopt);
    p.set_agent(true);
    (void)p.run(p.machine_channels.recv());
    auto ch = p.open_connection();
    ASSERT_TRUE(p.run(transport::send_message(ch.sender(), agent_message(c.request))));
    // Waits at the machine's end, so this is the code that the peer gets to see.
    EXPECT_EQ(p.run(ch.sender().wait_ended()), c.code);
    EXPECT_EQ(logs.count("the SSH agent of this computer failed a request"), c.failures_logged);
  }
}

TEST(SshAgentProvider, ReportsTheMachinesStatusAndItsOwnEnd) {
  // An empty socket path is enough here, as no agent connection is opened.
  ForwardingPair p("", std::nullopt);
  p.set_agent(true);
  p.set_agent(true);  // already running: nothing more is opened
  auto provider = std::move(*p.run(p.machine_channels.recv()));
  auto ch = std::move(*provider.accept());
  auto hello = p.run(transport::receive_decoded<pb::ProviderRequest>(ch.receiver()));
  ASSERT_TRUE(hello && *hello);
  // The three escaped bytes are one character in UTF-8; the host name before them comes from the
  // pair's fake environment.
  EXPECT_EQ((*hello)->display_name, "desk \xE7\x9A\x84 SSH Agent");
  EXPECT_EQ((*hello)->max_message_bytes, 262144u);
  // The largest value of an unsigned 32-bit number.
  EXPECT_EQ((*hello)->limit, 4294967295u);
  pb::ProviderStatus status;
  status.state = pb::ProviderState::Pending;
  ASSERT_TRUE(p.run(transport::send_message(ch.sender(), status)));
  status.state = pb::ProviderState::Ready;
  status.auth_sock_path = "/tmp/agent.1";
  ASSERT_TRUE(p.run(transport::send_message(ch.sender(), status)));
  // Pending arrives as Waiting, and Ready brings the socket path along.
  p.pump_until([&] { return p.agent_events_seen().size() == 2; });
  // The machine's end of forwarding must not leave "ready" standing.
  ch.close(ErrorCode::NoError);
  p.pump_until([&] { return p.agent_events_seen().size() == 3; });
  EXPECT_EQ(p.agent_events_seen(),
            (std::vector<SshAgentEvent>{ssh_agent_event::Waiting{}, ssh_agent_event::Ready{"/tmp/agent.1"},
                                        ssh_agent_event::Failed{std::string(kProviderEndedText)}}));
  // No second provider channel was offered, so the repeated switch-on opened nothing.
  EXPECT_FALSE(p.machine_channels.try_recv());
}

TEST(SshAgentProvider, SwitchingOffClosesWithOneAndReportsOnlyStopped) {
  ForwardingPair p("", std::nullopt);
  p.set_agent(true);
  auto ch = std::move(*p.run(p.machine_channels.recv())->accept());
  p.set_agent(false);
  EXPECT_EQ(p.run(ch.sender().wait_ended()), ErrorCode::NoError);
  // Gives the closed provider task the chance to run to its end, so that a late Failed event would
  // be caught by the exact comparison.
  p.rt.run_until_idle();
  EXPECT_EQ(p.agent_events_seen(), (std::vector<SshAgentEvent>{ssh_agent_event::Stopped{}}));
}

TEST(SessionForwarding, SettingsWithoutTheFeatures) {
  // Offers the provider type without the connection type, which is not enough for agent
  // forwarding.
  ForwardingPair p("", std::nullopt, {"marquen.norla.sshagent.v1"});
  p.set_agent(true);
  p.set_agent(true);
  p.set_agent(false);
  update_ssh_agent_channel(p.forwarding, forwarding_setting::Forwards{});
  update_ssh_agent_channel(p.forwarding, forwarding_setting::Forwards{{pfv1::ForwardSpec{}}});
  p.rt.run_until_idle();
  // Each switch-on is answered with NotOffered, while the switch-off reports nothing because
  // nothing ran.
  EXPECT_EQ(p.agent_events_seen(),
            (std::vector<SshAgentEvent>{ssh_agent_event::NotOffered{}, ssh_agent_event::NotOffered{}}));
  // The third event is from the list with one forward; the empty list before it asks for nothing
  // and gives no event.
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<session_event::ForwardsUnavailable>(p.events[2]));
  EXPECT_FALSE(p.machine_channels.try_recv());
  // Without a running provider the machine's agent connections are refused with 1.
  auto c = p.open_connection();
  auto answered = p.run(c.receive_message());
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().text(), "the peer refused the channel: AdministrativelyProhibited");
}

TEST(SessionForwarding, PortForwardingThatDoesNotStartIsLoggedAndLeftOut) {
  base::testing::LogCapture logs{base::log::Level::info};
  TestRuntime rt;
  auto [client, events] = tt::make_connection(rt.executor(), transport::kParticipantRole);
  // Closed before forwarding starts. All three port forwarding types are offered below, so the
  // dead connection is what stops the start, not a lacking offer.
  client->close(transport::TransportError::webrtc("gone"));
  auto forwarding = start_port_forwarding(
      rt.executor(), client,
      {"marquen.norla.portforward.v1", "marquen.norla.portforward.v1.PortForwardService",
       "marquen.norla.portforward.v1.tcp"},
      nullptr, std::make_shared<SessionPortForwardService>(rt.executor()), nullptr);
  // The failure leaves the member empty and the call still returns a usable object, with one log
  // line as the only trace.
  EXPECT_FALSE(forwarding.port_forwarding);
  EXPECT_EQ(logs.count("port forwarding did not start"), 1u);
}

}  // namespace
}  // namespace desktop::session
