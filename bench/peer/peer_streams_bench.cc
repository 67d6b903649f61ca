// What a user's streams get over the real peer link: the client's transport
// connection and peer link on a WebRTC stack of its own against the agent's
// on another (each end's Signaling greets the other and installs the link,
// as a session's two ends do), on loopback and on the emulated link
// (testing/link) at 50 ms round trip with 0% and 1% loss each way. Each
// case reports its throughput, and its share of the baselines of the same
// run and path (bytes_per_second ratios: 1 is as fast, above is faster):
//
// BM_LinkBulkIn / BM_LinkBulkOut: the real link's own bulk carriage, 64 KiB
//   FileContent messages on one content channel from the agent to the client
//   and back, received and dropped.
// BM_TcpForward: a local program's TCP stream through the client's local
//   forward, the link and the agent stand-in's forward to a counting sink.
// BM_Download: a file the agent offers downloaded, stored and verified.
// BM_MountedRead: the same file read through the mount by a local reader
//   that hashes what it reads.
// BM_Upload: a file the client offers, read by the agent.
// BM_TerminalOutput: the machine's terminal output in 16 KiB messages
//   through the client's terminal session to a page that keeps up.
// BM_DirectTcp / BM_SshForward: the same bytes on a TCP stream from the
//   client's side to a sink on the agent's, directly and through `ssh -L`.
// BM_Scp: `scp` of a file of the same size from the agent's side to a
//   folder on the client's, over the same sshd.
//
// Sizes: 1 GiB (64 MiB of terminal output) on loopback and at 0% loss,
// 16 MiB (4 MiB) at 1% loss, where the link's SCTP carries about a quarter
// of a megabyte a second; the test build's check runs loopback with a few
// MiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/task.h"
#include "bench/common/bench_size.h"
#include "bench/common/file_rows.h"
#include "bench/common/link_world.h"
#include "bench/common/loopback_pair.h"
#include "bench/common/peer_link_pair.h"
#include "bench/common/ratio_main.h"
#include "desktop/session/portforward/portforward_service.h"
#include "desktop/session/terminal/terminal_session.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "testing/agent/port_forward_agent.h"
#include "virtualdesktop/transport/messages.h"

namespace {

using namespace std::chrono_literals;
using norla::testing::link::LinkOptions;
namespace ds = desktop::session;
namespace pb = ::marquen::norla::filetransfer::v1;
namespace transport = virtualdesktop::transport;

struct Setting {
  bench::LinkSetting where;
  std::uint64_t bytes;           // per iteration of each stream
  std::uint64_t terminal_bytes;  // per iteration of terminal output
};

constexpr std::uint64_t kMiB = 1 << 20;
const Setting kSettings[] = {
    {{"loopback", std::nullopt}, bench::bench_size(1024 * kMiB, 2 * kMiB), bench::bench_size(64 * kMiB, kMiB)},
    {{"50 ms, 0%", LinkOptions{.rtt = 50ms}}, 1024 * kMiB, 64 * kMiB},
    {{"50 ms, 1%", LinkOptions{.rtt = 50ms, .loss_percent = 1}}, 16 * kMiB, 4 * kMiB},
};
constexpr std::size_t kPiece = 64 << 10;
constexpr std::size_t kOutputChunk = 16 * 1024;
constexpr std::string_view kContentType = "marquen.norla.filetransfer.v1.content";

// The setting's world, and a file of the setting's size for scp.
struct World {
  explicit World(const Setting& setting) : base(setting.where), scp_folder("streams-bench-scp") {
    scp_source = (scp_folder.path / "source.bin").string();
    const int fd = ::open(scp_source.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Sparse: reading it costs scp no disk.
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(setting.bytes)) != 0) bench::fail("no file for scp");
    ::close(fd);
  }
  bench::LinkWorld base;
  bench::TempDir scp_folder;
  std::string scp_source;
};

