/*
 * Sets up both ends of a stream benchmark, on loopback or across an emulated link, and times TCP
 * streams into a sink. The LinkWorld constructor builds in order of need: the link, the agent's
 * stack and sink, then the client's stack and the streams, which need the sink's port. Failure to
 * get the link or a stack aborts the process, while a missing stream only makes stream_into_sink
 * skip its benchmark.
 */
#include "bench/common/link_world.h"

#include <cstdio>

namespace bench {

namespace {

using namespace std::chrono_literals;
using norla::testing::link::Link;
using norla::testing::link::Side;

constexpr std::uint16_t kSshLocalPort = 2200;

std::shared_ptr<virtualdesktop::peer::NativeStack> start_stack() {
  auto s = virtualdesktop::peer::NativeStack::start(virtualdesktop::peer::NativeStackOptions{.use_loopback = true});
  if (!s) fail("no WebRTC stack: " + s.error().text);
  return *s;
}

}  // namespace

void fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::abort();
}

LinkWorld::LinkWorld(const LinkSetting& setting) {
  if (setting.link) {
    auto made = Link::start(*setting.link);
    if (!made) fail("no emulated link: " + made.error());
    link = std::move(*made);
  }
  {
    // This scope leaves the agent's side before the client's is entered below.
    auto inside = enter(Side::agent);
    agent_stack = start_stack();
    sink = std::make_unique<TcpSink>();
  }
  auto inside = enter(Side::client);
  client_stack = start_stack();
  direct = std::make_unique<TcpStream>(agent_address(), sink->port());
  std::vector<std::string> none;
  ssh = std::make_unique<SshForward>(link ? link->command_in(Side::agent, {}) : none,
                                     link ? link->command_in(Side::client, {}) : none, agent_address(),
                                     kSshLocalPort, sink->port());
  // Left null when the forward failed, so the benchmark skips with the text of ssh_error().
  if (ssh->error().empty()) forwarded = std::make_unique<TcpStream>("127.0.0.1", kSshLocalPort);
}

std::optional<Link::Inside> LinkWorld::enter(Side side) const {
  std::optional<Link::Inside> inside;
  if (link) inside.emplace(link->enter(side));
  return inside;
}

std::string LinkWorld::agent_address() const {
  return link ? std::string(Link::address(Side::agent)) : std::string("127.0.0.1");
}

std::string LinkWorld::ssh_error() const { return ssh && !ssh->error().empty() ? ssh->error() : "no TCP connection"; }

void stream_into_sink(benchmark::State& state, TcpStream* stream, const TcpSink& sink, std::uint64_t block,
                      const std::string& why_none) {
  if (!stream || !stream->connected()) {
    state.SkipWithError(why_none.c_str());
    // After SkipWithError this loop runs no iterations, but the library still expects it to be
    // entered.
    for (auto _ : state) {
    }
    return;
  }
  for (auto _ : state) {
    // The sink's count runs on across iterations: with 300 bytes already received and a block of
    // 100, the wait is for 400.
    const auto target = sink.received() + block;
    if (!stream->write(block) || !sink.wait_received(target, 300s)) {
      state.SkipWithError("the TCP stream stalled");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

}  // namespace bench
