// Two native peer connections of one process over loopback (run in a
// private network namespace), and plain peer connections of the same stack
// where a peer has to do what ours never does.

#include "virtualdesktop/peer/native_peer_connection.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>

#include <nss.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/runtime.h"
#include "virtualdesktop/peer/native_stack_core.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/testing/bare_peer.h"
#include "virtualdesktop/peer/testing/peer_pair.h"
#include "virtualdesktop/peer/testing/stack_fixture.h"
#include "virtualdesktop/shared_port/udp_buffers.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using testing::BarePeer;
using testing::is;
using E = PeerConnectionEvent;

constexpr auto kLimit = 20s;

class NativePeerConnectionTest : public testing::NativeStackTest {
 protected:
  NativePeerConnectionTest() : NativeStackTest(3) {}

  testing::ConnectedPair connected_pair(testing::PairOptions options = {}) {
    NativePeerConnector connector(stack_);
    auto pair = testing::connect_pair(runtime_.executor(), connector, std::move(options));
    if (!pair) throw std::runtime_error(pair.error().text);
    return std::move(*pair);
  }
};

bool failed_with(const std::optional<E>& e, std::string_view reason) {
  return e && is<E::Failed>(*e) && std::get<E::Failed>(e->kind).reason == reason;
}

testing::EventTest message_on(std::size_t lane) {
  return [lane](const E& e) {
    auto* m = std::get_if<E::Message>(&e.kind);
    return (m && m->lane == lane) || is<E::Failed>(e);
  };
}

base::Task<std::optional<base::Bytes>> next_message(base::Receiver<E>& events, std::size_t lane) {
  auto e = co_await testing::next_event(events, message_on(lane), kLimit);
  if (!e || !is<E::Message>(*e)) co_return std::nullopt;
  co_return std::get<E::Message>(e->kind).bytes;
}

TEST_F(NativePeerConnectionTest, LanesOpenAndCarryWholeMessagesBothWays) {
  auto pair = connected_pair();
  ASSERT_TRUE(run(testing::all_lanes_open(pair.offerer.events, kLimit)));
  ASSERT_TRUE(run(testing::all_lanes_open(pair.answerer.events, kLimit)));

  for (auto* end : {&pair.offerer, &pair.answerer}) {
    std::lock_guard lock(end->signals->mu);
    // Each side announces the lanes' limit and names its certificate once.
    EXPECT_EQ(sdp_max_message_size(end->signals->local_sdp), kMaxLaneMessage);
    EXPECT_TRUE(sdp_fingerprint(end->signals->local_sdp));
    ASSERT_FALSE(end->signals->candidates.empty());
    EXPECT_TRUE(end->signals->candidates_complete);
    EXPECT_FALSE(end->signals->candidate_after_complete);
    for (const auto& c : end->signals->candidates) {
      EXPECT_TRUE(c.starts_with("candidate:")) << c;
      EXPECT_NE(c.find(" udp "), std::string::npos) << c;
    }
  }

  // Every lane, both ways, delivers the message whole on the same lane; the
  // largest allowed message included.
  for (std::size_t lane = 0; lane < kLaneCount; ++lane) {
    std::size_t size = lane == kFirstBulkLane ? kMaxLaneMessage : 100 + lane;
    auto there = testing::pattern_bytes(size, static_cast<std::uint32_t>(lane));
    auto back = testing::pattern_bytes(size, static_cast<std::uint32_t>(lane + 100));
    ASSERT_EQ(pair.offerer.connection.send(lane, there), true);
    ASSERT_EQ(pair.answerer.connection.send(lane, back), true);
    auto got_there = run(next_message(pair.answerer.events, lane));
    auto got_back = run(next_message(pair.offerer.events, lane));
    ASSERT_TRUE(got_there && got_back) << "lane " << lane;
    EXPECT_EQ(*got_there, there) << "lane " << lane;
    EXPECT_EQ(*got_back, back) << "lane " << lane;
  }

  // Refused before the stack sees them: a lane past the table, one byte too many.
  EXPECT_EQ(pair.offerer.connection.send(14, testing::pattern_bytes(10, 1)),
            base::make_unexpected(NativeClosed{}));
  EXPECT_EQ(pair.offerer.connection.send(kFirstBulkLane, testing::pattern_bytes(kMaxLaneMessage + 1, 1)),
            base::make_unexpected(NativeClosed{}));
  // The lane is still fine.
  auto after = testing::pattern_bytes(kMaxLaneMessage, 9);
  ASSERT_EQ(pair.offerer.connection.send(kFirstBulkLane, after), true);
  auto got = run(next_message(pair.answerer.events, kFirstBulkLane));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, after);

  // A message given in two parts arrives as one, the largest included; the
  // parts together are held to the limit.
  constexpr std::size_t kHead = 13;
  auto whole = testing::pattern_bytes(kMaxLaneMessage, 11);
  ASSERT_EQ(pair.offerer.connection.send(
                kFirstBulkLane, LaneMessage(whole.span().first(kHead), whole.slice(kHead, kMaxLaneMessage - kHead))),
            true);
  got = run(next_message(pair.answerer.events, kFirstBulkLane));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, whole);
  EXPECT_EQ(pair.offerer.connection.send(kFirstBulkLane, LaneMessage(whole.span().first(kHead), whole)),
            base::make_unexpected(NativeClosed{}));
}

