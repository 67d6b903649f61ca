// Peer connections of one process on the shared UDP port (in a private
// network namespace): two of them share the port, each with a peer that
// binds sockets of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <sstream>

#include "base/runtime.h"
#include "virtualdesktop/peer/native_peer_connection.h"
#include "virtualdesktop/peer/testing/peer_pair.h"
#include "virtualdesktop/peer/testing/stack_fixture.h"
#include "virtualdesktop/shared_port/shared_port.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using E = PeerConnectionEvent;
using testing::is;
namespace ip = boost::asio::ip;

constexpr auto kLimit = 20s;

struct Candidate {
  std::string address;
  unsigned port = 0;
  std::string type;
};

Candidate parse(const std::string& line) {
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 8) return {};
  return Candidate{f[4], static_cast<unsigned>(std::stoul(f[5])), f[7]};
}

class SharedPortPeerTest : public testing::NativeStackTest {
 protected:
  // An offering peer connection of `offering` joined with an answering one
  // of `answering`.
  testing::ConnectedPair connect(const NativePeerConnector& offering, const NativePeerConnector& answering) {
    auto pair = testing::connect_pair(runtime_.executor(), offering, answering);
    if (!pair) throw std::runtime_error("cannot create the peer connections");
    return std::move(*pair);
  }
};

base::Task<std::optional<base::Bytes>> next_message(base::Receiver<E>& events, std::size_t lane) {
  auto e = co_await testing::next_event(
      events,
      [lane](const E& e) {
        auto* m = std::get_if<E::Message>(&e.kind);
        return (m && m->lane == lane) || is<E::Failed>(e);
      },
      kLimit);
  if (!e || !is<E::Message>(*e)) co_return std::nullopt;
  co_return std::get<E::Message>(e->kind).bytes;
}

TEST_F(SharedPortPeerTest, TwoPeerConnectionsShareOnePortAndAnotherKeepsItsOwnSockets) {
  auto port = shared_port::SharedPort::bind(runtime_.executor(), 0,
                                            {ip::make_address("127.0.0.1"), ip::make_address("::1")});
  ASSERT_TRUE(port);
  NativePeerConnector shared(stack_, port);
  NativePeerConnector own(stack_);
  auto first = connect(shared, own);
  auto second = connect(shared, own);

  for (auto* pair : {&first, &second}) {
    ASSERT_TRUE(run(testing::all_lanes_open(pair->offerer.events, kLimit)));
    ASSERT_TRUE(run(testing::all_lanes_open(pair->answerer.events, kLimit)));
  }
  for (auto* pair : {&first, &second}) {
    auto there = testing::pattern_bytes(1000, pair == &first ? 1 : 2);
    auto back = testing::pattern_bytes(2000, pair == &first ? 3 : 4);
    ASSERT_EQ(pair->offerer.connection.send(kMetadataLane, there), true);
    ASSERT_EQ(pair->answerer.connection.send(kMetadataLane, back), true);
    EXPECT_EQ(run(next_message(pair->answerer.events, kMetadataLane)), there);
    EXPECT_EQ(run(next_message(pair->offerer.events, kMetadataLane)), back);
  }

  // The sharing side signals exactly the port's host candidates (the stack's
  // own are held back); the other side's sockets are its own.
  std::set<std::string> port_addresses;
  for (const auto& local : port->local_addresses()) port_addresses.insert(local.address().to_string());
  std::set<unsigned> own_ports;
  for (auto* pair : {&first, &second}) {
    {
      std::lock_guard lock(pair->offerer.signals->mu);
      EXPECT_TRUE(pair->offerer.signals->candidates_complete);
      EXPECT_FALSE(pair->offerer.signals->candidate_after_complete);
      std::set<std::string> seen;
      for (const auto& line : pair->offerer.signals->candidates) {
        auto c = parse(line);
        EXPECT_EQ(c.port, port->port()) << line;
        EXPECT_EQ(c.type, "host") << line;
        seen.insert(c.address);
      }
      EXPECT_EQ(pair->offerer.signals->candidates.size(), port_addresses.size());
      EXPECT_EQ(seen, port_addresses);
    }
    std::lock_guard lock(pair->answerer.signals->mu);
    ASSERT_FALSE(pair->answerer.signals->candidates.empty());
    for (const auto& line : pair->answerer.signals->candidates) {
      auto c = parse(line);
      EXPECT_NE(c.port, port->port()) << line;
      own_ports.insert(c.port);
    }
  }
  EXPECT_GE(own_ports.size(), 2u);  // each peer connection binds sockets of its own
}

}  // namespace
}  // namespace virtualdesktop::peer