std::size_t setting_of(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

World& world(const benchmark::State& state) {
  return bench::world_of<World>(setting_of(state), kSettings[setting_of(state)]);
}

std::uint64_t bytes_of(const benchmark::State& state) { return kSettings[setting_of(state)].bytes; }

// A pair of connections over the setting's link for one case, or the
// case's error.
std::unique_ptr<bench::PeerLinkPair> link_pair(benchmark::State& state) {
  auto& w = world(state);
  state.SetLabel(kSettings[setting_of(state)].where.label);
  auto pair = std::make_unique<bench::PeerLinkPair>(w.base.client_stack, w.base.agent_stack);
  if (!pair->error().empty()) {
    state.SkipWithError(pair->error().c_str());
    return nullptr;
  }
  return pair;
}

void bulk(benchmark::State& state, bench::Toward toward) {
  auto pair = link_pair(state);
  if (!pair) return;
  pb::FileContent piece;
  piece.part = base::Bytes::from_vector(std::vector<std::uint8_t>(kPiece, 7));
  bench::run_bulk_channel(state, bench::view_of(*pair), kContentType, piece, kPiece, bytes_of(state), toward);
}

void BM_LinkBulkIn(benchmark::State& state) { bulk(state, bench::Toward::client); }
void BM_LinkBulkOut(benchmark::State& state) { bulk(state, bench::Toward::agent); }

// The agent stand-in's port forwarding over the pair, and the client's local
// forward to `target` on this namespace's loopback: the port the client
// listens on, or none.
struct Forwarding {
  std::shared_ptr<norla::testing::agent::PortForwardAgent> agent;
  std::shared_ptr<ds::PortForwarding> client;
  base::JoinHandle<void> serving;

  std::optional<std::uint16_t> start(bench::PeerLinkPair& pair, std::uint16_t target) {
    auto ex = pair.rt.executor();
    agent = norla::testing::agent::PortForwardAgent::create(ex);
    serving = pair.rt.spawn([](Forwarding* f, base::Receiver<transport::IncomingChannel>& incoming) -> base::Task<void> {
      while (auto in = co_await incoming.recv()) {
        if (auto rest = f->agent->serve(std::move(*in))) rest->refuse(transport::OpenFailureReason::AdministrativelyProhibited);
      }
    }(this, pair.agent_events.incoming));
    auto events = std::make_shared<const std::function<void(ds::SessionEvent)>>([](ds::SessionEvent) {});
    auto opened = pair.rt.block_on([](bench::PeerLinkPair& p, ds::SessionEventCallback events,
                                      std::uint16_t target) -> base::Task<std::shared_ptr<ds::PortForwarding>> {
      auto made = ds::open_portforward_channels(co_await base::asio::this_coro::executor, p.client, std::move(events));
      if (!made) co_return nullptr;
      ds::pfv1::ForwardSpec spec;
      spec.direction = ds::pfv1::ForwardDirection::Local;
      spec.protocol = ds::pfv1::ForwardProtocol::Tcp;
      spec.listen_endpoint = ds::pfv1::Endpoint{"127.0.0.1", 0};
      spec.target_endpoint = ds::pfv1::Endpoint{"127.0.0.1", target};
      (*made)->set_wanted({spec});
      co_return *made;
    }(pair, std::move(events), target));
    if (!opened || !*opened) return std::nullopt;
    client = *opened;
    // Once the client reports its listener, the agent knows where it is.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto record = agent->record();
      if (!record.reports.empty() && record.reports[0].bound_endpoint) {
        return static_cast<std::uint16_t>(record.reports[0].bound_endpoint->port);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
};

void BM_TcpForward(benchmark::State& state) {
  auto pair = link_pair(state);
  if (!pair) return;
  // Both machines' own loopback is this namespace's: only the link crosses.
  bench::TcpSink sink;
  Forwarding forwarding;
  const auto port = forwarding.start(*pair, sink.port());
  if (!port) return state.SkipWithError("the forward did not start");
  bench::TcpStream stream("127.0.0.1", *port);
  bench::stream_into_sink(state, &stream, sink, bytes_of(state), "no connection to the forward");
  forwarding.client.reset();
}

void BM_Download(benchmark::State& state) {
  auto pair = link_pair(state);
  if (pair) bench::run_download_stored(state, bench::view_of(*pair), bytes_of(state));
}

void BM_MountedRead(benchmark::State& state) {
  auto pair = link_pair(state);
  if (pair) bench::run_mounted_read(state, bench::view_of(*pair), bytes_of(state));
}

void BM_Upload(benchmark::State& state) {
  auto pair = link_pair(state);
  if (pair) bench::run_upload(state, bench::view_of(*pair), bytes_of(state));
}

base::Task<void> write_output(transport::ChannelSender channel, std::uint64_t bytes) {
  ds::termv1::ServerMessage m;
  m.set_terminal_output().data = base::Bytes::copy_from(std::string(kOutputChunk, 'x'));
  for (std::uint64_t sent = 0; sent < bytes; sent += kOutputChunk) {
    if (!co_await transport::send_message(channel, m)) co_return;
  }
}

void BM_TerminalOutput(benchmark::State& state) {
  auto pair = link_pair(state);
  if (!pair) return;
  const std::uint64_t bytes = kSettings[setting_of(state)].terminal_bytes;
  ds::Participant participant;
  participant.connection = pair->client;
  participant.incoming_channels = std::move(pair->client_events.incoming);
  auto end = std::make_shared<ds::EndReasonSender>();
  participant.end_reason = end->subscribe();
  std::uint64_t offset = 0;
  auto [commands_tx, commands_rx] = base::unbounded<ds::TerminalCommand>();
  base::Sender<ds::TerminalCommand> tx = std::move(commands_tx);
  base::Receiver<ds::TerminalCommand> rx = std::move(commands_rx);
  // The page: shows each piece and acknowledges it at once.
  auto shown = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto events = std::make_shared<const std::function<void(ds::SessionEvent)>>([shown, tx](ds::SessionEvent e) mutable {
    if (auto* o = std::get_if<ds::session_event::TerminalOutput>(&e)) {
      *shown += o->data.size();
      (void)tx.send_now(ds::terminal_command::Applied{o->data.size()});
    }
  });
  auto task = pair->rt.spawn([](ds::TerminalSessionInputs in) -> base::Task<void> {
    (void)co_await ds::run_terminal_session(std::move(in));
  }(ds::TerminalSessionInputs{participant, offset, events, rx, nullptr, nullptr, nullptr}));
  // The session reads the locals above from the link's threads: it must have
  // ended before they go, on every way out of this case.
  struct EndsFirst {
    base::Runtime& rt;
    base::JoinHandle<void>& task;
    ~EndsFirst() {
      task.request_stop();
      (void)rt.block_on(task.join());
    }
  } ends_first{pair->rt, task};
  // The machine's side: the session channel's hello, then the terminal.
  std::optional<transport::Channel> terminal;
  auto opened_terminal = pair->rt.block_on([](bench::PeerLinkPair& p, std::optional<transport::Channel>& out) -> base::Task<bool> {
    auto session = co_await p.agent_events.incoming.recv();
    if (!session) co_return false;
    auto accepted = session->accept();
    if (!accepted) co_return false;
    ds::sv1::ServerMessage hello;
    hello.set_server_hello(ds::sv1::ServerHello{{"marquen.norla.terminal.v1"}, false, 1});
    if (!co_await transport::send_message(accepted->sender(), hello)) co_return false;
    auto opened = co_await p.agent_events.incoming.recv();
    if (!opened) co_return false;
    auto channel = opened->accept();
    if (!channel) co_return false;
    // The session channel stays open with the terminal.
    base::spawn_detached(co_await base::asio::this_coro::executor,
                         [](transport::Channel c) -> base::Task<void> {
                           while (auto m = co_await c.receive_message()) {
                             if (!*m) co_return;
                           }
                         }(std::move(*accepted)));
    out = std::move(*channel);
    co_return true;
  }(*pair, terminal));
  if (!opened_terminal || !*opened_terminal) return state.SkipWithError("the terminal did not open");
  for (auto _ : state) {
    const auto target = shown->load() + bytes;
    pair->rt.spawn(write_output(terminal->sender(), bytes)).detach();
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (shown->load() < target && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
    if (shown->load() < target) {
      state.SkipWithError("the output stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_DirectTcp(benchmark::State& state) {
  auto& w = world(state).base;
  state.SetLabel(kSettings[setting_of(state)].where.label);
  bench::stream_into_sink(state, w.direct.get(), *w.sink, bytes_of(state), "no TCP connection");
}

void BM_SshForward(benchmark::State& state) {
  auto& w = world(state).base;
  state.SetLabel(kSettings[setting_of(state)].where.label);
  bench::stream_into_sink(state, w.forwarded.get(), *w.sink, bytes_of(state), w.ssh_error());
}

void BM_Scp(benchmark::State& state) {
  auto& w = world(state);
  state.SetLabel(kSettings[setting_of(state)].where.label);
  if (!w.base.ssh->error().empty()) {
    state.SkipWithError(w.base.ssh->error().c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bench::TempDir into("streams-bench-copy");
    state.ResumeTiming();
    if (!w.base.ssh->copy(w.scp_source, (into.path / "copy.bin").string())) {
      state.SkipWithError("scp failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(state)));
}

// A case that fails fails the run: the test build's check of every stream.
const bool kErrorsFail = (norla_bench::errors_fail_the_run() = true);

// Registered setting by setting, so that each link is built once. The test
// build's check runs loopback only.
const bool kRegistered = [] {
  const bool full = std::getenv("NORLA_BENCH_FULL") != nullptr;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    if (!full && i > 0) continue;
    for (auto [name, fn] : {std::pair{"BM_LinkBulkIn", &BM_LinkBulkIn}, std::pair{"BM_LinkBulkOut", &BM_LinkBulkOut},
                            std::pair{"BM_TcpForward", &BM_TcpForward}, std::pair{"BM_Download", &BM_Download},
                            std::pair{"BM_MountedRead", &BM_MountedRead}, std::pair{"BM_Upload", &BM_Upload},
                            std::pair{"BM_TerminalOutput", &BM_TerminalOutput},
                            std::pair{"BM_DirectTcp", &BM_DirectTcp}, std::pair{"BM_SshForward", &BM_SshForward},
                            std::pair{"BM_Scp", &BM_Scp}}) {
      benchmark::RegisterBenchmark(name, fn)
          ->ArgName("link")
          ->Arg(static_cast<std::int64_t>(i))
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(1);
    }
  }
  return true;
}();

}  // namespace

NORLA_BENCH_COUNTER_RATIO("BM_TcpForward", "bytes_per_second", "BM_LinkBulkOut", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_TcpForward", "bytes_per_second", "BM_SshForward", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_Download", "bytes_per_second", "BM_LinkBulkIn", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_Download", "bytes_per_second", "BM_Scp", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_MountedRead", "bytes_per_second", "BM_LinkBulkIn", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_MountedRead", "bytes_per_second", "BM_Scp", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_Upload", "bytes_per_second", "BM_LinkBulkOut", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_Upload", "bytes_per_second", "BM_Scp", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_TerminalOutput", "bytes_per_second", "BM_LinkBulkIn", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_TerminalOutput", "bytes_per_second", "BM_SshForward", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_LinkBulkIn", "bytes_per_second", "BM_DirectTcp", "bytes_per_second");
NORLA_BENCH_COUNTER_RATIO("BM_LinkBulkIn", "bytes_per_second", "BM_SshForward", "bytes_per_second");
NORLA_BENCH_MAIN();