// The sequence number a message carries in its first four bytes.
std::uint32_t sequence_of(const base::Bytes& b) {
  std::uint32_t s = 0;
  std::memcpy(&s, b.data(), sizeof s);
  return s;
}
base::Bytes numbered(std::uint32_t n, std::size_t size) {
  std::vector<std::uint8_t> v(size, 0x33);
  std::memcpy(v.data(), &n, sizeof n);
  return base::Bytes::from_vector(std::move(v));
}

TEST_F(NativePeerConnectionTest, BudgetsDropWhenFullAndTheFreedRoomWakesThePath) {
  auto pair = connected_pair();
  ASSERT_TRUE(run(testing::all_lanes_open(pair.offerer.events, kLimit)));
  ASSERT_TRUE(run(testing::all_lanes_open(pair.answerer.events, kLimit)));

  // A burst far above the budget of lanes 3-12 is cut off, and then the
  // control lanes still have room of their own.
  constexpr std::size_t kSize = 16384;
  std::uint32_t accepted = 0;
  bool dropped = false;
  for (std::uint32_t i = 0; i < 1000 && !dropped; ++i) {
    auto r = pair.offerer.connection.send(kFirstBulkLane, numbered(accepted, kSize));
    ASSERT_TRUE(r);
    if (*r) {
      ++accepted;
    } else {
      dropped = true;
    }
  }
  ASSERT_TRUE(dropped);
  EXPECT_GE(accepted, kDataLaneCeiling / kSize);
  EXPECT_EQ(pair.offerer.connection.send(kBindingLane, numbered(0, kSize)), true);

  // The realtime lane's own budget is cut off as well.
  bool realtime_dropped = false;
  for (int i = 0; i < 1000 && !realtime_dropped; ++i) {
    auto r = pair.offerer.connection.send(kRealtimeLane, numbered(0, kSize));
    ASSERT_TRUE(r);
    realtime_dropped = !*r;
  }
  EXPECT_TRUE(realtime_dropped);

  auto wake = run(testing::next_event(
      pair.offerer.events, [](const E& e) { return is<E::PathWake>(e) || is<E::Failed>(e); },
      kLimit));
  ASSERT_TRUE(wake && is<E::PathWake>(*wake));

  // Everything accepted on the bulk lane arrives, in order; then the lane
  // takes more again.
  for (std::uint32_t i = 0; i < accepted; ++i) {
    auto m = run(next_message(pair.answerer.events, kFirstBulkLane));
    ASSERT_TRUE(m) << i;
    ASSERT_EQ(m->size(), kSize);
    ASSERT_EQ(sequence_of(*m), i);
  }
  EXPECT_EQ(pair.offerer.connection.send(kFirstBulkLane, numbered(accepted, kSize)), true);
  auto m = run(next_message(pair.answerer.events, kFirstBulkLane));
  ASSERT_TRUE(m);
  EXPECT_EQ(sequence_of(*m), accepted);
}

TEST_F(NativePeerConnectionTest, ACertificateThatDoesNotMatchTheSignalledFingerprintFails) {
  struct Case {
    const char* name;
    bool wrong_in_offer;
  };
  for (const Case c : {Case{"answer", false}, Case{"offer", true}}) {
    testing::PairOptions options;
    (c.wrong_in_offer ? options.rewrite_offer : options.rewrite_answer) =
        testing::with_wrong_fingerprint;
    auto pair = connected_pair(std::move(options));
    // The end that was given the wrong fingerprint refuses the peer's
    // certificate; no lane ever opens there.
    auto& checking = c.wrong_in_offer ? pair.answerer : pair.offerer;
    auto e = run(testing::next_event(
        checking.events, [](const E& e) { return is<E::LaneOpen>(e) || is<E::Failed>(e); },
        kLimit));
    EXPECT_TRUE(failed_with(e, failure::kFailed)) << c.name;
  }
}

