#pragma once

// One setting of a stream benchmark over the real peer link: loopback or the
// emulated link (testing/link), a WebRTC stack on each side as the client
// and the agent have, and the baselines on the same path: a TCP sink on the
// agent's side, a direct TCP stream into it and one through `ssh -L`.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "bench/common/stream_baselines.h"
#include "testing/link/link.h"
#include "virtualdesktop/peer/native_peer_connection.h"

namespace bench {

struct LinkSetting {
  const char* label;
  std::optional<norla::testing::link::LinkOptions> link;  // none: loopback
};

[[noreturn]] void fail(const std::string& why);

// Members go in reverse: streams before the sink, stacks before the link.
struct LinkWorld {
  explicit LinkWorld(const LinkSetting& setting);

  // On loopback both ends share the benchmark's namespace.
  std::optional<norla::testing::link::Link::Inside> enter(norla::testing::link::Side side) const;
  // Where the agent's side listens, as the client's side reaches it.
  std::string agent_address() const;
  // What a benchmark of the ssh forward says when it has none.
  std::string ssh_error() const;

  std::unique_ptr<norla::testing::link::Link> link;
  std::shared_ptr<virtualdesktop::peer::NativeStack> agent_stack, client_stack;
  std::unique_ptr<TcpSink> sink;  // on the agent's side
  std::unique_ptr<TcpStream> direct;
  std::unique_ptr<SshForward> ssh;
  std::unique_ptr<TcpStream> forwarded;  // through the ssh forward
};

// Per iteration, `block` bytes through `stream` until `sink` has them all.
void stream_into_sink(benchmark::State& state, TcpStream* stream, const TcpSink& sink, std::uint64_t block,
                      const std::string& why_none);

// The world of `setting`, made when the benchmarks move on to another
// setting (the last one gone first) and gone before the process's own
// clean-up at exit, so that its peer connections close while OpenSSL still
// works. One setting at a time: the benchmarks of a setting run one after
// another.
template <typename World, typename Setting>
World& world_of(std::size_t setting, const Setting& made_from) {
  static std::unique_ptr<World> current;
  static std::size_t current_setting = ~std::size_t{0};
  if (current_setting != setting) {
    current.reset();
    current = std::make_unique<World>(made_from);
    current_setting = setting;
    // Registered after the stacks set up OpenSSL, so run before OpenSSL's
    // own clean-up.
    static const bool registered = (std::atexit([] { current.reset(); }), true);
    (void)registered;
  }
  return *current;
}

}  // namespace bench
