#include "virtualdesktop/shared_port/stun.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace virtualdesktop::shared_port {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits.push_back(c);
  }
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The sample messages of RFC 5769 (their integrity and fingerprint values
// check out against the published passwords).
const auto kRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
const auto kResponse4 = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
const auto kResponse6 = hex(
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d9"
    "00080014a382954e4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");
const auto kLongTermRequest = hex(
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e"
    "6f72670000080014f67024656dd64a3e02b8e0712e85c9a28ca89666");

using Attrs = std::vector<std::pair<std::uint16_t, std::size_t>>;

Attrs attributes(const std::vector<std::uint8_t>& m) {
  Attrs out;
  walk_stun_attributes(m, [&](const StunAttribute& a) {
    out.emplace_back(a.type, a.value.size());
    return true;
  });
  return out;
}

TEST(Stun, ReadsTheSampleMessages) {
  const TransactionId sample_id{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  struct Case {
    const std::vector<std::uint8_t>* message;
    std::uint16_t type;
    Attrs attrs;
  };
  const Case cases[] = {
      {&kRequest, 0x0001,
       {{0x8022, 16}, {0x0024, 4}, {0x8029, 8}, {0x0006, 9}, {0x0008, 20}, {0x8028, 4}}},
      {&kResponse4, 0x0101, {{0x8022, 11}, {0x0020, 8}, {0x0008, 20}, {0x8028, 4}}},
      {&kResponse6, 0x0101, {{0x8022, 11}, {0x0020, 20}, {0x0008, 20}, {0x8028, 4}}},
      {&kLongTermRequest, 0x0001, {{0x0006, 18}, {0x0015, 28}, {0x0014, 11}, {0x0008, 20}}},
  };
  for (const auto& c : cases) {
    auto h = read_stun_header(*c.message);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, c.type);
    EXPECT_EQ(attributes(*c.message), c.attrs);
    EXPECT_EQ(classify_first_byte((*c.message)[0]), PacketKind::stun);
  }
  EXPECT_EQ(read_stun_header(kRequest)->transaction, sample_id);

  // The ICE user name "evtj:h6vY" belongs to the agent whose fragment is
  // "evtj"; a name without a colon is a fragment of its own.
  EXPECT_EQ(stun_username_fragment(kRequest), "evtj");
  EXPECT_EQ(stun_username_fragment(kLongTermRequest), "\u30de\u30c8\u30ea\u30c3\u30af\u30b9");
  EXPECT_EQ(stun_username_fragment(kResponse4), std::nullopt);

  EXPECT_EQ(stun_mapped_address(kResponse4),
            Endpoint(boost::asio::ip::make_address("192.0.2.1"), 32853));
  EXPECT_EQ(stun_mapped_address(kResponse6),
            Endpoint(boost::asio::ip::make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
  // Only a Binding success answer reports an address.
  EXPECT_EQ(stun_mapped_address(kRequest), std::nullopt);
}

// A Binding success answer with the given attributes, lengths filled in.
std::vector<std::uint8_t> answer(std::vector<std::uint8_t> attrs) {
  std::vector<std::uint8_t> m = hex("010100002112a442000102030405060708090a0b");
  m[2] = static_cast<std::uint8_t>(attrs.size() >> 8);
  m[3] = static_cast<std::uint8_t>(attrs.size());
  m.insert(m.end(), attrs.begin(), attrs.end());
  return m;
}

TEST(Stun, MappedAddressPrecedenceAndMalformedValues) {
  auto plain = hex("0001000800010d05c0000201");           // MAPPED-ADDRESS 192.0.2.1:3333
  auto xored = hex("002000080001a147e112a643");           // XOR-MAPPED 192.0.2.1:32853
  auto bad_xor = hex("002000080003a147e112a643");         // unknown family
  auto other = hex("0001000800010d05c6336401");           // MAPPED-ADDRESS 198.51.100.1:3333

  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return answer(out);
  };
  auto ep = [](const char* a, std::uint16_t p) { return Endpoint(boost::asio::ip::make_address(a), p); };

  EXPECT_EQ(stun_mapped_address(cat({plain})), ep("192.0.2.1", 3333));
  EXPECT_EQ(stun_mapped_address(cat({plain, xored})), ep("192.0.2.1", 32853));
  EXPECT_EQ(stun_mapped_address(cat({xored, other})), ep("192.0.2.1", 32853));
  // The first MAPPED-ADDRESS counts; a later one does not replace it.
  EXPECT_EQ(stun_mapped_address(cat({plain, other})), ep("192.0.2.1", 3333));
  // A malformed XOR-MAPPED-ADDRESS wipes out what came before.
  EXPECT_EQ(stun_mapped_address(cat({plain, bad_xor})), std::nullopt);
}

TEST(Stun, RefusesWhatIsNotAWholeMessage) {
  auto shortened = [](std::vector<std::uint8_t> m, std::size_t n) {
    m.resize(n);
    return m;
  };
  auto with = [](std::vector<std::uint8_t> m, std::size_t at, std::uint8_t v) {
    m[at] = v;
    return m;
  };
  const std::vector<std::uint8_t> refused[] = {
      shortened(kResponse4, 19),        // shorter than a header
      shortened(kResponse4, 76),        // the length field claims more
      with(kResponse4, 4, 0x20),        // wrong magic cookie
      with(kResponse4, 3, 0x3e),        // length not a multiple of 4
      with(kResponse4, 0, 0x04),        // first byte outside STUN's range
      hex("0000000221 12a442 000102030405060708090a0b"),  // length 2 for an empty body
  };
  for (const auto& m : refused) EXPECT_EQ(read_stun_header(m), std::nullopt);

  // Attribute lengths that lie: the walk stops at a value running past the
  // end, and handles one whose padding alone is missing.
  auto runs_past = answer(hex("0006 0010 61626364"));
  EXPECT_TRUE(attributes(runs_past).empty());
  std::vector<std::uint8_t> unpadded = answer(hex("0006 0003 616263"));
  EXPECT_EQ(attributes(unpadded), (Attrs{{0x0006, 3}}));
  EXPECT_EQ(stun_username_fragment(unpadded), "abc");
}

TEST(Stun, FirstByteClasses) {
  const std::pair<int, PacketKind> cases[] = {
      {0, PacketKind::stun},          {3, PacketKind::stun},           {4, PacketKind::other},
      {16, PacketKind::other},        {19, PacketKind::other},         {20, PacketKind::dtls},
      {22, PacketKind::dtls},         {63, PacketKind::dtls},          {64, PacketKind::turn_channel},
      {79, PacketKind::turn_channel}, {80, PacketKind::other},         {127, PacketKind::other},
      {128, PacketKind::rtp},         {191, PacketKind::rtp},          {192, PacketKind::other},
      {255, PacketKind::other},
  };
  for (auto [b, kind] : cases) EXPECT_EQ(classify_first_byte(static_cast<std::uint8_t>(b)), kind) << b;
}

TEST(Stun, BindingRequestIsAWellFormedMessage) {
  TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto m = binding_request(id);
  auto h = read_stun_header(m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->type, kStunBindingRequest);
  EXPECT_EQ(h->transaction, id);
}

}  // namespace
}  // namespace virtualdesktop::shared_port