TEST_F(NativePeerConnectionTest, APeerWithASmallerMaxMessageSizeNarrowsWhatALaneTakes) {
  testing::PairOptions options;
  options.rewrite_answer = [](std::string sdp) { return sdp_with_max_message_size(sdp, 1000); };
  auto pair = connected_pair(std::move(options));
  ASSERT_TRUE(run(testing::all_lanes_open(pair.offerer.events, kLimit)));
  EXPECT_EQ(pair.offerer.connection.send(kFirstBulkLane, testing::pattern_bytes(1001, 1)),
            base::make_unexpected(NativeClosed{}));
  auto fits = testing::pattern_bytes(1000, 2);
  ASSERT_EQ(pair.offerer.connection.send(kFirstBulkLane, fits), true);
  auto got = run(next_message(pair.answerer.events, kFirstBulkLane));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fits);
}

TEST_F(NativePeerConnectionTest, CloseEndsTheConnectionOnBothSides) {
  auto pair = connected_pair();
  ASSERT_TRUE(run(testing::all_lanes_open(pair.offerer.events, kLimit)));
  ASSERT_TRUE(run(testing::all_lanes_open(pair.answerer.events, kLimit)));

  const auto& c = pair.offerer.connection;
  c.close();
  c.close();
  EXPECT_TRUE(c.is_closed());
  EXPECT_EQ(c.send(kBindingLane, testing::pattern_bytes(1, 1)), base::make_unexpected(NativeClosed{}));
  EXPECT_EQ(c.set_remote_description("v=0\r\n", false), base::make_unexpected(NativeClosed{}));
  EXPECT_EQ(c.add_remote_candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host", "0"),
            base::make_unexpected(NativeClosed{}));
  EXPECT_TRUE(run(testing::ends_within(pair.offerer.events, kLimit)));

  // The peer sees its lanes close.
  auto e = run(testing::next_event(
      pair.answerer.events, [](const E& e) { return is<E::LaneClosed>(e) || is<E::Failed>(e); },
      kLimit));
  ASSERT_TRUE(e);
}

// Each DTLS handshake sets up SRTP sessions, whose ciphers run on NSS; the
// stack keeps NSS up, so a session that goes does not unload it and the next
// does not load it again.
TEST_F(NativePeerConnectionTest, AnSrtpSessionThatGoesLeavesItsCryptoLoaded) {
  for (int i = 0; i < 2; ++i) {
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    std::array<unsigned char, SRTP_AES_ICM_128_KEY_LEN_WSALT> key{};
    key.fill(7);
    policy.key = key.data();
    policy.ssrc.type = ssrc_any_outbound;
    policy.window_size = 1024;
    srtp_t session = nullptr;
    ASSERT_EQ(srtp_create(&session, &policy), srtp_err_status_ok);
    ASSERT_EQ(srtp_dealloc(session), srtp_err_status_ok);
    EXPECT_TRUE(NSS_IsInitialized()) << "after session " << i;
  }
}

TEST_F(NativePeerConnectionTest, ReleasingTheLastHandleCloses) {
  NativePeerConnector connector(stack_);
  auto made = connector.create(runtime_.executor(), true, {});
  ASSERT_TRUE(made);
  std::optional<NativePeerConnectionParts> parts = std::move(*made);
  auto events = std::move(parts->events);
  auto offer = run(testing::next_event(
      events, [](const E& e) { return is<E::LocalDescription>(e) || is<E::Failed>(e); }, kLimit));
  ASSERT_TRUE(offer && is<E::LocalDescription>(*offer));
  EXPECT_TRUE(std::get<E::LocalDescription>(offer->kind).is_offer);
  std::optional<NativePeerConnection> copy = parts->connection;
  parts.reset();
  EXPECT_FALSE(copy->is_closed());  // a copy still holds it
  copy.reset();
  EXPECT_TRUE(run(testing::ends_within(events, kLimit)));
}

TEST_F(NativePeerConnectionTest, CreationChecksItsInputsFirst) {
  NativePeerConnector connector(stack_);
  RtcConfiguration config;
  config.ice_servers.resize(9, IceServer{{"stun:stun.example.net"}, {}, {}});
  auto r = connector.create(runtime_.executor(), true, config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (NativeError{NativeError::Kind::malformed, "too many ICE servers"}));

  r = connector.create(base::Executor{}, true, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NativeError::Kind::unavailable);
  EXPECT_EQ(r.error().text, kNoRuntimeText);
}

