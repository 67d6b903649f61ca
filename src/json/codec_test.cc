/*
 * Checks the JSON codec through `from_json` and `to_json`, using small record types whose
 * `describe` overloads name their fields. Many object-form cases take the valid document `kFull`,
 * swap the text of one member with `patch`, and compare the result of `outcome`: "ok" or the exact
 * error text. Because those texts carry a line and column, the byte layout of `kFull` is part of
 * what the cases expect. Other tests cover the array form, the forms of an enumeration and the
 * written text, which is also compared with a dump by nlohmann::json.
 */
#include "json/codec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace sample {

// A record with one field of every kind, to test the rules apart from any
// service resource.
enum class Color { red, green, light_blue };
// The tag argument carries `Color`, so argument-dependent lookup also searches namespace `sample`
// and an unqualified call from another namespace can find this overload.
constexpr auto describe(std::type_identity<Color>) {
  // Only names are passed, so position ties each one to its enumerator: "light-blue" stands third,
  // as `light_blue` does. Reordering one list without the other would change what is read and
  // written.
  return json::enumeration<Color>("Color", "red", "green", "light-blue");
}

// Pairs a required member with an optional one, so that nested objects and arrays of objects
// exercise both rules.
struct Inner {
  std::string name;
  std::optional<std::int64_t> size;
  friend bool operator==(const Inner&, const Inner&) = default;
};
constexpr auto describe(std::type_identity<Inner>) {
  using json::field;
  return json::record("Inner", field("name", &Inner::name), field("size", &Inner::size));
}

// `aliases`, `inner` and `note` are optional and the other eight members are required. The members
// stand in alphabetical order, which the comparison with a key-sorted dump at the end depends on.
struct Sample {
  std::optional<std::vector<std::string>> aliases;
  base::Bytes blob;
  // Value initialisation gives the enumerator with value zero, `red`, which the test that writes a
  // default record expects.
  Color color{};
  std::int64_t count = 0;
  base::Uuid id;
  std::optional<Inner> inner;
  std::vector<Inner> items;
  std::optional<std::string> note;
  bool on = false;
  std::uint64_t size = 0;
  base::Timestamp when;
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto describe(std::type_identity<Sample>) {
  using json::field;
  // This order decides the order of written members, the positions in the array form and which
  // missing member is reported first. The names are separate strings, so renaming a C++ member
  // leaves the JSON key as it was.
  return json::record(
      "Sample", field("aliases", &Sample::aliases), field("blob", &Sample::blob),
      field("color", &Sample::color), field("count", &Sample::count), field("id", &Sample::id),
      field("inner", &Sample::inner), field("items", &Sample::items), field("note", &Sample::note),
      field("on", &Sample::on), field("size", &Sample::size), field("when", &Sample::when));
}

// A single optional field gives the edge cases of a record: it can be written as `{}`, and its
// length error needs the singular "1 element".
struct Single {
  std::optional<std::string> reason;
  friend bool operator==(const Single&, const Single&) = default;
};
constexpr auto describe(std::type_identity<Single>) {
  return json::record("Single", json::field("reason", &Single::reason));
}

}  // namespace sample

