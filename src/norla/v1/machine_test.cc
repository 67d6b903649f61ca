/*
 * Checks how machines and pages of machines are read from JSON and written back. A complete, valid
 * machine document is the common starting point; the cases copy it, change one member and compare
 * the outcome, which is "ok" or the exact error text. Tests that need the parsed value use read_ok
 * instead. The error texts are compared in full, so rewording a reader message breaks these tests.
 */
#include "norla/v1/machine.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace norla::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// Sets every member, the optional operating system included, so a case can remove or replace any
// key. It returns a new document on each call, so changes never leak between tests.
Doc machine() {
  return Doc::parse(R"({
    "agent_version": "1.8.0",
    "architecture": "x86_64",
    "created_at": "2024-01-01T00:00:00Z",
    "directory_synced": true,
    "features": [{"details": [], "name": "marquen.norla.virtualdesktop.host.v1", "reason": "", "state": "available"}],
    "hostname": "build-01",
    "id": "00112233-4455-6677-8899-aabbccddeeff",
    "kernel_release": "6.1.0-18-amd64",
    "name": "Build server",
    "online": true,
    "operating_system": {"id": "debian", "pretty_name": "Debian GNU/Linux 12", "version_id": "12"},
    "public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
    "updated_at": "2024-05-01T08:30:00.25+08:00"
  })");
}

// Taking a vector keeps "items" an array even when it is empty. The total is passed separately and
// need not match the number of items.
Doc page(std::vector<Doc> items, std::int64_t total) {
  return {{"items", items}, {"page", 1}, {"page_size", 100}, {"total_count", total}};
}

TEST(MachineResource, ReadsEveryMember) {
  auto m = read_ok<MachineResource>(machine());
  EXPECT_EQ(m.name, "Build server");
  EXPECT_EQ(m.operating_system->pretty_name, "Debian GNU/Linux 12");
  EXPECT_EQ(m.features.at(0).state, MachineFeatureState::available);
  // The fixture's 08:30 at offset +08:00 is 00:30 in UTC; the quarter second is kept without
  // trailing zeros.
  EXPECT_EQ(base::format_rfc3339(m.updated_at), "2024-05-01T00:30:00.25Z");
}

TEST(MachineResource, OptionalAndRequiredMembers) {
  struct Case {
    const char* key;
    std::optional<Doc> value;  // nullopt: the key is left out
    std::string_view want;
  };
  // Absent and null are equal only for the optional member. For public_key they give two different
  // errors, and for features null is not an empty list. An enum value also reads as an object with
  // the variant as its key and null as its value.
  const Case cases[] = {
      {"operating_system", std::nullopt, "ok"},
      {"operating_system", Doc(nullptr), "ok"},
      {"operating_system", Doc::parse(R"({"id":"debian","pretty_name":"Debian"})"),
       "missing field `version_id`"},
      {"operating_system", Doc::parse(R"(["debian","Debian","12"])"), "ok"},
      {"public_key", std::nullopt, "missing field `public_key`"},
      {"public_key", Doc(nullptr), "invalid type: null, expected a string"},
      {"features", std::nullopt, "missing field `features`"},
      {"features", Doc::array(), "ok"},
      {"features", Doc::parse(R"([{"details":[],"name":"x","reason":"","state":"Available"}])"),
       "unknown variant `Available`, expected `available` or `unavailable`"},
      {"features", Doc::parse(R"([{"details":[],"name":"x","reason":"","state":{"available":null}}])"),
       "ok"},
      {"features", Doc::parse(R"([{"details":null,"name":"x","reason":"","state":"available"}])"),
       "invalid type: null, expected a sequence"},
      {"id", Doc("build-01"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 8"},
      {"created_at", Doc("2024-01-01T00:00:00"), "invalid date-time: missing offset"},
      {"online", Doc(1), "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so exactly one member differs from the valid document.
    Doc doc = machine();
    if (c.value) {
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(outcome<MachineResource>(doc), c.want) << c.key;
  }
  // Hex digits in a UUID compare by value, so the upper-case spelling gives an equal machine.
  Doc upper = machine();
  upper["id"] = "00112233-4455-6677-8899-AABBCCDDEEFF";
  EXPECT_EQ(read_ok<MachineResource>(upper), read_ok<MachineResource>(machine()));
}

TEST(MachineResource, ArrayFormHasThirteenElements) {
  // Elements follow the field order of describe: the null in eleventh place is operating_system.
  // The UUID is written here without hyphens, its 32-character form.
  constexpr std::string_view kThirteen =
      R"(["1.8.0","x86_64","2024-01-01T00:00:00Z",false,[],"h","00112233445566778899aabbccddeeff",)"
      R"("k","n",false,null,"key","2024-01-01T00:00:00Z"])";
  auto m = read_ok<MachineResource>(kThirteen);
  EXPECT_FALSE(m.operating_system);
  std::string twelve(kThirteen);
  // The last comma stands before updated_at, so the cut removes that element and the closing
  // bracket, which is then put back.
  twelve.erase(twelve.rfind(','));
  twelve += "]";
  EXPECT_EQ(outcome<MachineResource>(twelve),
            "invalid length 12, expected struct MachineResource with 13 elements");
  EXPECT_EQ(outcome<MachineResource>(R"("build-01")"),
            "invalid type: string \"build-01\", expected struct MachineResource");
}

TEST(MachineList, OneFaultyMachineOrFeatureRefusesThePage) {
  EXPECT_EQ(read_ok<MachineList>(page({machine(), machine()}, 2)).items.size(), 2u);
  EXPECT_EQ(outcome<MachineList>(page({}, 0)), "ok");
  Doc bad = page({machine(), machine()}, 2);
  // The fault sits in the second machine, after a first one that reads well, to show that no
  // partial page is returned.
  bad["items"][1]["features"][0]["state"] = "degraded";
  EXPECT_EQ(outcome<MachineList>(bad),
            "unknown variant `degraded`, expected `available` or `unavailable`");
  Doc no_os_version = page({machine()}, 1);
  no_os_version["items"][0]["operating_system"].erase("version_id");
  EXPECT_EQ(outcome<MachineList>(no_os_version), "missing field `version_id`");
  Doc big = page({}, 0);
  // This is 2^63, one more than a signed 64-bit integer holds; the suffix keeps the literal
  // unsigned.
  big["total_count"] = 9223372036854775808ull;
  EXPECT_EQ(outcome<MachineList>(big),
            "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(MachineResources, RoundTrip) {
  auto m = read_ok<MachineResource>(machine());
  // Adds the other state and a non-empty details list, which the fixture lacks.
  m.features.push_back({{"no GPU", "headless"}, "marquen.norla.host.v1", "r",
                        MachineFeatureState::unavailable});
  expect_round_trip(m);
  // The machine was checked with a system above; without one it covers the empty optional, nested
  // inside a list.
  m.operating_system.reset();
  expect_round_trip(MachineList{{m, m}, 3, 100, 250});
}

}  // namespace
}  // namespace norla::v1
