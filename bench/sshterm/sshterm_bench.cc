// The terminal's output path and the SSH agent's round trip, each against
// the bare transport in the same in-memory runtime.
//
// BM_TerminalOutputToPage/bytes: the machine writes output in 16 KiB
//   messages; the terminal session's loop hands each to the page callback,
//   which acknowledges it at once (as a page that keeps up).
// BM_BareChannelOutput/bytes: the same messages on a bare channel of the
//   same type, read and counted by a plain reader task.
// BM_AgentListRoundTrip: one identities request (what `ssh-add -l` sends) by
//   a program on the machine's forwarded socket, through the channel and the
//   bridge to a real ssh-agent, and its answer back.
// BM_BareRoundTrip: a 5-byte message there and back on a bare channel.
// BM_LocalAgentRoundTrip and BM_BareRoundTripBesideASocket: the agent alone,
//   and the bare round trip on a runtime that also holds a socket, to show
//   what of the agent's round trip is neither channel nor forwarding.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/task.h"
#include "base/testing/test_runtime.h"
#include "bench/common/bench_size.h"
#include "bench/common/ratio_main.h"
#include "desktop/session/sshagent/session_forwarding.h"
#include "desktop/session/terminal/terminal_session.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "testing/agent/ssh_agent_agent.h"
#include "virtualdesktop/transport/messages.h"
#include "virtualdesktop/transport/testing/loopback.h"

