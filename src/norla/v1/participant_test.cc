/*
 * Checks how the join, renewal and migration bodies are read and written. Small builders make
 * valid documents and nest into each other, from a signed message up to the complete answers; the
 * tests change copies of them and compare either the parsed value or the exact error text.
 * Requests are compared as exact strings, because leaving a member out and sending an empty value
 * mean different things on the wire. The last test sends values with both filled and empty
 * optionals through a round trip.
 */
#include "norla/v1/participant.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace norla::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// A new, complete document on each call, so a test may change it freely.
Doc participant() {
  return Doc::parse(R"({
    "client_name": "marquen-norla-desktop",
    "created_at": "2024-05-01T08:30:00Z",
    "id": 7,
    "permissions": ["norla:clipboard.use"],
    "read_only": false,
    "source_address": "203.0.113.5",
    "user": {"id": "ffeeddcc-bbaa-9988-7766-554433221100", "name": "Lin"}
  })");
}

// "AQID" is Base64 for the bytes 1, 2, 3 and "BAU=" for 4, 5; a later test relies on the first.
Doc signed_message() { return {{"key_id", "k1"}, {"message", "AQID"}, {"signature", "BAU="}}; }

// The depth of the braces matters: nlohmann reads a list of string-keyed pairs as an object, so
// the extra pair around the server makes an array holding one object. With one level less,
// ice_servers would become an object.
Doc rtc_configuration() {
  return {{"expires_at", "2024-05-01T09:30:00Z"},
          {"ice_servers", {{{"urls", {"stun:stun.example.net:3478"}}}}},
          {"ice_transport_policy", "all"}};
}

// Doc::array() is used because empty braces would not give an empty array here.
Doc peer_connection() {
  return {{"answer", "v=0"},
          {"authorization", signed_message()},
          {"candidates", Doc::array()},
          {"candidates_complete", false},
          {"id", "00112233-4455-6677-8899-aabbccddeeff"}};
}

Doc create_response() {
  return {{"authorization", signed_message()},
          {"lease_expires_at", "2024-05-01T08:31:00Z"},
          {"participant", participant()},
          {"peer_connection", peer_connection()},
          {"rtc_configuration", rtc_configuration()},
          {"signing_keys", {{{"key_id", "k1"}, {"public_key", "AAAA"}}}}};
}

// Leaves out authorization on purpose: this is the smallest valid renewal answer, and tests add
// the member when they need it.
Doc renew_response() {
  return {{"lease_expires_at", "2024-05-01T08:32:00Z"},
          {"peer_authorizations", {signed_message()}},
          {"rtc_configuration", rtc_configuration()},
          {"signing_keys", Doc::array()}};
}

TEST(ParticipantResource, IdentifierIsASigned64BitNumber) {
  EXPECT_EQ(read_ok<ParticipantResource>(participant()).id, 7);
  struct Case {
    Doc id;
    std::string_view want;
  };
  // The limits are tried from both sides: 9223372036854775807 is the largest value that fits, and
  // one more is refused instead of wrapping to a negative number. 7.0 fails although it is whole,
  // because the reader goes by the form of the number.
  for (const auto& c : {
           Case{-1, "ok"},
           Case{"7", "invalid type: string \"7\", expected i64"},
           Case{7.0, "invalid type: floating point `7.0`, expected i64"},
           Case{9223372036854775807, "ok"},
           Case{9223372036854775808ull, "invalid value: integer `9223372036854775808`, expected i64"},
       }) {
    Doc doc = participant();
    doc["id"] = c.id;
    EXPECT_EQ(outcome<ParticipantResource>(doc), c.want) << c.id;
  }
}

