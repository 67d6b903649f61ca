/*
 * Drives a real router with two routes over three sockets that are never opened, so no network is
 * involved. Small builders make STUN messages byte by byte; the fixture's `deliver` routes one
 * datagram, drains the claimed queues and names the one it landed in. The tests cover
 * classification, observations from the port's own requests, fallback between sockets, and
 * ownership of fragments and addresses. Separate tests check the receive queue and the address
 * helpers.
 */
#include "virtualdesktop/shared_port/router.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testing/test_runtime.h"

namespace virtualdesktop::shared_port {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

Endpoint ep(const char* a, std::uint16_t p) { return Endpoint(ip::make_address(a), p); }

const Endpoint kLocalA = ep("10.0.0.1", 40000);
const Endpoint kLocalB = ep("10.0.0.2", 40000);
const Endpoint kLocal6 = ep("2001:db8::1", 40000);
// The fixture registers this address for route A; `kStranger` stays out of the remote table
// throughout.
const Endpoint kPeerOfA = ep("192.0.2.10", 5000);
const Endpoint kStranger = ep("198.51.100.7", 6000);
const Endpoint kStunServer = ep("192.0.2.99", 3478);

// A 20-byte header followed by `attrs`: type, attribute length, magic cookie, then a transaction
// id of 12 bytes counting up from `id`, so 0x50 gives 0x50 to 0x5b.
Bytes stun(std::uint16_t type, std::uint8_t id, Bytes attrs = {}) {
  Bytes m{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(attrs.size() >> 8), static_cast<std::uint8_t>(attrs.size()),
          0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i) m.push_back(static_cast<std::uint8_t>(id + i));
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

// The length field leaves out the padding: "ub:peer" is 7 bytes, making 11 with the attribute
// header, and one zero fills it up to 12.
Bytes username(std::string_view name) {
  Bytes a{0x00, 0x06, 0x00, static_cast<std::uint8_t>(name.size())};
  a.insert(a.end(), name.begin(), name.end());
  while (a.size() % 4) a.push_back(0);
  return a;
}

Bytes xor_mapped_v4(const char* addr, std::uint16_t port) {
  auto v = ip::make_address_v4(addr).to_uint() ^ kStunMagicCookie;
  // The port is XORed with the upper half of the cookie: 61000 is 0xEE48 and goes out as 0xCF5A.
  std::uint16_t p = port ^ 0x2112;
  return {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p),
          static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Must count up exactly as `stun` does, or answers would not match the pending request.
TransactionId id_of(std::uint8_t id) {
  TransactionId t{};
  for (int i = 0; i < 12; ++i) t[i] = static_cast<std::uint8_t>(id + i);
  return t;
}

std::shared_ptr<PortSocket> fake_socket(base::testing::TestRuntime& rt, const Endpoint& local) {
  // Never opened: the router only reads the address.
  return std::make_shared<PortSocket>(ip::udp::socket(rt.executor()),
                                      boost::asio::posix::stream_descriptor(rt.executor()), local);
}

// Sets up routes A and B, each claiming all three sockets, with one known remote address for A and
// one pending request. The claimed sockets own their queues and also keep their route alive, so
// clearing an element of `a_socks_` ends one reader, while destroying route A takes clearing them
// all.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    sockets_ = {fake_socket(rt_, kLocalA), fake_socket(rt_, kLocalB), fake_socket(rt_, kLocal6)};
    router_ = std::make_shared<Router>(base::shared_clock_of(rt_.executor()));
    a_ = std::make_shared<Route>(router_, sockets_, std::vector<StunServer>{});
    b_ = std::make_shared<Route>(router_, sockets_, std::vector<StunServer>{});
    a_->set_ufrag("ua");
    b_->set_ufrag("ub");
    for (const auto& s : sockets_) {
      a_socks_.push_back(*a_->claim(s->local().address()));
      b_socks_.push_back(*b_->claim(s->local().address()));
    }
    router_->register_remote(kPeerOfA, a_);
    router_->add_pending(id_of(0x50), kStunServer, kLocalA);
  }

  // Where the datagram went: "a0".."b2" (route and socket index), or "".
  std::string deliver(const Bytes& d, const Endpoint& from, const Endpoint& at) {
    router_->route_datagram(d, from, at);
    std::string where;
    for (auto* socks : {&a_socks_, &b_socks_}) {
      for (std::size_t i = 0; i < socks->size(); ++i) {
        // A default-made `Socket` stands for a reader that has stopped.
        if (!(*socks)[i].queue) continue;
        // Draining until empty leaves nothing behind for the next call, and a datagram delivered
        // twice would show up as two names. The null waker leaves nothing armed.
        while (auto got = (*socks)[i].queue->take_or_arm(nullptr)) {
          EXPECT_EQ(got->bytes, d);
          EXPECT_EQ(got->source, from);
          where += std::string(socks == &a_socks_ ? "a" : "b") + std::to_string(i);
        }
      }
    }
    return where;
  }

  base::testing::TestRuntime rt_;
  std::vector<std::shared_ptr<PortSocket>> sockets_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<Route> a_, b_;
  std::vector<Route::Socket> a_socks_, b_socks_;
};

TEST_F(RouterTest, RoutesEachKindOfDatagram) {
  Bytes dtls{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4};
  struct Case {
    const char* what;
    Bytes datagram;
    Endpoint from;
    Endpoint at;
    std::string want;
  };
  // The rows share one router, and a stranger's request does not make its address known, so later
  // rows from `kStranger` are still dropped. Several refused rows come from the known peer, which
  // shows that the datagram itself is the reason: 19 bytes are too few for a STUN header, and a
  // length of 2 does not fit a message without attributes.
  const Case cases[] = {
      {"request from a stranger, by fragment", stun(0x0001, 1, username("ub:peer")), kStranger, kLocalA, "b0"},
      {"request from a known peer, whatever its name", stun(0x0001, 1, username("ub:peer")), kPeerOfA, kLocalA, "a0"},
      {"fragment without a colon", stun(0x0001, 1, username("ua")), kStranger, kLocalB, "a1"},
      {"request without a name", stun(0x0001, 1), kStranger, kLocalA, ""},
      {"request of an unknown fragment", stun(0x0001, 1, username("zz:peer")), kStranger, kLocalA, ""},
      {"answer to someone else's request, known peer", stun(0x0101, 9), kPeerOfA, kLocalA, "a0"},
      {"answer from a stranger", stun(0x0101, 9), kStranger, kLocalA, ""},
      {"error answer from a stranger", stun(0x0111, 9), kStranger, kLocalA, ""},
      {"indication from a stranger", stun(0x0011, 9, username("ua:x")), kStranger, kLocalA, ""},
      {"DTLS from a known peer, on the second socket", dtls, kPeerOfA, kLocalB, "a1"},
      {"DTLS from a stranger", dtls, kStranger, kLocalA, ""},
      {"TURN channel data from a known peer", Bytes{0x40, 0, 0, 4, 1, 2, 3, 4}, kPeerOfA, kLocalA, "a0"},
      {"RTP from a known peer", Bytes(12, 0x80), kPeerOfA, kLocalA, "a0"},
      {"ZRTP range", Bytes(24, 16), kPeerOfA, kLocalA, ""},
      {"19 bytes starting with 0", Bytes(19, 0), kPeerOfA, kLocalA, ""},
      {"length field of 2", [] { auto m = stun(0x0001, 1); m[3] = 2; return m; }(), kPeerOfA, kLocalA, ""},
      {"empty", Bytes{}, kPeerOfA, kLocalA, ""},
      {"request on an IPv6 socket", stun(0x0001, 1, username("ub:p")), ep("2001:db8::9", 1), kLocal6, "b2"},
  };
  for (const auto& c : cases) EXPECT_EQ(deliver(c.datagram, c.from, c.at), c.want) << c.what;
}

TEST_F(RouterTest, AnswersToOwnRequestsBecomeObservations) {
  auto v4 = router_->observations(false);
  auto answer = stun(0x0101, 0x50, xor_mapped_v4("203.0.113.5", 61000));

  // From another address than the server asked: dropped, still pending.
  EXPECT_EQ(deliver(answer, kPeerOfA, kLocalA), "");
  // The sender is route A's known peer, yet the answer is not passed to A either: an id that
  // matches a pending request is settled before any route is looked up.
  EXPECT_EQ(router_->pending_count(), 1u);
  EXPECT_FALSE(v4.has_changed());

  // Moving the clock shows that `at` is the time of the answer, not of the request.
  rt_.advance(std::chrono::seconds(3));
  EXPECT_EQ(deliver(answer, kStunServer, kLocalA), "");
  EXPECT_EQ(router_->pending_count(), 0u);
  auto o = v4.get();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->public_address, ep("203.0.113.5", 61000));
  EXPECT_EQ(o->local, kLocalA);
  EXPECT_EQ(o->at, rt_.clock().now());