namespace {

namespace fs = std::filesystem;
namespace transport = virtualdesktop::transport;
namespace tt = virtualdesktop::transport::testing;
namespace ds = desktop::session;
using base::testing::TestRuntime;

constexpr std::size_t kOutputChunk = 16 * 1024;

struct Pair {
  TestRuntime rt;
  std::shared_ptr<transport::Connection> client, agent;
  tt::RelayedEvents client_relay, agent_relay;
  std::optional<tt::LoopbackLink> link;
  Pair() {
    auto ex = rt.executor();
    auto [c, ce] = tt::make_connection(ex, transport::kParticipantRole);
    auto [a, ae] = tt::make_connection(ex, transport::kAnsweringRole);
    client = c;
    agent = a;
    client_relay = tt::relay_events(ex, std::move(ce), agent);
    agent_relay = tt::relay_events(ex, std::move(ae), client);
    link.emplace(*tt::LoopbackLink::connect(ex, client, agent, 1));
  }
  ~Pair() { rt.stop_all(); }
  transport::Channel accept_next() {
    rt.run_until_idle();
    return std::move(*agent_relay.incoming.try_recv()->accept());
  }
  template <typename F>
  void pump_until(F done) {
    while (!done()) {
      if (rt.run_until_idle() == 0) rt.context().run_one_for(std::chrono::milliseconds(1));
    }
  }
};

base::Task<void> write_output(transport::ChannelSender channel, std::size_t bytes) {
  ds::termv1::ServerMessage m;
  m.set_terminal_output().data = base::Bytes::copy_from(std::string(kOutputChunk, 'x'));
  for (std::size_t sent = 0; sent < bytes; sent += kOutputChunk) (void)co_await transport::send_message(channel, m);
}

void BM_TerminalOutputToPage(benchmark::State& state) {
  Pair p;
  ds::Participant participant;
  participant.connection = p.client;
  participant.incoming_channels = std::move(p.client_relay.incoming);
  auto end = std::make_shared<ds::EndReasonSender>();
  participant.end_reason = end->subscribe();
  std::uint64_t offset = 0;
  auto [commands_tx, commands_rx] = base::unbounded<ds::TerminalCommand>();
  base::Sender<ds::TerminalCommand> tx = std::move(commands_tx);
  base::Receiver<ds::TerminalCommand> rx = std::move(commands_rx);
  std::uint64_t shown = 0;
  auto events = std::make_shared<const std::function<void(ds::SessionEvent)>>([&](ds::SessionEvent e) {
    if (auto* o = std::get_if<ds::session_event::TerminalOutput>(&e)) {
      shown += o->data.size();
      tx.send_now(ds::terminal_command::Applied{o->data.size()});
    }
  });
  auto task = p.rt.spawn([](ds::TerminalSessionInputs in) -> base::Task<void> {
    (void)co_await ds::run_terminal_session(std::move(in));
  }(ds::TerminalSessionInputs{participant, offset, events, rx, nullptr, nullptr, nullptr}));
  auto session = p.accept_next();
  ds::sv1::ServerMessage hello;
  hello.set_server_hello(ds::sv1::ServerHello{{"marquen.norla.terminal.v1"}, false, 1});
  (void)p.rt.run(transport::send_message(session.sender(), hello), TestRuntime::Time::frozen);
  auto terminal = p.accept_next();
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    shown = 0;
    base::spawn_detached(p.rt.executor(), write_output(terminal.sender(), bytes));
    p.pump_until([&] { return shown >= bytes; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  task.stop();
}

base::Task<void> count_received(transport::ChannelReceiver& channel, std::uint64_t& got) {
  for (;;) {
    auto m = co_await transport::receive_decoded<ds::termv1::ServerMessage>(channel);
    if (!m || !*m) co_return;
    if (auto* o = (*m)->terminal_output()) got += o->data.size();
  }
}

void BM_BareChannelOutput(benchmark::State& state) {
  Pair p;
  auto mine = std::move(*p.client->open_channel("marquen.norla.terminal.v1"));
  auto theirs = p.accept_next();
  std::uint64_t got = 0;
  auto reader = p.rt.spawn(count_received(mine.receiver(), got));
  const auto bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    got = 0;
    base::spawn_detached(p.rt.executor(), write_output(theirs.sender(), bytes));
    p.pump_until([&] { return got >= bytes; });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  reader.stop();
}

const std::int64_t kOutputBytes = static_cast<std::int64_t>(bench::bench_size(64 << 20, 1 << 20));
BENCHMARK(BM_TerminalOutputToPage)->Arg(kOutputBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareChannelOutput)->Arg(kOutputBytes)->Unit(benchmark::kMillisecond);
NORLA_BENCH_RATIO("BM_TerminalOutputToPage", "BM_BareChannelOutput");

class Env final : public norla::proto::sshagent::Environment {
 public:
  explicit Env(std::string sock) : sock_(std::move(sock)) {}
  std::optional<std::string> variable(std::string_view name) const override {
    if (name == "SSH_AUTH_SOCK") return sock_;
    return std::nullopt;
  }

 private:
  std::string sock_;
};

base::Task<void> list_identities(boost::asio::local::stream_protocol::socket& s, bool& done) {
  namespace asio = boost::asio;
  static const std::uint8_t request[] = {0, 0, 0, 1, 11};
  (void)co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  std::uint8_t prefix[4];
  (void)co_await asio::async_read(s, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
  std::vector<std::uint8_t> answer((std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                   (std::uint32_t{prefix[2]} << 8) | prefix[3]);
  (void)co_await asio::async_read(s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  done = true;
}

base::Task<void> route(Pair& p, ds::SessionForwarding& f) {
  while (auto ch = co_await p.client_relay.incoming.recv()) ds::route_forwarding_channel(f, std::move(*ch));
}

// A real ssh-agent on a socket of a temporary folder, for as long as it lives.
struct RealAgent {
  fs::path dir;
  fs::path socket;
  pid_t pid = -1;
  RealAgent() {
    char tmpl[] = "/tmp/sshterm-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    socket = dir / "agent.sock";
    pid = ::fork();
    if (pid == 0) {
      // Its greeting on stdout is of no use here.
      if (const int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 1);
      ::execlp("ssh-agent", "ssh-agent", "-D", "-a", socket.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~RealAgent() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void list_identities_each_iteration(benchmark::State& state, Pair& p, const fs::path& socket_path) {
  boost::asio::local::stream_protocol::socket s(p.rt.executor());
  s.connect(boost::asio::local::stream_protocol::endpoint(socket_path.string()));
  for (auto _ : state) {
    bool done = false;
    base::spawn_detached(p.rt.executor(), list_identities(s, done));
    p.pump_until([&] { return done; });
  }
}

void BM_AgentListRoundTrip(benchmark::State& state) {
  RealAgent real;
  const fs::path machine = real.dir / "machine.sock";
  Pair p;
  auto forwarding = ds::start_port_forwarding(p.rt.executor(), p.client, {"marquen.norla.sshagent.v1",
                                              "marquen.norla.sshagent.v1.connection"},
                                              nullptr, nullptr, std::make_shared<Env>(real.socket.string()));
  auto router = p.rt.spawn(route(p, forwarding));
  ds::update_ssh_agent_channel(forwarding, ds::forwarding_setting::SshAgent{true});
  auto provider = p.accept_next();
  base::spawn_detached(p.rt.executor(), norla::testing::agent::serve_ssh_agent_provider(
                                            std::move(provider), p.agent, {machine, std::nullopt}));
  p.pump_until([&] { return fs::exists(machine); });
  list_identities_each_iteration(state, p, machine);
  router.stop();
}

// The same request straight to the ssh-agent from the same runtime: what the
// agent and the two sockets cost without any channel.
void BM_LocalAgentRoundTrip(benchmark::State& state) {
  RealAgent real;
  Pair p;
  list_identities_each_iteration(state, p, real.socket);
}

base::Task<void> echo(transport::Channel& channel) {
  for (;;) {
    auto m = co_await channel.receive_message();
    if (!m || !*m) co_return;
    if (!co_await channel.write_frame(base::Bytes::copy_from(std::string_view("\x05hello")))) co_return;
  }
}

void bare_round_trips(benchmark::State& state, Pair& p) {
  auto mine = std::move(*p.client->open_channel("marquen.norla.sshagent.v1.connection"));
  auto theirs = p.accept_next();
  auto echoing = p.rt.spawn(echo(theirs));
  for (auto _ : state) {
    (void)p.rt.run(mine.write_frame(base::Bytes::copy_from(std::string_view("\x05hello"))),
                   TestRuntime::Time::frozen);
    std::optional<transport::Received> got;
    auto reader = p.rt.spawn([](transport::Channel& c, std::optional<transport::Received>& out) -> base::Task<void> {
      out.emplace(co_await c.receive_message());
    }(mine, got));
    p.pump_until([&] { return got.has_value(); });
  }
  echoing.stop();
}

void BM_BareRoundTrip(benchmark::State& state) {
  Pair p;
  bare_round_trips(state, p);
}

// The same with one idle socket on the runtime, as any runtime with real I/O
// or a real timer has: from then on every pass through the ready handlers
// also asks the reactor for events (one epoll_wait each).
void BM_BareRoundTripBesideASocket(benchmark::State& state) {
  Pair p;
  boost::asio::local::stream_protocol::socket a(p.rt.executor()), b(p.rt.executor());
  boost::asio::local::connect_pair(a, b);
  bare_round_trips(state, p);
}

BENCHMARK(BM_AgentListRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LocalAgentRoundTrip)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareRoundTripBesideASocket)->Unit(benchmark::kMicrosecond);
NORLA_BENCH_RATIO("BM_AgentListRoundTrip", "BM_BareRoundTrip");
// Where the time goes: the agent itself, and the reactor's share of the
// channel's hops.
NORLA_BENCH_RATIO("BM_AgentListRoundTrip", "BM_LocalAgentRoundTrip");
NORLA_BENCH_RATIO("BM_AgentListRoundTrip", "BM_BareRoundTripBesideASocket");

}  // namespace

NORLA_BENCH_MAIN();