namespace json {
namespace {

using sample::Color;
using sample::Inner;
using sample::Sample;

// Folds success and failure into one string, so a table can hold both kinds of case. A success
// says nothing about the value that was read; tests that care compare it separately.
template <typename T>
std::string outcome(std::string_view doc) {
  auto r = from_json<T>(doc);
  return r ? "ok" : r.error().message();
}

// A valid Sample with every field present; `patch` replaces the text of one
// member (key and value) so that each case shows only what it changes.
constexpr std::string_view kFull =
    R"({"aliases":["a","b"],"blob":"AQID","color":"green","count":-7,)"
    R"("id":"00112233-4455-6677-8899-aabbccddeeff","inner":{"name":"n","size":3},)"
    R"("items":[{"name":"x"}],"note":"hi","on":true,"size":18446744073709551615,)"
    R"("when":"2024-03-01 07:59:59.5+08:00"})";

// Returns `kFull` with one member replaced by any text, even by several members or malformed ones.
// For example, `count` with `"count":null` turns `"count":-7,` into `"count":null,` and leaves the
// rest alone.
std::string patch(std::string_view key, std::string_view replacement) {
  std::string doc(kFull);
  // The quotes and colon make this match a key and not a string value. `"size":` occurs twice,
  // inside `inner` and at the top level, which is why the search runs from the end.
  std::string needle = "\"" + std::string(key) + "\":";
  auto start = doc.rfind(needle);  // the top-level member comes last
  EXPECT_NE(start, std::string::npos) << key;
  // The member ends at the "," or "}" that closes its value at depth zero.
  std::size_t i = start + needle.size();
  // Counts brackets opened within the value. For `items`, `[{` raises it to 2 and `}]` brings it
  // back to 0, so the comma after that ends the member.
  int depth = 0;
  bool in_string = false;
  for (; i < doc.size(); ++i) {
    char c = doc[i];
    if (in_string) {
      // Steps over the escaped byte, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if ((c == '}' || c == ']') && depth > 0) --depth;
    else if ((c == ',' || c == '}') && depth == 0) break;
  }
  std::string rest = doc.substr(i);
  // `kFull` has no whitespace between tokens, so `rest` begins with the separator or the closing
  // brace itself.
  if (replacement.empty()) {
    // Dropping the member: also drop one separating comma.
    if (rest[0] == ',') return doc.substr(0, start) + rest.substr(1);
    // A brace here means that the last member was dropped, so the comma to remove is the one
    // before it.
    std::string head = doc.substr(0, start);
    if (head.back() == ',') head.pop_back();
    return head + rest;
  }
  return doc.substr(0, start) + std::string(replacement) + rest;
}

TEST(Codec, ReadsEveryKind) {
  auto s = from_json<Sample>(kFull);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->aliases, (std::vector<std::string>{"a", "b"}));
  // "AQID" is the Base64 text of the bytes 01 02 03.
  EXPECT_EQ(s->blob.to_vector(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(s->color, Color::green);
  EXPECT_EQ(s->count, -7);
  EXPECT_EQ(s->id.to_string(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(s->inner, (Inner{"n", 3}));
  EXPECT_EQ(s->items, (std::vector<Inner>{{"x", std::nullopt}}));
  EXPECT_EQ(s->note, "hi");
  EXPECT_TRUE(s->on);
  EXPECT_EQ(s->size, UINT64_MAX);
  // 07:59:59.5 on 1 March at +08:00 is eight hours later than UTC, so the instant falls on 29
  // February, a day that exists because 2024 is a leap year.
  EXPECT_EQ(base::format_rfc3339(s->when), "2024-02-29T23:59:59.5Z");
}

// A column counts the bytes up to and including the one where reading stopped. In `kFull` the
// value of `count` starts after 59 bytes, so a `null` there ends at column 63. Changing the length
// of a member in `kFull` moves the columns of the cases behind it.
TEST(Codec, ObjectFormRules) {
  struct Case {
    // Owns its text, because `patch` returns temporaries that a view would outlive.
    std::string doc;
    std::string want;
  };
  // A missing member is reported at the closing brace, when the whole object has been seen:
  // without the 14 bytes of `"blob":"AQID",` the brace moves from column 246 to 232. A duplicate
  // is reported at the colon after the second key, before its value is read, and a first value of
  // null counts as a meeting too.
  std::vector<Case> cases = {
      // Optional members: absent and null are the same.
      {patch("aliases", ""), "ok"},
      {patch("aliases", R"("aliases":null)"), "ok"},
      {patch("note", R"("note":null)"), "ok"},
      {patch("inner", R"("inner":null)"), "ok"},
      // Unknown keys are skipped whatever they hold.
      {patch("on", R"("on":true,"created_by":{"a":[[{"b":null}],1.5e9,"\u00e9"]},"On":"x")"), "ok"},
      // A key spelt with an escape is the key it spells.
      {patch("note", R"("n\u006fte":"hi")"), "ok"},
      // Case matters: "Note" is unknown, and "on" is then missing.
      {patch("on", R"("On":true)"), "missing field `on` at line 1 column 246"},
      // Required members: missing (the first in declaration order), null, duplicates.
      {patch("blob", ""), "missing field `blob` at line 1 column 232"},
      {R"({"when":"2024-01-01T00:00:00Z"})", "missing field `blob` at line 1 column 31"},
      {patch("count", R"("count":null)"), "invalid type: null, expected i64 at line 1 column 63"},
      {patch("on", R"("on":true,"on":true)"), "duplicate field `on` at line 1 column 186"},
      {patch("note", R"("note":null,"note":null)"), "duplicate field `note` at line 1 column 178"},
      // Values of the wrong kind.
      {patch("items", R"("items":null)"), "invalid type: null, expected a sequence at line 1 column 148"},
      {patch("items", R"("items":[])"), "ok"},
      {patch("items", R"("items":[{"name":"x"},])"), "trailing comma at line 1 column 159"},
      {patch("items", R"("items":[{"name":"x"},{}])"), "missing field `name` at line 1 column 160"},
      {patch("inner", R"("inner":"n")"), "invalid type: string \"n\", expected struct Inner at line 1 column 117"},
      {patch("on", R"("on":"true")"), "invalid type: string \"true\", expected a boolean at line 1 column 182"},
      {patch("id", R"("id":7)"), "invalid type: integer `7`, expected a UUID string at line 1 column 68"},
      {patch("id", R"("id":"00112233-4455-6677-8899-aabbccddeef")"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 35 at "
       "line 1 column 104"},
      {patch("when", R"("when":"2023-02-29T00:00:00Z")"),
       "invalid date-time: day out of range for the month at line 1 column 238"},
      {patch("when", R"("when":"2024-02-29T00:00:00+08")"),
       "invalid date-time: expected two digits of offset minutes at line 1 column 240"},
      {patch("blob", R"("blob":"AQI")"),
       "invalid base64: invalid length: 3 is not a multiple of 4 at line 1 column 33"},
      {patch("blob", R"("blob":"AQ-D")"),
       "invalid base64: invalid character `-` at offset 2 at line 1 column 34"},
      {patch("size", R"("size":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 190"},
      // Not an object at all.
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"{}", "missing field `blob` at line 1 column 2"},
  };
  // The document is printed on failure, since the loop would otherwise not show which case broke.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<Sample>(c.doc), c.want) << c.doc;
  }
}

TEST(Codec, OptionalNullReadsAsAbsent) {
  // Comparing the whole records also shows that the two spellings differ in no other member.
  auto a = from_json<Sample>(patch("inner", ""));
  auto b = from_json<Sample>(patch("inner", R"("inner":null)"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->inner);
  EXPECT_EQ(*a, *b);
}

// The array carries no keys, so position alone decides which field takes a value. Nested records
// may use the form too, as `["n",3]` does for `inner`.
TEST(Codec, ArrayFormHoldsTheValuesInDeclarationOrder) {
  constexpr std::string_view kArray =
      R"([["a","b"],"AQID","green",-7,"00112233-4455-6677-8899-aabbccddeeff",)"
      R"(["n",3],[["x",null]],"hi",true,18446744073709551615,"2024-02-29T23:59:59.5Z"])";
  // The two documents spell the time with different offsets but name the same instant, so the
  // records must compare equal.
  auto from_array = from_json<Sample>(kArray);
  auto from_object = from_json<Sample>(kFull);
  ASSERT_TRUE(from_array) << from_array.error().message();
  EXPECT_EQ(*from_array, *from_object);

  // Null fills the positions of the three optional fields. The position itself cannot be left out,
  // and the UUID is accepted without hyphens.
  EXPECT_EQ(outcome<Sample>(R"([null,"","red",0,"00112233445566778899aabbccddeeff",null,[],null,false,0,"2024-01-01T00:00:00Z"])"),
            "ok");
  // Ten values are too few even though only the last is absent; the error points at the closing
  // bracket.
  EXPECT_EQ(outcome<Sample>(R"([null,"","red",0,"00112233445566778899aabbccddeeff",null,[],null,false,0])"),
            "invalid length 10, expected struct Sample with 11 elements at line 1 column 73");
  // A twelfth value is refused at its first byte, column 97, right after the comma.
  EXPECT_EQ(outcome<Sample>(R"([null,"","red",0,"00112233445566778899aabbccddeeff",null,[],null,false,0,"2024-01-01T00:00:00Z",1])"),
            "trailing characters at line 1 column 97");
  // Same column as the case above, but a bracket after the comma gives a different error.
  EXPECT_EQ(outcome<Sample>(R"([null,"","red",0,"00112233445566778899aabbccddeeff",null,[],null,false,0,"2024-01-01T00:00:00Z",])"),
            "trailing comma at line 1 column 97");
  // A required position holding null is a wrong type, as in the object form.
  EXPECT_EQ(outcome<Sample>(R"([null,null])"), "invalid type: null, expected a base64 string at line 1 column 10");
  EXPECT_EQ(outcome<Inner>("[]"), "invalid length 0, expected struct Inner with 2 elements at line 1 column 2");
  // Checks the singular wording; every other length message here has a plural.
  EXPECT_EQ(outcome<sample::Single>("[]"),
            "invalid length 0, expected struct Single with 1 element at line 1 column 2");
}

// A name may stand as a plain string or as the sole key of an object whose value is null. A map
// with a second key is refused at that key's colon, column 20 in the case below.
TEST(Codec, EnumerationForms) {
  struct Case {
    // Views are enough here because the texts are string literals, which live as long as the
    // program.
    std::string_view doc, want;
  };
  for (auto c : {
           Case{R"("light-blue")", "ok"},
           Case{R"({"light-blue":null})", "ok"},
           Case{R"( { "red" : null } )", "ok"},
           Case{R"("Red")", "unknown variant `Red`, expected one of `red`, `green`, `light-blue` at line 1 column 5"},
           Case{R"({"blue":null})", "unknown variant `blue`, expected one of `red`, `green`, `light-blue` at line 1 column 8"},
           Case{R"({"red":1})", "invalid type: integer `1`, expected null at line 1 column 8"},
           Case{R"({"red":null,"green":null})", "invalid type: map with more than one member, expected enum Color at line 1 column 20"},
           Case{R"({})", "invalid type: empty map, expected enum Color at line 1 column 2"},
           Case{R"({"red":null,})", "trailing comma at line 1 column 13"},
           Case{R"({1:null})", "key must be a string at line 1 column 2"},
           Case{R"(1)", "invalid type: integer `1`, expected enum Color at line 1 column 1"},
           Case{R"(["red"])", "invalid type: sequence, expected enum Color at line 1 column 1"},
           Case{R"(null)", "invalid type: null, expected enum Color at line 1 column 4"},
       }) {
    EXPECT_EQ(outcome<Color>(c.doc), c.want) << c.doc;
  }
  // The table above would not notice a name mapped to the wrong enumerator, so the value itself is
  // compared once.
  EXPECT_EQ(*from_json<Color>(R"({"light-blue":null})"), Color::light_blue);
  EXPECT_EQ(name_of(Color::light_blue), "light-blue");
}

TEST(Codec, FailedReadsLeaveNothingBehind) {
  // The failure is in the last member; the result holds no partial value.
  auto r = from_json<std::vector<Inner>>(R"([{"name":"a"},{"name":"b"},{"size":1}])");
  // Two good elements come before the bad one, yet the whole read must count as failed.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, JsonError::Kind::missing);
  // The third object starts at column 28 and is ten bytes long, so its closing brace is at column
  // 37.
  EXPECT_EQ(r.error().message(), "missing field `name` at line 1 column 37");
}

// The time is read with an offset and written in UTC, so the output differs from `kFull` in that
// member.
TEST(Codec, WritesCompactlyInDeclarationOrder) {
  auto s = from_json<Sample>(kFull);
  ASSERT_TRUE(s);
  EXPECT_EQ(to_json(*s),
            R"({"aliases":["a","b"],"blob":"AQID","color":"green","count":-7,)"
            R"("id":"00112233-4455-6677-8899-aabbccddeeff","inner":{"name":"n","size":3},)"
            R"("items":[{"name":"x"}],"note":"hi","on":true,"size":18446744073709551615,)"
            R"("when":"2024-02-29T23:59:59.5Z"})");
  // Absent optional fields are left out altogether, while an empty vector, false and zero are
  // still written.
  Sample bare;
  EXPECT_EQ(to_json(bare),
            R"({"blob":"","color":"red","count":0,"id":"00000000-0000-0000-0000-000000000000",)"
            R"("items":[],"on":false,"size":0,"when":"1970-01-01T00:00:00Z"})");
  EXPECT_EQ(to_json(sample::Single{}), "{}");
  EXPECT_EQ(to_json(sample::Single{"x"}), R"({"reason":"x"})");
}

// Uses values at the edges of their types, since these are where a writer and a reader are
// likeliest to disagree.
TEST(Codec, WrittenTextReadsBackAndMatchesAStockParser) {
  Sample s;
  s.aliases = std::vector<std::string>{"\t\"é\x01\x7f\\/"};
  // Mixes a tab, a quote, a two-byte character, a control byte, 0x7f, a backslash and a slash, to
  // cover bytes that need an escape and bytes that do not.
  s.blob = base::Bytes::copy_from(std::string_view("\0\xff", 2));
  // The explicit length keeps the leading zero byte, which would otherwise end the literal.
  s.color = Color::light_blue;
  s.count = INT64_MIN;
  s.id = *base::Uuid::parse("{FFEEDDCC-BBAA-9988-7766-554433221100}");
  s.inner = Inner{"", INT64_MAX};
  s.items = {Inner{"a", -1}, Inner{"b", std::nullopt}};
  s.on = true;
  s.size = 42;
  s.when = *base::parse_rfc3339("2016-12-31T23:59:60.123Z");
  // `note` was left unset, so this text also shows that an omitted optional member reads back as
  // equal.
  std::string text = to_json(s);
  auto back = from_json<Sample>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // Keys in byte order, compact, the same escapes: a stock parser's own dump
  // of the text is the text itself.
  EXPECT_EQ(nlohmann::json::parse(text).dump(), text);
}

}  // namespace
}  // namespace json