  // Once answered it is no longer ours: the next copy is routed like any
  // stranger's answer.
  EXPECT_EQ(deliver(answer, kStunServer, kLocalA), "");
  EXPECT_FALSE(v4.has_changed());

  // No usable address, or one of the other family: no observation, and the
  // request is done with.
  router_->add_pending(id_of(0x60), kStunServer, kLocalA);
  // An answer without a mapped address still uses up its request.
  EXPECT_EQ(deliver(stun(0x0101, 0x60), kStunServer, kLocalA), "");
  router_->add_pending(id_of(0x70), kStunServer, kLocal6);
  // An IPv4 address reported for the IPv6 socket is discarded.
  EXPECT_EQ(deliver(stun(0x0101, 0x70, xor_mapped_v4("203.0.113.5", 1)), kStunServer, kLocal6), "");
  EXPECT_EQ(router_->pending_count(), 0u);
  EXPECT_FALSE(v4.has_changed());
  EXPECT_FALSE(router_->observations(true).get());
}

TEST_F(RouterTest, DatagramsGoToTheReceivingSocketElseOneOfItsFamily) {
  Bytes dtls{23, 0xfe, 0xfd, 1, 2, 3};
  // Route A stops reading on the second socket: datagrams that arrive there
  // go to its first IPv4 socket instead.
  a_socks_[1] = Route::Socket{};
  // Clearing the element dropped the last strong reference to that queue, so the entry for the
  // second socket has expired.
  EXPECT_EQ(deliver(dtls, kPeerOfA, kLocalB), "a0");
  EXPECT_EQ(a_->local_addresses(), (std::vector<Endpoint>{kLocalA, kLocal6}));
  // None of its family left: dropped.
  a_socks_[0] = Route::Socket{};
  // The IPv6 queue is still live but is no substitute for an IPv4 one.
  EXPECT_EQ(deliver(dtls, kPeerOfA, kLocalB), "");
  // A new claim of the address takes the datagrams again.
  a_socks_[1] = *a_->claim(kLocalB.address());
  // The fallback works in the other direction too: the first socket has no reader now, so its
  // datagrams go to the second.
  EXPECT_EQ(deliver(dtls, kPeerOfA, kLocalA), "a1");
  EXPECT_FALSE(a_->claim(ip::make_address("10.9.9.9")));
}