TEST(ParticipantResource, MembersAreReadAsTheServiceSendsThem) {
  Doc unknown_permission = participant();
  // Neither an unknown scope nor an empty text is refused, and both keep their order. Reading
  // these into PermissionScope would fail on the first.
  unknown_permission["permissions"] = {"norla:telepathy.use", ""};
  EXPECT_EQ(read_ok<ParticipantResource>(unknown_permission).permissions,
            (std::vector<std::string>{"norla:telepathy.use", ""}));
  // One copy per fault, so each error can come only from the member changed in that copy.
  Doc cases[4] = {participant(), participant(), participant(), participant()};
  cases[0]["read_only"] = nullptr;
  cases[1]["user"].erase("name");
  cases[2]["permissions"] = {1};
  // Null does not stand for an empty list.
  cases[3]["permissions"] = nullptr;
  EXPECT_EQ(outcome<ParticipantResource>(cases[0]), "invalid type: null, expected a boolean");
  EXPECT_EQ(outcome<ParticipantResource>(cases[1]), "missing field `name`");
  EXPECT_EQ(outcome<ParticipantResource>(cases[2]), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(outcome<ParticipantResource>(cases[3]), "invalid type: null, expected a sequence");
}

TEST(CreateParticipantResponse, SigningKeysAreRequiredButMayBeEmpty) {
  auto r = read_ok<CreateParticipantResponse>(create_response());
  EXPECT_EQ(r.participant.id, 7);
  EXPECT_EQ(r.authorization.message.to_vector(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(r.signing_keys.at(0).public_key, "AAAA");
  Doc empty = create_response();
  // No keys at all is a valid answer; the next case shows that dropping the member is not.
  empty["signing_keys"] = Doc::array();
  EXPECT_EQ(outcome<CreateParticipantResponse>(empty), "ok");
  Doc missing = create_response();
  missing.erase("signing_keys");
  EXPECT_EQ(outcome<CreateParticipantResponse>(missing), "missing field `signing_keys`");
  // One bad key spoils the whole answer.
  Doc bad_key = create_response();
  // The first key stays valid, so the error must come from the second one, which lacks its
  // public_key.
  bad_key["signing_keys"].push_back({{"key_id", "k2"}});
  EXPECT_EQ(outcome<CreateParticipantResponse>(bad_key), "missing field `public_key`");
}

TEST(RenewParticipantResponse, AuthorizationIsOptionalTheListsAreNot) {
  auto without = read_ok<RenewParticipantResponse>(renew_response());
  EXPECT_FALSE(without.authorization);
  Doc null_auth = renew_response();
  // An explicit null must give a value equal to the one read without the key.
  null_auth["authorization"] = nullptr;
  EXPECT_EQ(read_ok<RenewParticipantResponse>(null_auth), without);
  Doc with_auth = renew_response();
  with_auth["authorization"] = signed_message();
  EXPECT_EQ(read_ok<RenewParticipantResponse>(with_auth).authorization->key_id, "k1");
  Doc empty = renew_response();
  empty["peer_authorizations"] = Doc::array();
  EXPECT_EQ(outcome<RenewParticipantResponse>(empty), "ok");
  // With both lists gone, the error names the first missing one in field order. The absent
  // authorization comes earlier still but is optional, so it is not reported.
  Doc missing = renew_response();
  missing.erase("peer_authorizations");
  missing.erase("signing_keys");
  EXPECT_EQ(outcome<RenewParticipantResponse>(missing), "missing field `peer_authorizations`");
  // Array form at two levels: null for the authorization, the lease time, no peer authorizations,
  // then the RTC configuration as its own array of expiry, servers and policy, and last the empty
  // key list.
  EXPECT_EQ(outcome<RenewParticipantResponse>(
                R"([null,"2024-05-01T08:32:00Z",[],["2024-05-01T09:30:00Z",[],"relay"],[]])"),
            "ok");
}

TEST(ParticipantRequests, WriteExactlyTheMembersThatAreSet) {
  CreateParticipantRequest join;
  join.client_name = "marquen-norla-desktop";
  join.offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
  join.public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  // The unset permissions and read_only do not appear, not even as null. Line breaks in the offer
  // are escaped as \r\n.
  EXPECT_EQ(json::to_json(join),
            R"({"client_name":"marquen-norla-desktop","offer":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n",)"
            R"("public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="})");
  // False is a set value, so it must now be written.
  join.read_only = false;
  // Given against the enumerator order, to show that the caller's order is kept.
  join.permissions = {PermissionScope::ssh_agent_use, PermissionScope::files_transfer};
  EXPECT_EQ(json::to_json(join),
            R"({"client_name":"marquen-norla-desktop","offer":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n",)"
            R"("permissions":["norla:ssh_agent.use","norla:files.transfer"],)"
            R"("public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","read_only":false})");

  EXPECT_EQ(json::to_json(RenewParticipantRequest{}), "{}");
  EXPECT_EQ(json::to_json(RenewParticipantRequest{std::vector<SignedMessage>{}}),
            R"({"peer_authorizations":[]})");
  // One byte of value 1 encodes as "AQ==" with two padding characters; the empty signature is
  // still written, as "".
  SignedMessage one{"k1", base::Bytes::copy_from(std::string_view("\x01")), base::Bytes()};
  EXPECT_EQ(json::to_json(RenewParticipantRequest{std::vector<SignedMessage>{one}}),
            R"({"peer_authorizations":[{"key_id":"k1","message":"AQ==","signature":""}]})");
}

TEST(PermissionScope, NamesAreTheServiceScopes) {
  std::vector<std::string_view> names;
  // Lists all nine enumerators in declaration order, so a swapped or shifted text in describe
  // shows up here. A new enumerator must be added by hand to both lists.
  for (auto p : {PermissionScope::files_transfer, PermissionScope::clipboard_use,
                 PermissionScope::terminal_use, PermissionScope::ports_forward,
                 PermissionScope::devices_use, PermissionScope::printing_use,
                 PermissionScope::ssh_agent_use, PermissionScope::privilege_approve,
                 PermissionScope::logs_read}) {
    names.push_back(json::name_of(p));
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "norla:files.transfer", "norla:clipboard.use", "norla:terminal.use",
                       "norla:ports.forward", "norla:devices.use", "norla:printing.use",
                       "norla:ssh_agent.use", "norla:privilege.approve", "norla:logs.read"}));
}

