// The program's desktop connection across an emulated link with the delay,
// jitter and loss of a poor network, and through a partition (see
// link_session.h). On the poor link a session connects, typed text arrives
// whole and in order, a file the machine copies reads back through the
// mount with its SHA-256, and a forwarded TCP stream arrives exact; through
// ten seconds without a packet in the middle of a paste the session comes
// back or ends saying why, while the local program reads the whole file or
// gets an error, never other bytes.
//
// At 2% loss the session's stream carries about 0.1 MB/s (the loss-based
// congestion control of its SCTP association), so the file and the stream
// here are a few MiB; NORLA_FAULTY_LINK_FULL=1 runs them at 64 and 16 MiB.

#include <gtest/gtest.h>
#include <unistd.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "app/controller/forwarding.h"
#include "base/testing/log_capture.h"
#include "testing/faulty_link/link_session.h"

namespace norla::testing::faulty_link {
namespace {

using namespace std::chrono_literals;
using link::Side;
namespace controller = app::controller;
namespace se = desktop::session::seamless_event;
namespace he = desktop::session::host_event;

constexpr link::LinkOptions kPoorLink{.rtt = 100ms, .jitter = 10ms, .loss_percent = 2};

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }
double mb_per_s(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Containers and some machines give no FUSE device: pasted files are then
// downloaded whole before the paste is answered, which is not the road
// these cases follow.
bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0; }

std::uint64_t size_of(std::uint64_t full, std::uint64_t quick) {
  return std::getenv("NORLA_FAULTY_LINK_FULL") ? full : quick;
}

// A measured figure, on the test's output at once.
template <typename... A>
void report(const char* format, A... a) {
  std::printf(format, a...);
  std::fflush(stdout);
}

// On the side whose namespace the calling thread is in: echoes every
// datagram it gets, on any of that side's addresses, until it goes.
class UdpEcho {
 public:
  UdpEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    auto a = socket_address("0.0.0.0", 0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      char buf[2048];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A UDP socket of the calling thread's side, connected to `ip`:`port`.
int udp_to(std::string_view ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto a = socket_address(ip, port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Datagrams that came back on `fd`, each once: those there now, and those
// that come within `limit`.
void take_echoes(int fd, std::set<std::string>& back, Clock::duration limit) {
  char buf[2048];
  const auto until = Clock::now() + limit;
  do {
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) back.emplace(buf, static_cast<std::size_t>(n));
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() < until) (void)::poll(&p, 1, 5);
  } while (Clock::now() < until);
}

class FaultyLink : public ::testing::Test {
 protected:
  base::testing::LogCapture log_{base::log::Level::info};

  void start(link::LinkOptions options) {
    auto made = LinkSession::start(options);
    ASSERT_TRUE(made) << made.error();
    s_ = std::move(*made);
    auto connected = s_->connect();
    ASSERT_TRUE(connected) << connected.error();
    report("session ready after %lld ms\n", ms(*connected));
  }
  void TearDown() override {
    if (HasFailure()) log_.dump();
    s_.reset();
  }
  // Waits until the machine's text window holds `size` characters.
  std::string typed_text(std::size_t size, Clock::duration limit) {
    const auto& desktop = *s_->agent().desktop();
    for (auto until = Clock::now() + limit; desktop.record().text.size() < size && Clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    return desktop.record().text;
  }

  std::unique_ptr<LinkSession> s_;
};

TEST_F(FaultyLink, OnAPoorLinkTheSessionConnectsTypedTextArrivesInOrderAndAPastedFileReadsWhole) {
  start(kPoorLink);
  const std::string text = "the quick brown fox jumps over 13 lazy dogs";
  const auto typed_at = Clock::now();
  s_->type(text);
  EXPECT_EQ(typed_text(text.size(), 30s), text);
  report("%zu typed characters arrived after %lld ms\n", text.size(), ms(Clock::now() - typed_at));

  if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
  auto files = std::make_shared<::testing_agent::FileOfferAgent>("machine-copy-1");
  const std::uint64_t size = size_of(std::uint64_t{64} << 20, std::uint64_t{2} << 20);
  files->add_generated_file("1", "", "large.bin", size, 11);
  auto path = s_->paste_machine_copy(files);
  ASSERT_TRUE(path) << path.error();
  const auto read_at = Clock::now();
  const auto read = read_file(*path);
  const auto took = Clock::now() - read_at;
  EXPECT_EQ(read.error, 0) << std::strerror(read.error);
  EXPECT_EQ(read.bytes, size);
  EXPECT_EQ(read.sha256_hex, files->sha256_hex("1"));
  report("%llu bytes read through the mount in %lld ms (%.2f MB/s)\n", static_cast<unsigned long long>(size),
         ms(took), mb_per_s(size, took));
}

TEST_F(FaultyLink, OnAPoorLinkAForwardedStreamArrivesExact) {
  start(kPoorLink);
  std::optional<DigestServer> target;
  std::uint16_t listen = 0;
  {
    auto inside = s_->link().enter(Side::agent);
    target.emplace();
  }
  {
    auto inside = s_->link().enter(Side::client);
    listen = free_port();
  }
  app::ForwardRule rule;
  rule.listen = *app::parse_socket_address("127.0.0.1:" + std::to_string(listen));
  rule.target = *app::parse_socket_address("127.0.0.1:" + std::to_string(target->port()));
  s_->send(he::Forwarding{controller::forwarding_setting(controller::ForwardsSetting{{controller::forward_spec(rule)}})});

  const auto bytes = stream_bytes(size_of(std::size_t{16} << 20, std::size_t{1} << 20), 3);
  const auto sent_at = Clock::now();
  {
    auto inside = s_->link().enter(Side::client);
    ASSERT_TRUE(send_stream(listen, bytes, 60s)) << "the forward never listened, or took the stream only in part";
  }
  const auto [digest, count] = target->wait();
  const auto took = Clock::now() - sent_at;
  EXPECT_EQ(count, bytes.size());
  EXPECT_EQ(digest, sha256_of(bytes));
  report("%zu bytes forwarded in %lld ms (%.2f MB/s)\n", bytes.size(), ms(took), mb_per_s(bytes.size(), took));
}

// Forwarded datagrams cross the session unreliably: the forward may lose
// what the link loses, not many times more. The same datagrams go straight
// across the link to the same echo in the same run, as the measure. The rate
// is one a poor link's session carries (at 2% loss its association moves
// about 0.1 MB/s; past that a datagram flow loses most of what it sends).
TEST_F(FaultyLink, OnAPoorLinkAForwardedUdpFlowLosesAboutWhatTheLinkLoses) {
  start(kPoorLink);
  std::optional<UdpEcho> echo;
  std::uint16_t listen = 0;
  {
    auto inside = s_->link().enter(Side::agent);
    echo.emplace();
  }
  {
    auto inside = s_->link().enter(Side::client);
    listen = free_port();
  }
  app::ForwardRule rule;
  rule.protocol = app::Protocol::udp;
  rule.listen = *app::parse_socket_address("127.0.0.1:" + std::to_string(listen));
  rule.target = *app::parse_socket_address("127.0.0.1:" + std::to_string(echo->port()));
  s_->send(he::Forwarding{controller::forwarding_setting(controller::ForwardsSetting{{controller::forward_spec(rule)}})});

  auto inside = s_->link().enter(Side::client);
  // The forward listens once the setting reached the session, and the flow
  // is open once a datagram came back: while the machine opens a flow, its
  // first 32 datagrams wait and the rest are dropped by design.
  const int forward = udp_to("127.0.0.1", listen);
  std::set<std::string> probed;
  for (auto until = Clock::now() + 60s; probed.empty() && Clock::now() < until;) {
    (void)::send(forward, "probe", 5, 0);
    take_echoes(forward, probed, 500ms);
  }
  ASSERT_FALSE(probed.empty()) << "the forward never echoed";
  take_echoes(forward, probed, 500ms);

  // 500-byte datagrams, a hundred a second.
  const std::size_t count = size_of(1000, 500);
  const int direct = udp_to(link::Link::address(Side::agent), echo->port());
  std::mt19937 rng(7);
  std::set<std::string> sent, forward_back, direct_back;
  for (std::size_t i = 0; i < count; ++i) {
    std::string d = std::to_string(i) + ":";
    while (d.size() < 500) d.push_back(static_cast<char>('a' + rng() % 26));
    sent.insert(d);
    (void)::send(forward, d.data(), d.size(), 0);
    (void)::send(direct, d.data(), d.size(), 0);
    take_echoes(forward, forward_back, 0s);
    take_echoes(direct, direct_back, 0s);
    std::this_thread::sleep_for(10ms);
  }
  take_echoes(forward, forward_back, 1s);
  take_echoes(direct, direct_back, 0s);
  ::close(forward);
  ::close(direct);
  for (const auto& d : forward_back) EXPECT_TRUE(sent.count(d)) << "a datagram came back changed";
  const std::size_t forward_lost = sent.size() - forward_back.size();
  const std::size_t link_lost = sent.size() - direct_back.size();
  report("of %zu datagrams the forward lost %zu (%.1f%%), the link %zu (%.1f%%)\n", sent.size(), forward_lost,
         100.0 * forward_lost / sent.size(), link_lost, 100.0 * link_lost / sent.size());
  // Losses come in runs on both ways, hence the room.
  EXPECT_LE(forward_lost, 2 * link_lost + sent.size() / 50);
}

// Ten seconds without a packet either way while a local program reads a
// pasted file (on a link without loss, so that the paste is under way
// quickly).
TEST_F(FaultyLink, APartitionMidPasteEndsInAWholeFileOrAnErrorAndTheSessionComesBackOrSaysWhy) {
  if (!fuse_usable()) GTEST_SKIP() << "/dev/fuse cannot be opened";
  start({.rtt = 100ms, .jitter = 10ms, .loss_percent = 0});
  auto files = std::make_shared<::testing_agent::FileOfferAgent>("machine-copy-2");
  const std::uint64_t size = std::uint64_t{16} << 20;
  files->add_generated_file("1", "", "large.bin", size, 12);
  auto path = s_->paste_machine_copy(files);
  ASSERT_TRUE(path) << path.error();

  std::atomic<std::uint64_t> progress{0};
  auto reading = std::async(std::launch::async, [&] { return read_file(*path, &progress); });
  for (auto until = Clock::now() + 120s; progress < size / 8 && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(progress.load(), size / 8) << "the paste did not start";
  ASSERT_TRUE(s_->link().set_partition(true));
  std::this_thread::sleep_for(10s);
  ASSERT_TRUE(s_->link().set_partition(false));
  const auto healed_at = Clock::now();

  ASSERT_EQ(reading.wait_for(180s), std::future_status::ready) << "the local program still waits";
  const auto read = reading.get();
  if (read.error == 0) {
    EXPECT_EQ(read.bytes, size);
    EXPECT_EQ(read.sha256_hex, files->sha256_hex("1"));
  } else {
    EXPECT_LT(read.bytes, size);
  }
  report("the read %s %lld ms after the link healed (%llu bytes, %s)\n", read.error == 0 ? "ended" : "failed",
         ms(Clock::now() - healed_at), static_cast<unsigned long long>(read.bytes),
         read.error == 0 ? "whole" : std::strerror(read.error));

  // The session carries typing again, or the connection said why it ended.
  const std::size_t before = s_->agent().desktop()->record().text.size();
  const bool lost = s_->events()
                        .wait_for(
                            [](const auto& e) {
                              const auto* r = std::get_if<se::Reachability>(&e);
                              return r && !r->reachable;
                            },
                            0s)
                        .has_value();
  bool typed = false;
  std::string said;
  for (auto until = Clock::now() + 90s; !typed && said.empty() && Clock::now() < until;) {
    s_->type("x");
    typed = typed_text(before + 1, 1s).size() > before;
    for (const auto& step : s_->connection_steps()) {
      if (step.starts_with("Failed: ") || step == "Ended") said = step;
    }
  }
  report("lost shown: %s; after healing the session %s %lld ms later\n", lost ? "yes" : "no",
         typed ? "carried typing again" : said.empty() ? "did neither" : ("ended (" + said + ")").c_str(),
         ms(Clock::now() - healed_at));
  EXPECT_TRUE(typed || (said.starts_with("Failed: ") && said.size() > 8))
      << "the session neither came back nor said why";
}

}  // namespace
}  // namespace norla::testing::faulty_link
