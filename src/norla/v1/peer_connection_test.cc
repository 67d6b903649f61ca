/*
 * Checks how the signaling bodies are read from JSON and written back, mostly by comparing exact
 * texts. One helper builds a complete document; tests edit a copy or pass literal JSON, then
 * compare the outcome, which is "ok" or the text of a refusal. Records are also read from arrays,
 * where position replaces the key, so the order in which members are described is part of what is
 * pinned here. Written output is compared as a whole string, which fixes both key order and the
 * omission of unset members.
 */
#include "norla/v1/peer_connection.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace norla::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// Returns a fresh document on each call, so a test can change its copy without affecting another.
// The Base64 texts decode to the bytes 1, 2, 3 for the message and 4, 5 for the signature; neither
// length matters to the reader.
Doc peer_connection() {
  return Doc::parse(R"({
    "answer": "v=0",
    "authorization": {"key_id": "k1", "message": "AQID", "signature": "BAU="},
    "candidates": [{"candidate": "candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host", "sdp_mid": "0"}],
    "candidates_complete": true,
    "id": "00112233-4455-6677-8899-aabbccddeeff"
  })");
}

TEST(PeerConnection, RequiredMembersRefuseAbsenceAndNull) {
  auto pc = read_ok<PeerConnection>(peer_connection());
  EXPECT_TRUE(pc.candidates_complete);
  EXPECT_EQ(pc.candidates.at(0).sdp_mid, "0");
  EXPECT_EQ(pc.id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");

  struct Case {
    const char* key;
    std::optional<Doc> value;  // nullopt: the key is left out
    std::string_view want;
  };
  // An empty candidate list is accepted while null is not, because the member is a plain sequence
  // rather than an optional. The "created_at" row adds a key the record does not have and expects
  // it to be ignored.
  const Case cases[] = {
      {"candidates_complete", std::nullopt, "missing field `candidates_complete`"},
      {"candidates_complete", Doc(nullptr), "invalid type: null, expected a boolean"},
      {"candidates", Doc::array(), "ok"},
      {"candidates", Doc(nullptr), "invalid type: null, expected a sequence"},
      {"created_at", Doc("2024-05-01T08:30:00Z"), "ok"},
      {"id", Doc("pc-1"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
      {"authorization", Doc("AQID"), "invalid type: string \"AQID\", expected struct SignedMessage"},
  };
  for (const auto& c : cases) {
    Doc doc = peer_connection();
    // Assignment through the key overwrites an existing member or adds a new one, so one branch
    // serves both wrong values and unknown keys. Leaving a key out needs erase, since assigning
    // null would test a different error.
    if (c.value) {
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(outcome<PeerConnection>(doc), c.want) << c.key;
  }
}

TEST(PeerConnection, ArrayFormHasFiveElements) {
  // Nested records take the array form too: the authorization is key_id, message, signature, and a
  // candidate is its text followed by sdp_mid.
  constexpr std::string_view kFive =
      R"(["v=0",["k1","AQID","BAU="],[["candidate:1 1 udp 2130706431 192.0.2.1 50000 typ host","0"]],)"
      R"(true,"00112233-4455-6677-8899-aabbccddeeff"])";
  EXPECT_EQ(read_ok<PeerConnection>(kFive), read_ok<PeerConnection>(peer_connection()));
  // Four elements stop short of the id. The error reports the length found and the length wanted,
  // not a missing field name, since an array carries no keys.
  EXPECT_EQ(outcome<PeerConnection>(R"(["v=0",["k1","AQID","BAU="],[],true])"),
            "invalid length 4, expected struct PeerConnection with 5 elements");
}

TEST(IceCandidate, AbsentAndNullTagsAreTheSameAndAreNotWritten) {
  auto a = read_ok<IceCandidate>(R"({"candidate":"c"})");
  auto b = read_ok<IceCandidate>(R"({"candidate":"c","sdp_mid":null})");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a.sdp_mid);
  EXPECT_EQ(json::to_json(a), R"({"candidate":"c"})");
  EXPECT_EQ(outcome<IceCandidate>(R"({"sdp_mid":"0"})"), "missing field `candidate`");
  // An optional member may be dropped from an object but not from an array: its slot must be
  // there, holding null, or the length check refuses the record.
  EXPECT_EQ(outcome<IceCandidate>(R"(["c"])"),
            "invalid length 1, expected struct IceCandidate with 2 elements");
  EXPECT_EQ(read_ok<IceCandidate>(R"(["c",null])"), a);
}

TEST(SignalingRequests, WriteExactlyTheMembersThatAreSet) {
  EXPECT_EQ(json::to_json(AddCandidatesRequest{}), "{}");
  // Unset and false are different states of end_of_candidates. Here true is written; the round
  // trip at the end of the file covers a flag that is set to false.
  EXPECT_EQ(json::to_json(AddCandidatesRequest{std::nullopt, true}), R"({"end_of_candidates":true})");
  AddCandidatesRequest one{std::vector<IceCandidate>{{"candidate:1 1 udp 1 10.0.0.1 9 typ host", "0"}},
                           std::nullopt};
  EXPECT_EQ(json::to_json(one),
            R"({"candidates":[{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdp_mid":"0"}]})");
  AddCandidatesRequest no_mid{std::vector<IceCandidate>{{"c", std::nullopt}}, std::nullopt};
  EXPECT_EQ(json::to_json(no_mid), R"({"candidates":[{"candidate":"c"}]})");
  // The expected text is a raw string, so its \r\n is four literal characters: the line ending in
  // the offer must come out as JSON escapes.
  EXPECT_EQ(json::to_json(CreatePeerConnectionRequest{"v=0\r\n"}), R"({"offer":"v=0\r\n"})");
}

