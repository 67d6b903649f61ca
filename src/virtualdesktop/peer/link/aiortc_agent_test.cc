// Our participant end against an independent agent: a small aiortc peer
// (testing/aiortc_agent.py), with an Ed25519 and a protobuf codec of its own,
// answers our offer, checks the PeerAuthorization the service gave it, greets
// our peer link over the binding data channel, echoes one message on a bulk
// lane, and checks a renewal that our end passes on to it. The test plays the
// service: it relays the signals and signs the PeerAuthorizations. Runs in a
// private network namespace.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/race.h"
#include "base/runtime.h"
#include "base/testing/log_capture.h"
#include "crypto/ed25519.h"
#include "virtualdesktop/peer/link/signaling.h"
#include "virtualdesktop/peer/link/testing/test_service.h"
#include "virtualdesktop/peer/sdp_text.h"
#include "virtualdesktop/peer/testing/peer_pair.h"
#include "virtualdesktop/peer/testing/stack_fixture.h"
#include "virtualdesktop/transport/channel_types.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::peer {
namespace {

using namespace std::chrono_literals;
using E = PeerConnectionEvent;
using Json = nlohmann::json;

constexpr std::uint64_t kParticipant = 7;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A child process with its standard input and output on pipes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~Child() {
    close_input();
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  bool write_line(const std::string& line) {
    std::string all = line + "\n";
    std::size_t at = 0;
    while (at < all.size()) {
      ssize_t n = write(to_child_, all.data() + at, all.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void close_input() {
    if (to_child_ >= 0) close(to_child_);
    to_child_ = -1;
  }

  // The exit status, once the child ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

// Passes the native events on to the Signaling, but keeps the messages of the
// first bulk lane: the agent's echo is raw bytes for the test, not a packet
// for the transport.
base::Task<void> tee(base::Receiver<E> from, base::Sender<E> to, base::Sender<base::Bytes> bulk) {
  while (auto e = co_await from.recv()) {
    if (auto* m = std::get_if<E::Message>(&e->kind); m && m->lane == kFirstBulkLane) {
      (void)bulk.send_now(std::move(m->bytes));
      continue;
    }
    if (!co_await to.send(std::move(*e))) co_return;
  }
}

// The candidate lines of the participant's outgoing signals, up to their end.
base::Task<std::vector<std::string>> offered_candidates(base::Receiver<Signal>& outgoing) {
  std::vector<std::string> lines;
  while (auto s = co_await outgoing.recv()) {
    if (auto* c = std::get_if<SignalBody::Candidate>(&s->body->kind)) lines.push_back(c->candidate);
    if (std::holds_alternative<SignalBody::CandidatesComplete>(s->body->kind)) break;
  }
  co_return lines;
}

base::Task<std::optional<base::Bytes>> next_bytes(base::Receiver<base::Bytes>& rx) { co_return co_await rx.recv(); }

class AiortcAgentTest : public testing::NativeStackTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(NativeStackTest::SetUp());
    executor_ = runtime_.executor();
    service_ = std::make_unique<testing::TestService>(base::shared_clock_of(executor_));
    std::random_device random;
    for (auto& b : agent_seed_) b = static_cast<std::uint8_t>(random());
    digest_.fill(0x11);
    for (std::uint8_t i = 0; i < 16; ++i) id_[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  void TearDown() override {
    if (HasFailure()) logs_.dump();
    if (signaling_) signaling_->close();
    tee_.stop();
    runtime_.shutdown(2s);
    signaling_.reset();
    connection_.reset();
    NativeStackTest::TearDown();
  }

  // One record of the agent, taken into `seen`; false when none came in time.
  bool take(std::chrono::milliseconds limit) {
    auto line = agent_.read_line(limit);
    if (!line) return false;
    auto record = Json::parse(*line);
    if (record.contains("channel")) channels_.push_back(record["channel"]);
    for (auto& [key, value] : record.items()) seen_[key] = value;
    return true;
  }
  bool wait_for(const std::string& key, std::chrono::milliseconds limit = 20s) {
    while (!seen_.contains(key)) {
      if (seen_.contains("refused") || !take(limit)) return false;
    }
    return true;
  }

  // Our participant offers, the agent answers through the service, and both
  // get their PeerAuthorization: everything up to the greeting, which the two
  // ends then run on their own.
  void connect(Json extra = Json::object()) {
    ASSERT_TRUE(agent_.started());
    std::array<std::uint8_t, 16> instance;
    instance.fill(0x31);
    auto [connection, events] = transport::Connection::create(
        executor_, transport::ConnectionSettings{transport::SessionChannelTypes::shared(), kParticipant,
                                                 base::Bytes::copy_from(std::span<const std::uint8_t>(instance)),
                                                 transport::kParticipantRole});
    connection_ = std::move(connection);
    connection_events_ = std::move(events);
    SignalingSettings settings{std::string(testing::kMachine),
                               std::string(testing::kSession),
                               service_->trust(),
                               signer_,
                               std::nullopt,
                               instance,
                               SignalingRole::participant,
                               crypto::Ed25519KeyPair::from_seed(agent_seed_).public_key()};
    auto created = Signaling::create(executor_, std::move(settings), connection_, digest_);
    signaling_ = std::move(created.signaling);
    outgoing_ = std::move(created.outgoing);

    auto parts = NativePeerConnector(stack_).create(executor_, true, RtcConfiguration{});
    ASSERT_TRUE(parts) << parts.error().text;
    native_ = parts->connection;
    auto [to_signaling, from_tee] = base::bounded<E>(kEventQueueCapacity);
    tee_ = runtime_.spawn(tee(std::move(parts->events), std::move(to_signaling), std::move(bulk_.first)));
    PendingOffer pending;
    pending.peer_connection = NativePeerConnectionParts{*native_, std::move(from_tee)};
    auto offer = run(base::timeout(15s, watch_peer_connection(pending.peer_connection->events, pending.events)));
    ASSERT_TRUE(offer && *offer);
    pending.sdp = **offer;
    const std::string offer_sdp = pending.sdp;
    ASSERT_TRUE(signaling_->start_peer_connection_from_offer(id_, pending));
    auto candidates = run(base::timeout(15s, offered_candidates(outgoing_)));
    ASSERT_TRUE(candidates);

    const auto key = service_->public_key();
    Json request = {
        {"offer", offer_sdp},
        {"candidates", *candidates},
        {"scope",
         {{"issuer", testing::kIssuer},
          {"machine_id", testing::kMachine},
          {"session_id", testing::kSession},
          {"participant_id", kParticipant},
          {"peer_connection_id", hex(id_)},
          {"participant_authorization_sha256", hex(digest_)}}},
        {"service_key", {{"key_id", testing::kKeyId}, {"public_key", hex(key)}}},
        {"agent_seed", hex(agent_seed_)},
    };
    request.update(extra);
    ASSERT_TRUE(agent_.write_line(request.dump()));
    ASSERT_TRUE(wait_for("answer", 30s)) << "no answer from the aiortc agent";
    answer_ = seen_["answer"].get<std::string>();

    auto agent_fingerprint = sdp_fingerprint(answer_);
    ASSERT_TRUE(agent_fingerprint) << agent_fingerprint.error().text;
    grant_ = testing::Grant{kParticipant, id_, sdp_fingerprint(offer_sdp).value(), *agent_fingerprint, digest_,
                            std::chrono::seconds(20), std::chrono::seconds(300)};
    const auto signed_authorization = service_->grant(grant_);
    ASSERT_TRUE(agent_.write_line(Json{{"authorization",
                                        {{"key_id", signed_authorization.key_id},
                                         {"authorization", hex(signed_authorization.authorization.span())},
                                         {"signature", hex(signed_authorization.signature.span())}}}}
                                      .dump()));
    SignalBody answer{SignalBody::Description{answer_, DescriptionType::answer}};
    ASSERT_TRUE(signaling_->handle_signal(Signal{peer_connection_id_bytes(id_), kParticipant, std::nullopt, answer}));
    ASSERT_TRUE(signaling_->handle_signal(testing::authorization_signal(id_, kParticipant, signed_authorization)));
  }

  // What the agent refused, if it did, for a failure's message.
  std::string refusal() {
    while (!seen_.contains("refused") && take(200ms)) {
    }
    return seen_.contains("refused") ? "the agent refused: " + seen_["refused"].dump() : "the agent refused nothing";
  }

  bool established(std::chrono::seconds limit) {
    auto r = run(base::timeout(limit, connection_->wait_established()));
    return r && *r;
  }

  base::testing::LogCapture logs_;
  base::Executor executor_;
  std::unique_ptr<testing::TestService> service_;
  std::shared_ptr<ParticipantSigner> signer_ = ParticipantSigner::generate();
  std::array<std::uint8_t, 32> agent_seed_{};
  AuthorizationDigest digest_{};
  PeerConnectionId id_{};
  Child agent_{{"/usr/bin/python3", NORLA_AIORTC_AGENT}};

  std::shared_ptr<transport::Connection> connection_;
  base::Receiver<transport::ConnectionEvent> connection_events_;
  std::shared_ptr<Signaling> signaling_;
  base::Receiver<Signal> outgoing_;
  std::optional<NativePeerConnection> native_;
  base::JoinHandle<void> tee_;
  // What the tee keeps of the first bulk lane.
  std::pair<base::Sender<base::Bytes>, base::Receiver<base::Bytes>> bulk_ = base::unbounded<base::Bytes>();
  std::string answer_;
  testing::Grant grant_;
  std::vector<Json> channels_;
  std::map<std::string, Json> seen_;
};

TEST_F(AiortcAgentTest, GreetsOurPeerLinkThenEchoesOnABulkLane) {
  ASSERT_NO_FATAL_FAILURE(connect());

  // The independent peer named its certificate by one SHA-256 line (read
  // above), and takes our lanes' limit as the message limit of its own.
  EXPECT_EQ(sdp_max_message_size(answer_), 65536u);

  ASSERT_TRUE(established(20s)) << "our end did not complete the greeting; " << refusal();
  ASSERT_TRUE(wait_for("greeted")) << refusal();
  // Our Hello as the other codec read it.
  const Json& greeted = seen_["greeted"];
  EXPECT_EQ(greeted["epoch"], 1);  // a connection's first PeerConnection
  EXPECT_EQ(greeted["peer_public_key"], hex(signer_->public_key()));
  EXPECT_EQ(greeted["max_message_size"], 1048576);
  EXPECT_EQ(greeted["initial_max_data"], 65536);
  EXPECT_EQ(greeted["max_datagram_size"], 1100);

  std::set<std::string> labels;
  for (const auto& c : channels_) {
    auto label = c["label"].get<std::string>();
    labels.insert(label);
    EXPECT_EQ(c["protocol"], std::string(kLaneProtocol)) << label;
    EXPECT_TRUE(c["max_lifetime"].is_null()) << label;
    if (label == "realtime") {
      EXPECT_EQ(c["ordered"], false);
      EXPECT_EQ(c["max_retransmits"], 0);
    } else {
      EXPECT_EQ(c["ordered"], true) << label;
      EXPECT_TRUE(c["max_retransmits"].is_null()) << label;
    }
  }
  std::set<std::string> expected;
  for (std::size_t i = 0; i < kLaneCount; ++i) expected.insert(std::string(*lane_label(i)));
  EXPECT_EQ(labels, expected);

  auto message = testing::pattern_bytes(kMaxLaneMessage, 77);
  ASSERT_EQ(native_->send(kFirstBulkLane, message), true);
  auto back = run(base::timeout(20s, next_bytes(bulk_.second)));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, message);
  ASSERT_TRUE(wait_for("echoed", 10s));
  EXPECT_EQ(seen_["echoed"], kMaxLaneMessage);

  // A renewal from the service reaches the agent over the link, byte for byte.
  // A later lease within the same participant authorization's life.
  testing::Grant renewal = grant_;
  renewal.lease = 21s;
  const auto current = signaling_->hand_over_authorization();
  ASSERT_EQ(current.size(), 1u);
  auto renewed_record = service_->authorization(renewal);
  renewed_record.expires_at = tv1::PeerAuthorization::decode(current[0].authorization).value().expires_at;
  const auto renewed = service_->sign(renewed_record);
  ASSERT_TRUE(signaling_->handle_signal(testing::authorization_signal(id_, kParticipant, renewed)));
  ASSERT_TRUE(wait_for("renewed", 10s)) << refusal();
  EXPECT_EQ(seen_["renewed"], hex(renewed.authorization.span()));

  EXPECT_FALSE(seen_.contains("refused")) << refusal();
  EXPECT_EQ(logs_.count("PeerConnection failed"), 0u);

  signaling_->close();
  EXPECT_TRUE(eventually([&] { return signaling_->peer_connection_count() == 0; }));
  agent_.close_input();
  EXPECT_EQ(agent_.wait(10s), 0);
}

// The positive run shows that our end accepts what the other writer wrote;
// this one, that it reads and checks the attestation in it.
TEST_F(AiortcAgentTest, AnAgentAttestationThatDoesNotVerifyEndsThePeerConnection) {
  ASSERT_NO_FATAL_FAILURE(connect({{"tamper", "attestation"}}));
  EXPECT_TRUE(eventually([&] { return signaling_->peer_connection_count() == 0; }));
  EXPECT_EQ(logs_.count("PeerConnection failed", "not authorized: attestation signature"), 1u);
  EXPECT_FALSE(established(1s));
  agent_.close_input();
  EXPECT_EQ(agent_.wait(10s), 0);
}

}  // namespace
}  // namespace virtualdesktop::peer
