/*
 * Checks the remote target lookup, the stop signal and the address text directly on the shared
 * state, with no manager or session running. Entries are put into the table by hand under ids the
 * tests choose. Removing or replacing an entry then stands for what the manager does when a
 * forward ends.
 */
#include "desktop/session/portforward/forward_state.h"

#include <gtest/gtest.h>

#include "base/testing/test_runtime.h"

namespace desktop::session {
namespace {

namespace ip = boost::asio::ip;

pfv1::ForwardSpec spec(pfv1::ForwardDirection direction, pfv1::ForwardProtocol protocol, std::string target) {
  pfv1::ForwardSpec s;
  s.direction = direction;
  s.protocol = protocol;
  s.listen_endpoint = pfv1::Endpoint{"127.0.0.1", 0};
  s.target_endpoint = pfv1::Endpoint{std::move(target), 8080};
  return s;
}

// The connection is null because the lookups under test use only the mutex and the table. Putting
// an id that is present replaces its entry and so destroys the old stop sender.
struct Table {
  PortForwardShared shared{nullptr, virtualdesktop::rpc::RpcClient::create().first};
  void put(std::uint64_t id, pfv1::ForwardSpec s) {
    std::lock_guard lock(shared.mu);
    shared.forwards.insert_or_assign(id, ForwardEntry{std::move(s)});
  }
};

// Only entry 1 answers to a TCP lookup; entries 2, 3 and 4 each differ from it in a single
// respect, so each refusal has one cause.
TEST(LookupRemoteTarget, AnswersOnlyForRemoteForwardsOfTheProtocolWithALiteralTarget) {
  using D = pfv1::ForwardDirection;
  using P = pfv1::ForwardProtocol;
  Table t;
  t.put(1, spec(D::Remote, P::Tcp, "127.0.0.1"));
  t.put(2, spec(D::Local, P::Tcp, "127.0.0.1"));
  t.put(3, spec(D::Remote, P::Udp, "127.0.0.1"));
  t.put(4, spec(D::Remote, P::Tcp, "localhost"));
  t.put(5, spec(D::Remote, P::Udp, "fe80::1%7"));

  auto found = lookup_remote_target(t.shared, 1, P::Tcp);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, (AddressLiteral{ip::make_address("127.0.0.1"), 8080}));
  EXPECT_FALSE(lookup_remote_target(t.shared, 2, P::Tcp)) << "a local forward";
  EXPECT_FALSE(lookup_remote_target(t.shared, 3, P::Tcp)) << "the other protocol";
  EXPECT_FALSE(lookup_remote_target(t.shared, 4, P::Tcp)) << "a host name";
  EXPECT_FALSE(lookup_remote_target(t.shared, 9, P::Tcp)) << "an unknown id";
  auto scoped = lookup_remote_target(t.shared, 5, P::Udp);
  ASSERT_TRUE(scoped);
  // The zone in "fe80::1%7" must survive parsing as scope 7, or the link-local target would lose
  // its interface.
  EXPECT_EQ(scoped->address.address.to_v6().scope_id(), 7u);
}

// Both entries share one spec but have separate stop senders, so erasing id 1 must finish only the
// first wait, and the second goes on until id 2 is put again.
TEST(LookupRemoteTarget, TheReceiverSeesTheForwardEndWhenItsEntryIsRemovedOrReplaced) {
  base::testing::TestRuntime rt;
  Table t;
  auto s = spec(pfv1::ForwardDirection::Remote, pfv1::ForwardProtocol::Tcp, "127.0.0.1");
  t.put(1, s);
  t.put(2, s);
  auto removed = lookup_remote_target(t.shared, 1, pfv1::ForwardProtocol::Tcp);
  auto replaced = lookup_remote_target(t.shared, 2, pfv1::ForwardProtocol::Tcp);
  ASSERT_TRUE(removed && replaced);
  auto a = rt.spawn(forward_stopped(removed->stop));
  auto b = rt.spawn(forward_stopped(replaced->stop));
  // Lets both tasks reach their wait, which shows that they block while their entries exist.
  rt.run_until_idle();
  EXPECT_FALSE(a.is_finished());
  EXPECT_FALSE(b.is_finished());
  {
    std::lock_guard lock(t.shared.mu);
    t.shared.forwards.erase(1);
  }
  rt.run_until_idle();
  EXPECT_TRUE(a.is_finished());
  EXPECT_FALSE(b.is_finished());
  t.put(2, s);
  rt.run_until_idle();
  EXPECT_TRUE(b.is_finished());
}

TEST(EndpointFromSocketAddr, WritesTheProtocolsAddressText) {
  struct Case {
    std::string address;
    unsigned long scope;
    std::uint16_t port;
    std::string text;
  } cases[] = {
      {"192.0.2.1", 0, 8080, "192.0.2.1"},
      {"fe80::1", 7, 22, "fe80::1%7"},
      {"2001:db8::1", 0, 443, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", 0, 1, "2001:db8::1:0:0:1"},
  };
  // The last case has two zero runs of equal length, and only the first is shortened to "::".
  for (const auto& c : cases) {
    auto a = ip::make_address(c.address);
    if (a.is_v6()) {
      auto v6 = a.to_v6();
      // The scope is set on the address object rather than parsed from text, so the expected "%7"
      // can come only from the function under test.
      v6.scope_id(c.scope);
      a = v6;
    }
    auto e = endpoint_from_socket_addr(a, c.port);
    EXPECT_EQ(e.address, c.text);
    EXPECT_EQ(e.port, c.port);
    // Addresses without a scope are also parsed again, so the text written must be one that
    // address_of accepts.
    if (c.scope == 0) {
      EXPECT_EQ(address_of(e), (AddressLiteral{a, c.port})) << "reads back";
    }
  }
}

}  // namespace
}  // namespace desktop::session