TEST(RtcConfiguration, PolicyNamesAreExact) {
  Doc rtc = Doc::parse(R"({"expires_at":"2024-05-01T09:30:00Z","ice_servers":[],"ice_transport_policy":"relay"})");
  EXPECT_EQ(read_ok<RtcConfiguration>(rtc).ice_transport_policy, IceTransportPolicy::relay);
  // An enum value may also come as an object with the variant name as its key and null as its
  // content; it reads the same as the bare string.
  rtc["ice_transport_policy"] = {{"relay", nullptr}};
  EXPECT_EQ(read_ok<RtcConfiguration>(rtc).ice_transport_policy, IceTransportPolicy::relay);
  rtc["ice_transport_policy"] = "RELAY";
  EXPECT_EQ(outcome<RtcConfiguration>(rtc), "unknown variant `RELAY`, expected `all` or `relay`");
  // A value of the wrong JSON type gets a type error naming the enum, whereas a string with the
  // wrong case gets the list of accepted names.
  rtc["ice_transport_policy"] = 1;
  EXPECT_EQ(outcome<RtcConfiguration>(rtc),
            "invalid type: integer `1`, expected enum IceTransportPolicy");
}

TEST(IceServer, OnlyTheUrlsAreRequired) {
  auto s = read_ok<IceServer>(R"({"urls":["stun:stun.example.net"]})");
  EXPECT_FALSE(s.username || s.credential);
  EXPECT_EQ(s.urls, std::vector<std::string>{"stun:stun.example.net"});
  EXPECT_EQ(outcome<IceServer>(R"({"urls":"stun:stun.example.net"})"),
            "invalid type: string \"stun:stun.example.net\", expected a sequence");
  EXPECT_EQ(outcome<IceServer>(R"({"username":"u","credential":"c"})"), "missing field `urls`");
  // The array order is credential, urls, username, so the leading null is an absent credential and
  // "u" lands in the third slot.
  EXPECT_EQ(read_ok<IceServer>(R"([null,["turns:t.example.net"],"u"])").username, "u");
}

TEST(PeerConnectionResources, RoundTrip) {
  auto pc = read_ok<PeerConnection>(peer_connection());
  expect_round_trip(pc);
  // 1714555800 is 2024-05-01T09:30:00Z in Unix seconds. The default IceServer has an empty urls
  // list, which must still be written, because reading refuses a server without that key.
  RtcConfiguration rtc{base::Timestamp{1714555800, 999999999},
                       {IceServer{"pw", {"turn:a", "turns:b?transport=tcp"}, "user"}, IceServer{}},
                       IceTransportPolicy::relay};
  expect_round_trip(rtc);
  expect_round_trip(AddCandidatesRequest{pc.candidates, false});
  expect_round_trip(CreatePeerConnectionRequest{"offer"});
}

}  // namespace
}  // namespace norla::v1
