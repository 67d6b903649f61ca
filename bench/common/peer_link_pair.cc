/*
 * Joins a client and an agent connection over the peer link, with a test service doing the
 * signaling, and keeps the link authorized while benchmarks run. The constructor blocks until both
 * ends are established or records why not in error_. A background task then renews the lease until
 * the destructor stops it.
 */
#include "bench/common/peer_link_pair.h"

#include <cstdio>

#include "base/clock.h"
#include "base/race.h"
#include "base/task.h"

namespace bench {

namespace {

using namespace std::chrono_literals;

constexpr auto kLease = 20s;

base::Runtime::Options four_workers() {
  base::Runtime::Options o;
  o.workers = 4;
  return o;
}

}  // namespace

PeerLinkPair::PeerLinkPair(std::shared_ptr<virtualdesktop::peer::NativeStack> client_stack,
                           std::shared_ptr<virtualdesktop::peer::NativeStack> agent_stack)
    : rt(four_workers()) {
  namespace peer = virtualdesktop::peer;
  auto ex = rt.executor();
  service_ = std::make_shared<peer::testing::TestService>(base::shared_clock_of(ex));
  // An authorization that outlives the longest transfer, whose lease is
  // renewed as the service renews it.
  signaling_.emplace(ex, service_,
                     peer::testing::SignalingPairSetup{std::move(client_stack), std::move(agent_stack), 7, kLease, 24h});
  auto connected = rt.block_on([](PeerLinkPair& p) -> base::Task<std::string> {
    auto made = co_await p.signaling_->connect();
    if (!made) co_return made.error();
    for (auto* end : {&p.signaling_->participant, &p.signaling_->agent}) {
      // The outer result is empty when the 30 seconds run out, the inner one carries the wait's
      // own outcome; both must hold.
      auto up = co_await base::timeout(30s, end->connection->wait_established());
      if (!up || !*up) co_return std::string("the peer link did not come up");
    }
    co_return std::string();
  }(*this));
  // An empty string from the task means success, so a task that gave no result needs a text of its
  // own.
  error_ = connected ? *connected : std::string("the runtime stopped");
  if (error_.empty()) {
    renewals_ = rt.spawn([](PeerLinkPair& p) -> base::Task<void> {
      for (;;) {
        // Renewing every 10 seconds, half of the 20-second lease, leaves time to spare before it
        // ends.
        co_await base::sleep(kLease / 2);
        if (auto renewed = p.signaling_->renew(kLease); !renewed) {
          std::fprintf(stderr, "no renewal of the peer link's lease: %s\n", renewed.error().c_str());
        }
      }
    }(*this));
  }
  client = signaling_->participant.connection;
  agent = signaling_->agent.connection;
  // Each relay takes the opposite connection, so both must be set first.
  client_events = virtualdesktop::transport::testing::relay_events(ex, std::move(signaling_->participant.events), agent);
  agent_events = virtualdesktop::transport::testing::relay_events(ex, std::move(signaling_->agent.events), client);
}

PeerLinkPair::~PeerLinkPair() {
  // The renewal task uses signaling_ through a reference to this object, so it is stopped before
  // signaling closes.
  renewals_.stop();
  signaling_->close();
  rt.shutdown(2s);
}

}  // namespace bench
