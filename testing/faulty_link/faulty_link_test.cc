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

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
