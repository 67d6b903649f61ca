// Batched sends on a UDP socket, to a real receiver on loopback.

#include "desktop/session/portforward/udp_send.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/testing/test_runtime.h"

namespace desktop::session {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using udp = asio::ip::udp;

const auto kLoopback = asio::ip::make_address("127.0.0.1");
// The 65535-byte limit of an IPv4 packet less 20 bytes of IP header and 8 of UDP header.
constexpr std::size_t kLargestIpv4Payload = 65507;

// Consecutive sizes differ, so a size alone identifies its datagram and a loss or a swap shows in
// the comparison.
std::vector<std::size_t> sizes_from(std::size_t first, std::size_t count) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) sizes.push_back(first + i);
  return sizes;
}

TEST(SendDatagrams, SendsEveryDatagramInOrderAndDropsOnlyWhatTheKernelRefuses) {
  struct Case {
    const char* name;
    bool connected;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> arrive;
  };
  // 70 datagrams of 100 to 169 bytes, which take at least three send calls: 32, 32 and 6.
  const auto many = sizes_from(100, 2 * kUdpSendBatch + 6);
  // With the long one third, a call stops after sending 1 and 2; the next fails on its first
  // datagram, which is skipped, and 3 and 4 follow. With it first, the very first call fails.
  const std::vector<Case> cases = {
      {"more than two calls' worth, to an address", false, many, many},
      {"the empty and the largest, on a connected socket", true, {0, kLargestIpv4Payload, 5},
       {0, kLargestIpv4Payload, 5}},
      {"one too long for UDP among them", false, {1, 2, kLargestIpv4Payload + 1, 3, 4}, {1, 2, 3, 4}},
      {"too long first, connected", true, {kLargestIpv4Payload + 1, 7}, {7}},
  };
  for (const auto& c : cases) {
    base::testing::TestRuntime rt;
    udp::socket receiver(rt.executor(), udp::endpoint(kLoopback, 0));
    // Nothing is read until the sending is over, so the socket has to hold a whole case.
    receiver.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    receiver.non_blocking(true);
    const auto at = receiver.local_endpoint();
    udp::socket sender(rt.executor(), udp::endpoint(kLoopback, 0));
    if (c.connected) sender.connect(at);

    std::vector<base::Bytes> datagrams;
    // The sender works on a span of this vector, which therefore has to outlive the run.
    for (auto size : c.sizes) datagrams.push_back(base::Bytes::from_vector(std::vector<std::uint8_t>(size, 0x75)));
    ASSERT_TRUE(rt.run(send_datagrams(sender, datagrams, c.connected ? nullptr : &at),
                       base::testing::TestRuntime::Time::frozen))
        << c.name;

    std::vector<std::size_t> got;
    std::vector<std::uint8_t> buffer(70000);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (got.size() < c.arrive.size() && std::chrono::steady_clock::now() < until) {
      boost::system::error_code ec;
      const auto n = receiver.receive(asio::buffer(buffer), 0, ec);
      // The error code decides, not the size: an empty datagram is a successful receive of 0
      // bytes.
      if (!ec) got.push_back(n);
    }
    EXPECT_EQ(got, c.arrive) << c.name;
  }
}

}  // namespace
}  // namespace desktop::session