TEST_F(NativePeerConnectionTest, AStackThatGoesClosesItsPeerConnections) {
  auto pair = connected_pair();
  ASSERT_TRUE(run(testing::all_lanes_open(pair.offerer.events, kLimit)));
  stack_.reset();  // the last holder: the pair's connector is gone already
  EXPECT_TRUE(run(testing::ends_within(pair.offerer.events, kLimit)));
  EXPECT_TRUE(run(testing::ends_within(pair.answerer.events, kLimit)));
  EXPECT_EQ(pair.offerer.connection.send(kBindingLane, testing::pattern_bytes(1, 1)),
            base::make_unexpected(NativeClosed{}));
}

// What the stack made through a socket factory: how many UDP sockets, and
// the smallest receive buffer among them.
struct MadeSockets {
  std::atomic<int> udp{0};
  std::atomic<int> smallest_receive_buffer{std::numeric_limits<int>::max()};
};

class CountingSocketFactory : public NativeSocketFactory {
 public:
  CountingSocketFactory(rtc::SocketFactory* sockets, MadeSockets& made)
      : NativeSocketFactory(sockets), made_(made) {}
  rtc::AsyncPacketSocket* CreateUdpSocket(const rtc::SocketAddress& address, uint16_t min_port,
                                          uint16_t max_port) override {
    ++made_.udp;
    auto* socket = NativeSocketFactory::CreateUdpSocket(address, min_port, max_port);
    int bytes = 0;
    if (socket && socket->GetOption(rtc::Socket::OPT_RCVBUF, &bytes) == 0 &&
        bytes < made_.smallest_receive_buffer) {
      made_.smallest_receive_buffer = bytes;
    }
    return socket;
  }

 private:
  MadeSockets& made_;
};

TEST_F(NativePeerConnectionTest, EveryPeerConnectionMakesItsSocketsThroughTheFactoryHook) {
  MadeSockets made;
  auto counted = start_native_stack(NativeStackOptions{.use_loopback = true},
                                    [&made](rtc::SocketFactory* sockets) {
                                      return std::make_unique<CountingSocketFactory>(sockets, made);
                                    });
  ASSERT_TRUE(counted);
  stack_ = *counted;
  auto pair = connected_pair();
  ASSERT_TRUE(run(testing::all_lanes_open(pair.offerer.events, kLimit)));
  // One host socket per side at least, on the only (loopback) network.
  EXPECT_GE(made.udp.load(), 2);
  // Each with the session buffers, as much of them as the kernel allows.
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(probe, 0);
  const int session = shared_port::enlarge_udp_buffers(probe).receive;
  ::close(probe);
  EXPECT_EQ(made.smallest_receive_buffer.load(), session);
}

BarePeer::ChannelSpec spec(std::string_view label, std::string_view protocol = kLaneProtocol) {
  BarePeer::ChannelSpec s;
  s.label = std::string(label);
  s.protocol = std::string(protocol);
  return s;
}

// Our answering side against a plain peer connection that offers.
struct AnswerToBare {
  NativePeerConnection connection;
  testing::RelayedEvents relayed;
};

class AgainstBarePeer : public NativePeerConnectionTest {
 protected:
  static std::vector<BarePeer::ChannelSpec> lane_specs() {
    std::vector<BarePeer::ChannelSpec> specs;
    for (std::size_t i = 0; i < kLaneCount; ++i) {
      auto s = spec(*lane_label(i));
      // The realtime lane with the retransmission limit left unset.
      s.ordered = lane_is_ordered(i);
      specs.push_back(s);
    }
    return specs;
  }

  // Answers the bare peer's offer; the answer it gets says 64 KiB, so that
  // it sends what our side announced it would refuse.
  AnswerToBare answer(BarePeer& bare, const std::vector<BarePeer::ChannelSpec>& specs) {
    auto offer = bare.offer(specs);
    auto parts = NativePeerConnector(stack_).create(runtime_.executor(), false, {});
    if (!parts) throw std::runtime_error(parts.error().text);
    auto relayed = testing::relay_signals(
        runtime_.executor(), std::move(parts->events), [&bare](const E& e) {
          if (auto* d = std::get_if<E::LocalDescription>(&e.kind)) {
            bare.set_answer(sdp_with_max_message_size(d->sdp, 65536));
          } else if (auto* c = std::get_if<E::CandidateGathered>(&e.kind)) {
            bare.add_candidate(c->candidate, c->media_id);
          }
        });
    EXPECT_TRUE(parts->connection.set_remote_description(offer, true));
    for (auto& [line, mid] : bare.candidates(kLimit)) {
      EXPECT_TRUE(parts->connection.add_remote_candidate(line, mid));
    }
    return AnswerToBare{parts->connection, std::move(relayed)};
  }
};