TEST(MigrationStep, CheckpointIsCanonicalBase64) {
  EXPECT_EQ(read_ok<MigrationStep>(R"({"checkpoint":"AQI="})").checkpoint.to_vector(),
            (std::vector<std::uint8_t>{1, 2}));
  // An empty text is a valid checkpoint of zero bytes, and the unknown member "step" is skipped.
  EXPECT_EQ(read_ok<MigrationStep>(R"({"checkpoint":"","step":3})").checkpoint.size(), 0u);
  struct Case {
    std::string_view doc, want;
  };
  for (auto c : {
           Case{R"({"checkpoint":"AQI"})", "invalid base64: invalid length: 3 is not a multiple of 4"},
           Case{R"({"checkpoint":"-_8="})", "invalid base64: invalid character `-` at offset 0"},
           Case{R"({"checkpoint":"AQJ="})",
                "invalid base64: invalid last character `J` at offset 2: its spare bits are not zero"},
           Case{R"({"checkpoint":null})", "invalid type: null, expected a base64 string"},
           Case{R"({})", "missing field `checkpoint`"},
           Case{R"([])", "invalid length 0, expected struct MigrationStep with 1 element"},
       }) {
    EXPECT_EQ(outcome<MigrationStep>(c.doc), c.want) << c.doc;
  }
  EXPECT_EQ(json::to_json(MigrationStep{}), R"({"checkpoint":""})");
  // These bytes are chosen because they encode to both + and /, the characters in which the
  // standard and URL-safe alphabets differ.
  EXPECT_EQ(json::to_json(MigrationStep{base::Bytes::copy_from(std::string_view("\xfb\xff"))}),
            R"({"checkpoint":"+/8="})");
}

TEST(ParticipantResources, RoundTrip) {
  auto created = read_ok<CreateParticipantResponse>(create_response());
  // One candidate with sdp_mid and one without, to cover both states of the optional.
  created.peer_connection.candidates = {{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0"},
                                        {"candidate:2 1 udp 1 10.0.0.2 5000 typ host", std::nullopt}};
  // Initialised by member order, which puts the credential first and the username last. The server
  // from the fixture has neither, so both kinds are covered.
  created.rtc_configuration.ice_servers.push_back({"secret", {"turn:t.example.net"}, "u"});
  expect_round_trip(created);
  auto renewed = read_ok<RenewParticipantResponse>(renew_response());
  // Fills the optional that the fixture leaves empty.
  renewed.authorization = created.authorization;
  expect_round_trip(renewed);
  expect_round_trip(created.participant);
  // Every optional is set here, including read_only as true; the order is that of the struct's
  // members.
  CreateParticipantRequest join{"c", "o", std::vector<PermissionScope>{PermissionScope::logs_read},
                                "k", true};
  expect_round_trip(join);
  expect_round_trip(RenewParticipantRequest{renewed.peer_authorizations});
  expect_round_trip(MigrationStep{base::Bytes::copy_from(std::string_view("checkpoint"))});
}

}  // namespace
}  // namespace norla::v1
