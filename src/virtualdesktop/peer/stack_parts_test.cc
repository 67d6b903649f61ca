// The parts of the stack we compile ourselves instead of taking them from its
// archive (third_party/webrtc-sctp), linked as the peer connection links them.
// Had the archive's members been pulled beside ours this would not link
// (every symbol would be defined twice).

#include <cpuid.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crc32c/crc32c.h"
#include "net/dcsctp/tx/outstanding_data.h"

namespace crc32c {
// The archive's portable code, which ours falls back to, and our SSE4.2 code.
uint32_t ExtendPortable(uint32_t crc, const uint8_t* data, size_t count);
uint32_t ExtendSse42(uint32_t crc, const uint8_t* data, size_t count);
}  // namespace crc32c

extern "C" uint32_t crc32c_value(const uint8_t* data, size_t count);

namespace {

bool cpu_has_sse42() {
  unsigned int eax, ebx, ecx, edx;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & (1u << 20)) != 0;
}

std::vector<uint8_t> bytes(std::size_t n, uint8_t (*at)(std::size_t)) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = at(i);
  return out;
}

TEST(StackParts, Crc32cMatchesKnownVectors) {
  const std::string_view digits = "123456789";
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
  };
  const Case cases[] = {
      {"empty", {}, 0x00000000},
      {"digits", {digits.begin(), digits.end()}, 0xE3069283},
      {"32 zeros", bytes(32, [](std::size_t) -> uint8_t { return 0x00; }), 0x8A9136AA},
      {"32 ones", bytes(32, [](std::size_t) -> uint8_t { return 0xFF; }), 0x62A8AB43},
      {"0..31", bytes(32, [](std::size_t i) -> uint8_t { return static_cast<uint8_t>(i); }), 0x46DD794E},
      {"31..0", bytes(32, [](std::size_t i) -> uint8_t { return static_cast<uint8_t>(31 - i); }), 0x113FDB5C},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crc32c_value(c.data.data(), c.data.size()), c.crc);
    EXPECT_EQ(crc32c::Crc32c(c.data.data(), c.data.size()), c.crc);
  }
}

// The SSE4.2 code works in three interleaved stripes over 8-byte aligned
// blocks, with a head and a tail in single bytes: every start alignment and
// lengths around each block size, whole or fed in two pieces, must give what
// the portable code gives.
TEST(StackParts, Crc32cAgreesWithThePortableCodeAtEveryAlignment) {
  std::mt19937 random(20231);
  std::vector<uint8_t> buffer((1u << 20) + 64);
  for (auto& b : buffer) b = static_cast<uint8_t>(random());
  const bool sse42 = cpu_has_sse42();
  const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 255, 256, 257, 1023, 1200,
                                 1500, 4095, 4096, 4097, 12345, 65536 + 7, 1u << 20};
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length : lengths) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      const uint8_t* data = buffer.data() + offset;
      const uint32_t portable = crc32c::ExtendPortable(0, data, length);
      EXPECT_EQ(crc32c_value(data, length), portable);
      const std::size_t cut = length / 3;
      EXPECT_EQ(crc32c::Extend(crc32c::Extend(0, data, cut), data + cut, length - cut), portable);
      if (sse42) EXPECT_EQ(crc32c::ExtendSse42(0, data, length), portable);
    }
  }
}

// Seconds per acknowledgement of one chunk while `in_flight` more stay
// outstanding behind it.
double seconds_per_ack(std::size_t in_flight) {
  constexpr std::size_t kAcks = 200;
  dcsctp::UnwrappedTSN::Unwrapper unwrapper;
  const dcsctp::UnwrappedTSN before = unwrapper.Unwrap(dcsctp::TSN(1000));
  dcsctp::OutstandingData table(16, before.next_value(), before,
                                [](dcsctp::IsUnordered, dcsctp::StreamID, dcsctp::MID) { return false; });
  const dcsctp::Data chunk(dcsctp::StreamID(1), dcsctp::SSN(0), dcsctp::MID(0), dcsctp::FSN(0), dcsctp::PPID(53),
                           std::vector<uint8_t>(1100), dcsctp::Data::IsBeginning(true), dcsctp::Data::IsEnd(true),
                           dcsctp::IsUnordered(false));
  for (std::size_t i = 0; i < in_flight + kAcks; ++i) {
    if (!table.Insert(chunk, dcsctp::TimeMs(0))) ADD_FAILURE() << "chunk " << i << " not taken";
  }
  const auto start = std::chrono::steady_clock::now();
  dcsctp::UnwrappedTSN acked = before;
  for (std::size_t i = 0; i < kAcks; ++i) {
    acked = acked.next_value();
    const auto info = table.HandleSack(acked, {}, false);
    EXPECT_EQ(info.bytes_acked, 1116u);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(table.outstanding_items(), in_flight);
  EXPECT_EQ(table.outstanding_bytes(), in_flight * 1116);
  return spent.count() / kAcks;
}

// The archive's copy of the sender's table walks everything in flight on each
// acknowledgement: a hundred times the chunks in flight cost it about a
// hundred times as much per acknowledgement (60 times measured under the
// sanitizers). Ours looks up and erases. The best of three runs each, so a
// busy machine's preemption does not decide.
TEST(StackParts, AnAcknowledgementCostsAboutTheSameWhateverIsInFlight) {
  double few = 1, many = 1;
  for (int run = 0; run < 3; ++run) {
    few = std::min(few, seconds_per_ack(200));
    many = std::min(many, seconds_per_ack(20000));
  }
  EXPECT_LT(many, 10 * few) << "per acknowledgement: " << few * 1e6 << " us with 200 chunks in flight, "
                            << many * 1e6 << " us with 20,000";
}

}  // namespace