TEST_F(AgainstBarePeer, TextAndOversizedMessagesAreRefusedAndTheLaneGoesOn) {
  BarePeer bare(*stack_);
  auto ours = answer(bare, lane_specs());
  ASSERT_TRUE(run(testing::all_lanes_open(ours.relayed.events, kLimit)));
  ASSERT_TRUE(bare.wait_open("bulk.0", kLimit));

  auto whole = testing::pattern_bytes(kMaxLaneMessage, 3);
  auto over = testing::pattern_bytes(kMaxLaneMessage + 1, 4);
  ASSERT_TRUE(bare.send("bulk.0", over.span(), true));
  ASSERT_TRUE(bare.send("bulk.0", whole.span(), true));
  ASSERT_TRUE(bare.send("bulk.0", whole.span(), false));
  ASSERT_TRUE(bare.send("bulk.0", whole.span(), true));
  auto& events = ours.relayed.events;
  auto e = run(testing::next_event(events, message_on(kFirstBulkLane), kLimit));
  EXPECT_TRUE(failed_with(e, failure::kMessageRefused));
  auto m = run(testing::next_event(events, message_on(kFirstBulkLane), kLimit));
  ASSERT_TRUE(m && is<E::Message>(*m));
  EXPECT_EQ(std::get<E::Message>(m->kind).bytes, whole);
  e = run(testing::next_event(events, message_on(kFirstBulkLane), kLimit));
  EXPECT_TRUE(failed_with(e, failure::kMessageRefused));
  m = run(testing::next_event(events, message_on(kFirstBulkLane), kLimit));
  ASSERT_TRUE(m && is<E::Message>(*m));
  EXPECT_EQ(std::get<E::Message>(m->kind).bytes, whole);

  // And our side's messages reach the plain peer with their bytes.
  ASSERT_EQ(ours.connection.send(kRealtimeLane, whole), true);
  auto back = bare.next_message("realtime", kLimit);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->binary);
  EXPECT_EQ(back->bytes, whole.to_vector());
}

TEST_F(AgainstBarePeer, DataChannelsOffTheTableAreRefused) {
  auto specs = lane_specs();
  auto lane = [](std::size_t i) { return spec(*lane_label(i)); };
  auto unknown = spec("bulk.4");
  auto other_protocol = spec("media.0", "marquen.norla.transport.v2");
  BarePeer::ChannelSpec duplicate = lane(3);
  BarePeer::ChannelSpec ordered_realtime = lane(kRealtimeLane);
  BarePeer::ChannelSpec lossy_input = lane(kInputLane);
  lossy_input.max_retransmits = 3;
  BarePeer::ChannelSpec expiring = lane(kMetadataLane);
  expiring.max_lifetime_ms = 500;
  // The misfits come first, so that none of them can take a lane before the
  // fitting one (only the duplicate names a lane that is already taken).
  std::vector<BarePeer::ChannelSpec> offered = {unknown, other_protocol, ordered_realtime,
                                                lossy_input, expiring};
  offered.insert(offered.end(), specs.begin(), specs.end());
  offered.push_back(duplicate);

  BarePeer bare(*stack_);
  auto ours = answer(bare, offered);
  std::size_t invalid = 0;
  std::vector<bool> open(kLaneCount, false);
  std::size_t opened = 0;
  while (invalid < 6 || opened < kLaneCount) {
    auto e = run(testing::next_event(
        ours.relayed.events, [](const E& e) { return is<E::LaneOpen>(e) || is<E::Failed>(e); },
        kLimit));
    ASSERT_TRUE(e) << invalid << " refused, " << opened << " open";
    if (auto* l = std::get_if<E::LaneOpen>(&e->kind)) {
      ASSERT_FALSE(open[l->lane]) << "lane " << l->lane << " opened twice";
      open[l->lane] = true;
      ++opened;
    } else {
      EXPECT_TRUE(failed_with(e, failure::kDataChannelInvalid));
      ++invalid;
    }
  }
}

}  // namespace
}  // namespace virtualdesktop::peer
