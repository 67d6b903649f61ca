/*
 * Pushes real UDP and TCP traffic through an emulated two-sided network link and checks its delay,
 * loss, partition, throughput, isolation and teardown. Each test starts its own link, creates
 * sockets while inside a side's namespace, and then uses them from outside it. The counting
 * helpers send datagrams and drain the receiver until it falls quiet, so a count is final after a
 * silent interval. The last test watches through /proc that a link's processes end when their
 * owner exits without running destructors.
 */
#include "testing/link/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace norla::testing::link {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Closes its descriptor when the test leaves scope, which includes the early return of a failed
// ASSERT. The -1 that udp_on gives on failure is held without being closed.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in address_of(Side side, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(Link::address(side)).c_str(), &a.sin_addr);
  return a;
}

// A UDP socket on the side's address, made in its namespace.
int udp_on(const Link& link, Side side) {
  // A socket keeps the network namespace it was created in, so `inside` has to be held while
  // socket() runs; later calls on the descriptor may come from anywhere.
  auto inside = link.enter(side);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port, which port_of reads back.
  auto a = address_of(side, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A timeout (0) and a failed poll (-1) both give false, which is what ends the receive loops
// below.
bool readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// Sends `count` datagrams tagged `tag` from one socket to the other, paced
// so that no socket buffer overflows, and counts those that arrive.
int arrivals(int from, int to, Side to_side, char tag, int count) {
  auto dest = address_of(to_side, port_of(to));
  // The first byte carries the tag and the rest is zero. A straggler of an earlier round has
  // another tag, so it is drained without being counted.
  char datagram[64] = {tag};
  for (int i = 0; i < count; ++i) {
    ::sendto(from, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    if (i % 20 == 19) std::this_thread::sleep_for(1ms);
  }
  int got = 0;
  // Ends after 300 ms with nothing to read, so the link's one-way delay has to stay well below
  // that.
  while (readable(to, 300ms)) {
    char in[64];
    if (::recv(to, in, sizeof in, 0) > 0 && in[0] == tag) ++got;
  }
  return got;
}

// Sends `count` datagrams of 1,200 bytes at once while another thread
// reads them into a buffer that holds them all, and counts those that arrive.
int burst_arrivals(int from, int to, Side to_side, int count) {
  const int room = 4 << 20;
  // The forced option may pass the system's buffer limit but needs a privilege; without it the
  // plain option is used, which the kernel caps at that limit. The room asked for is 4 MiB,
  // against 400 × 1,200 = 480,000 bytes of payload in the tests.
  if (::setsockopt(to, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0) {
    ::setsockopt(to, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  std::atomic<int> got{0};
  // Runs before the first send, so the buffer is being emptied during the burst. It stops after
  // 500 ms of silence.
  std::thread reader([&] {
    char in[1200];
    while (readable(to, 500ms)) {
      if (::recv(to, in, sizeof in, 0) == static_cast<ssize_t>(sizeof in)) ++got;
    }
  });
  auto dest = address_of(to_side, port_of(to));
  const std::vector<char> datagram(1200, 'x');
  for (int i = 0; i < count; ++i) {
    ::sendto(from, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
  }
  // The join comes before the return because the lambda refers to locals of this function, and
  // because the count is final only then.
  reader.join();
  return got;
}

// Wraps each argument for the shell that std::system starts. An argument must not hold a single
// quote itself, as that would end the quoting.
std::string quoted(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) out += "'" + a + "' ";
  return out;
}

TEST(Link, DelaysEachWayWithinItsJitter) {
  auto link = Link::start({.rtt = 40ms, .jitter = 5ms});
  ASSERT_TRUE(link) << link.error();
  Fd client{udp_on(**link, Side::client)}, agent{udp_on(**link, Side::agent)};
  ASSERT_GE(client.fd, 0);
  ASSERT_GE(agent.fd, 0);
  std::atomic<bool> stop{false};
  // The echo waits in steps of 50 ms, so it notices `stop` soon after it is set instead of
  // blocking in recvfrom. A round trip crosses the link once each way, so its time is the sum of
  // both delays.
  std::thread echo([&] {
    char in[64];
    sockaddr_in peer{};
    while (!stop) {
      if (!readable(agent.fd, 50ms)) continue;
      socklen_t n = sizeof peer;
      const auto got = ::recvfrom(agent.fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&peer), &n);
      if (got > 0) ::sendto(agent.fd, in, got, 0, reinterpret_cast<sockaddr*>(&peer), n);
    }
  });
  auto dest = address_of(Side::agent, port_of(agent.fd));
  std::vector<double> ms;
  for (char i = 0; i < 20; ++i) {
    const auto sent = Clock::now();
    ::sendto(client.fd, &i, 1, 0, reinterpret_cast<sockaddr*>(&dest), sizeof dest);
    // Starts at a value that no datagram carries, as they run from 0 to 19. An echo with another
    // number is skipped, and a second of silence ends the loop.
    char back = -1;
    while (back != i && readable(client.fd, 1s)) ::recv(client.fd, &back, 1, 0);
    ASSERT_EQ(back, i) << "no echo of datagram " << int(i);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  stop = true;
  echo.join();
  std::sort(ms.begin(), ms.end());
  // Each way 20 ms ± 5 ms; a loaded machine only adds.
  EXPECT_GE(ms.front(), 30.0);
  // The 30 above is both ways at their shortest, 2 × (20 − 5). The median, index 10 of the 20
  // sorted times, has a higher floor and 20 ms of slack over the nominal 40.
  EXPECT_GE(ms[ms.size() / 2], 35.0);
  EXPECT_LE(ms[ms.size() / 2], 60.0);
}

TEST(Link, LossAndPartitionSwitchWhileItRuns) {
  auto link = Link::start({.loss_percent = 25});
  ASSERT_TRUE(link) << link.error();
  Fd client{udp_on(**link, Side::client)}, agent{udp_on(**link, Side::agent)};
  ASSERT_GE(client.fd, 0);
  ASSERT_GE(agent.fd, 0);
  // 400 datagrams at 25% loss: 300 expected, ±50 is beyond five deviations.
  const int lossy = arrivals(client.fd, agent.fd, Side::agent, 'a', 400);
  // One standard deviation is the square root of 400 × 0.25 × 0.75, about 8.7, so a distance of 50
  // is some 5.8 of them.
  EXPECT_GT(lossy, 250);
  EXPECT_LT(lossy, 350);
  ASSERT_TRUE((*link)->set_partition(true));
  EXPECT_EQ(arrivals(client.fd, agent.fd, Side::agent, 'b', 50), 0);
  EXPECT_EQ(arrivals(agent.fd, client.fd, Side::client, 'c', 50), 0);
  // Off again: the loss it had, the other way too.
  ASSERT_TRUE((*link)->set_partition(false));
  const int back = arrivals(agent.fd, client.fd, Side::client, 'd', 400);
  EXPECT_GT(back, 250);
  EXPECT_LT(back, 350);
  ASSERT_TRUE((*link)->set_loss(0));
  // Without loss the count has to be exact, not merely within a range.
  EXPECT_EQ(arrivals(client.fd, agent.fd, Side::agent, 'e', 200), 200);

  auto bad = (*link)->set_loss(150);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("at most 100 percent"), std::string::npos) << bad.error();
}

// A burst well beyond the frames' local socket buffers, each way.
TEST(Link, CarriesALongBurstWholeEachWay) {
  auto link = Link::start({.rtt = 20ms});
  ASSERT_TRUE(link) << link.error();
  Fd client{udp_on(**link, Side::client)}, agent{udp_on(**link, Side::agent)};
  ASSERT_GE(client.fd, 0);
  ASSERT_GE(agent.fd, 0);
  EXPECT_EQ(burst_arrivals(client.fd, agent.fd, Side::agent, 400), 400);
  // The check stands between the two directions, so the first is tested in either case and a skip
  // leaves out the second alone.
  if (std::filesystem::exists((*link)->dir() + "/link/small-buffers")) {
    GTEST_SKIP() << "the switch's socket buffers could not be raised here";
  }
  EXPECT_EQ(burst_arrivals(agent.fd, client.fd, Side::client, 400), 400);
}

// Whether the process runs in the agent side's namespace (its program in
// place of the link's command).
bool in_agent_namespace(const Link& link, pid_t pid) {
  std::ifstream in(link.dir() + "/link/agent.pid");
  pid_t agent = -1;
  in >> agent;
  std::error_code ec;
  const auto ours = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec);
  // Equal link texts mean the same namespace. An unreadable link gives false: a first failure sets
  // `ec`, a second yields an empty path that cannot equal `ours`.
  return !ec && ours == std::filesystem::read_symlink("/proc/" + std::to_string(agent) + "/ns/net", ec);
}

TEST(Link, EachSideHasItsOwnLoopbackAndProgramsRunOnTheirSide) {
  auto link = Link::start({});
  ASSERT_TRUE(link) << link.error();
  Fd listener;
  {
    auto inside = (*link)->enter(Side::agent);
    listener.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  // The zeroed address means any local address, so the listener is reachable both at the agent's
  // link address and on that side's loopback.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const std::string port = std::to_string(port_of(listener.fd));
  // bash itself opens /dev/tcp/HOST/PORT as a TCP connection, so the redirect alone makes the
  // attempt and the exit status tells whether it succeeded.
  auto connects = [&](Side from, const std::string& to) {
    const auto cmd = quoted((*link)->command_in(from, {"bash", "-c", "</dev/tcp/" + to + "/" + port}));
    return std::system((cmd + " 2>/dev/null").c_str()) == 0;
  };
  EXPECT_TRUE(connects(Side::client, std::string(Link::address(Side::agent))));
  EXPECT_TRUE(connects(Side::agent, "127.0.0.1"));
  // The same port on the client's loopback belongs to another namespace, where nothing listens.
  EXPECT_FALSE(connects(Side::client, "127.0.0.1"));

  // A program left running on a side goes with the link.
  auto argv = (*link)->command_in(Side::agent, {"sleep", "300"});
  // execv takes a null-terminated array of mutable pointers. They point into `argv`, and the array
  // is ready before the fork, so the child has nothing to allocate.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t left = ::fork();
  if (left == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Right after the fork the child is still in the test's namespace. Waiting until it has moved
  // makes sure that it is the program on the agent's side that the reset has to end.
  const auto deadline = Clock::now() + 5s;
  while (!in_agent_namespace(**link, left) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(in_agent_namespace(**link, left));
  link->reset();
  int status = 0;
  ASSERT_EQ(::waitpid(left, &status, 0), left);
  // A finished sleep or the 127 of a failed exec would be a normal exit, so this passes just for a
  // child ended by a signal.
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Link, RefusesAJitterBeyondHalfTheRoundTrip) {
  // Half of 10 ms is 5 ms, so a jitter of 6 ms is just past the limit.
  auto link = Link::start({.rtt = 10ms, .jitter = 6ms});
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().find("--jitter is at most half of --rtt"), std::string::npos) << link.error();
}

// Whether a process still runs (a zombie has ended).
bool running(pid_t pid) {
  // The file starts with the pid, the name in parentheses and the state letter, which three reads
  // pick up as long as the name has no space. A missing file fails the reads and counts as not
  // running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  return stat >> pid_text >> name >> state && state != "Z";
}

// What the owner process leaves behind: its switches and its folder.
struct Left {
  // Fixed-size plain data, since the struct crosses a pipe as raw bytes. The -1 stays when the
  // link did not start, and the parent's checks catch it.
  pid_t switches[2] = {-1, -1};
  char dir[256] = {};
};

TEST(Link, GoesWhenItsOwnerEndsWithoutTakingItDown) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    auto link = Link::start({});
    Left left;
    if (link) {
      std::ifstream c((*link)->dir() + "/link/client.pid"), a((*link)->dir() + "/link/agent.pid");
      c >> left.switches[0];
      a >> left.switches[1];
      std::snprintf(left.dir, sizeof left.dir, "%s", (*link)->dir().c_str());
    }
    (void)!::write(report[1], &left, sizeof left);
    ::_exit(0);  // no destructor: as a crash would leave it
  }
  ::close(report[1]);
  Left left;
  // With the parent's write end closed, a child that dies early gives a short read here instead of
  // a hang.
  ASSERT_EQ(::read(report[0], &left, sizeof left), static_cast<ssize_t>(sizeof left));
  ::close(report[0]);
  ::waitpid(owner, nullptr, 0);
  const auto& switches = left.switches;
  ASSERT_GT(switches[0], 0);
  ASSERT_GT(switches[1], 0);
  const auto deadline = Clock::now() + 10s;
  // The switches are not children of this process, so they are polled through /proc rather than
  // waited for.
  while ((running(switches[0]) || running(switches[1])) && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(switches[0]));
  EXPECT_FALSE(running(switches[1]));
  std::error_code ec;
  std::filesystem::remove_all(left.dir, ec);
}

}  // namespace
}  // namespace norla::testing::link