TEST_F(RouterTest, FragmentsAndAddressesBelongToLiveRoutes) {
  auto request = [](const char* name) { return stun(0x0001, 1, username(name)); };
  // A new fragment replaces the old one, and the route set last wins a
  // fragment.
  a_->set_ufrag("ua2");
  // Setting "ua2" took "ua" out of the table.
  EXPECT_EQ(deliver(request("ua:x"), kStranger, kLocalA), "");
  EXPECT_EQ(deliver(request("ua2:x"), kStranger, kLocalA), "a0");
  b_->set_ufrag("ua2");
  EXPECT_EQ(deliver(request("ua2:x"), kStranger, kLocalA), "b0");
  // Moving on from a fragment that another route has taken leaves it there.
  a_->set_ufrag("ua3");
  // Route A's old fragment was "ua2", but the table entry names B by then, so `set_ufrag` leaves
  // it alone.
  EXPECT_EQ(deliver(request("ua2:x"), kStranger, kLocalA), "b0");
  EXPECT_EQ(deliver(request("ua3:x"), kStranger, kLocalA), "a0");

  // A live route keeps its remote address; a gone one gives it up.
  EXPECT_FALSE(router_->register_remote(kPeerOfA, b_));
  // Two bytes are enough, as DTLS is routed by its first byte and its source.
  EXPECT_EQ(deliver(Bytes{22, 1}, kPeerOfA, kLocalA), "a0");
  // Each claimed socket holds a reference to the route, so resetting `a_` alone would not destroy
  // it.
  a_socks_.clear();
  a_.reset();
  EXPECT_EQ(deliver(Bytes{22, 1}, kPeerOfA, kLocalA), "");
  // The same call was refused above while A was alive.
  EXPECT_TRUE(router_->register_remote(kPeerOfA, b_));
  EXPECT_EQ(deliver(Bytes{22, 1}, kPeerOfA, kLocalA), "b0");
}

TEST(RouteQueue, HoldsAtMost512AndReusesBuffers) {
  RouteQueue q;
  int woken = 0;
  // Arms the waker, as the queue is empty.
  EXPECT_FALSE(q.take_or_arm([&] { ++woken; }));
  Bytes d(100, 7);
  for (std::size_t i = 0; i < RouteQueue::kCapacity; ++i) ASSERT_TRUE(q.push(d, kStranger));
  EXPECT_EQ(woken, 1);  // one wake per arming
  EXPECT_FALSE(q.push(d, kStranger));
  EXPECT_EQ(q.size(), RouteQueue::kCapacity);

  auto first = q.take_or_arm(nullptr);
  ASSERT_TRUE(first);
  // Remembers where the 100-byte buffer lives, to recognise it when it comes back.
  const auto* storage = first->bytes.data();
  q.give_back(std::move(first->bytes));
  Bytes small{1, 2, 3};
  // Taking one datagram made room for exactly one: 511 + 1 = 512, so the next push is refused.
  ASSERT_TRUE(q.push(small, kPeerOfA));
  EXPECT_FALSE(q.push(small, kPeerOfA));
  // The datagrams come out in order; the last one sits in the returned buffer.
  std::optional<RouteQueue::Datagram> last;
  while (auto got = q.take_or_arm(nullptr)) last = std::move(got);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, small);
  EXPECT_EQ(last->source, kPeerOfA);
  // The returned buffer had room for 100 bytes, so storing 3 in it did not reallocate.
  EXPECT_EQ(last->bytes.data(), storage);

  // A disarmed reader is not woken.
  EXPECT_FALSE(q.take_or_arm([&] { ++woken; }));
  q.disarm();
  ASSERT_TRUE(q.push(small, kPeerOfA));
  // The count is still 1, from the first arming.
  EXPECT_EQ(woken, 1);
}

TEST(SocketAddresses, DedupAndLiveListing) {
  std::vector<Endpoint> v{kLocalA, kLocalA, kLocalB, kLocalA, kLocal6, kLocal6};
  dedup_socket_addresses(v);
  // `kLocalA` remains twice because its repeats are not all adjacent.
  EXPECT_EQ(v, (std::vector<Endpoint>{kLocalA, kLocalB, kLocalA, kLocal6}));

  auto alive = std::make_shared<int>(1);
  // An empty `weak_ptr` counts as expired, so the second entry is left out.
  std::vector<AddressEntry<int>> entries{{kLocalA, alive}, {kLocalB, std::weak_ptr<int>{}}, {kLocal6, alive}};
  EXPECT_EQ(collect_live_socket_addresses(entries), (std::vector<Endpoint>{kLocalA, kLocal6}));
}

}  // namespace
}  // namespace virtualdesktop::shared_port
