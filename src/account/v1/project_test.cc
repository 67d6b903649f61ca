/*
 * Checks how project, grant, access list and query values are read from JSON and written to it,
 * and how a project and a grant become a summary. Two builders give valid documents; a test reads
 * one unchanged, or spoils a single key in a fresh copy and compares the text from `outcome`,
 * which is "ok" for a document that reads. Error texts are compared whole, so rewording a codec
 * message fails these tests just as a change in behaviour does.
 */
#include "account/v1/project.h"

#include <gtest/gtest.h>

#include "json/testing/resource_testing.h"

namespace account::v1 {
namespace {

using json::testing::Doc;
using json::testing::expect_round_trip;
using json::testing::outcome;
using json::testing::read_ok;

// Parses anew on each call, so a test may edit its document without touching another's. Both
// deletion times are left out, and the id is in upper case, which the first test uses to see how
// an id is written back.
Doc project() {
  return Doc::parse(R"({
    "created_at": "2024-01-01T00:00:00Z",
    "created_by": "user-1",
    "description": "",
    "id": "0123ABCD-89AB-CDEF-0123-456789ABCDEF",
    "name": "Lab",
    "slug": "lab",
    "status": "active",
    "traits": [],
    "updated_at": "2024-05-01T00:00:00Z"
  })");
}

// Leaves out `roles` and `rules`, so they read as empty optionals.
Doc grant() { return Doc::parse(R"({"admin":true,"owner":false})"); }

TEST(ProjectResource, MembersFollowTheirKinds) {
  struct Case {
    const char* key;
    std::optional<Doc> value;  // nullopt: the key is left out
    std::string_view want;
  };
  // A null passes for `deleted_at` but not for `traits`, which has to be present as a list even
  // when it is empty. Variant names match by exact case, and a variant may also be written as an
  // object with a null value, as in the last row. An id of 32 hex digits needs no dashes, while
  // "lab" fails on its length of 3.
  const Case cases[] = {
      {"deleted_at", Doc(nullptr), "ok"},
      {"deletion_requested_at", Doc("2024-05-02T00:00:00Z"), "ok"},
      {"description", std::nullopt, "missing field `description`"},
      {"traits", std::nullopt, "missing field `traits`"},
      {"traits", Doc(nullptr), "invalid type: null, expected a sequence"},
      {"traits", Doc::parse(R"([{"effect":"NoAccess","key":"k","reason":"r","value":"v"}])"), "ok"},
      {"traits", Doc::parse(R"([{"effect":"noaccess","key":"k","reason":"r","value":"v"}])"),
       "unknown variant `noaccess`, expected `NoWrite` or `NoAccess`"},
      {"traits", Doc::parse(R"([{"effect":"NoWrite","reason":"r","value":"v"}])"),
       "missing field `key`"},
      {"id", Doc("0123abcd89abcdef0123456789abcdef"), "ok"},
      {"id", Doc("lab"), "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3"},
      {"id", Doc(7), "invalid type: integer `7`, expected a UUID string"},
      {"status", Doc("Active"), "unknown variant `Active`, expected one of `active`, `deleting`, `deleted`"},
      {"status", Doc("ACTIVE"), "unknown variant `ACTIVE`, expected one of `active`, `deleting`, `deleted`"},
      {"status", Doc::parse(R"({"deleting":null})"), "ok"},
  };
  for (const auto& c : cases) {
    Doc doc = project();
    // Tests whether the row holds a value, not what that value is: `Doc(nullptr)` counts as
    // present, so the key is set to null instead of being erased.
    if (c.value) {
      doc[c.key] = *c.value;
    } else {
      doc.erase(c.key);
    }
    EXPECT_EQ(outcome<ProjectResource>(doc), c.want) << c.key;
  }
  auto p = read_ok<ProjectResource>(project());
  EXPECT_FALSE(p.deleted_at || p.deletion_requested_at);
  // The document holds this id in upper case; the text form is lower case whatever the input was.
  EXPECT_EQ(p.id.to_string(), "0123abcd-89ab-cdef-0123-456789abcdef");
}

TEST(GrantResource, OnlyTheFlagsAreRequired) {
  auto g = read_ok<GrantResource>(grant());
  EXPECT_TRUE(g.admin);
  EXPECT_FALSE(g.owner || g.roles || g.rules);
  // An explicit null reads the same as an absent key, so the two grants compare equal.
  EXPECT_EQ(read_ok<GrantResource>(R"({"admin":true,"owner":false,"roles":null,"rules":null})"), g);
  // The array form holds the values in key order.
  EXPECT_EQ(read_ok<GrantResource>("[true,false,null,null]"), g);
  // Text is not converted to a flag, even when it spells one.
  EXPECT_EQ(outcome<GrantResource>(R"({"admin":"true","owner":false})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(outcome<GrantResource>(R"({"admin":true})"), "missing field `owner`");
  // The first rule has nothing but its effect, so its lists stay empty optionals, which differ
  // from lists with no entries.
  auto r = read_ok<GrantResource>(
      R"({"admin":false,"owner":true,"rules":[{"effect":"deny"},{"effect":"allow","permissions":["p"],"resources":[{"id":"1","type":"machine"}]}]})");
  EXPECT_EQ(r.rules->at(0).effect, RuleEffect::deny);
  EXPECT_FALSE(r.rules->at(0).permissions || r.rules->at(0).resources);
  EXPECT_EQ(outcome<RuleResource>(R"({"effect":"Allow"})"),
            "unknown variant `Allow`, expected `allow` or `deny`");
  EXPECT_EQ(outcome<RuleResource>(R"({"effect":"Deny"})"),
            "unknown variant `Deny`, expected `allow` or `deny`");
}

TEST(ProjectAccessList, PagesAndPagination) {
  // The additional braces around the grant and project pairs make `items` a list holding one
  // object; the size check below relies on it.
  Doc list = {{"items", {{{"grant", grant()}, {"project", project()}}}},
              {"pagination", {{"page", 1}, {"page_size", 20}, {"total_count", 1}}}};
  EXPECT_EQ(read_ok<ProjectAccessList>(list).items.size(), 1u);
  // Page 3 with no items reads well: the reader does not weigh the page number against the list,
  // and `total_count` may be absent.
  auto empty = read_ok<ProjectAccessList>(R"({"items":[],"pagination":{"page":3,"page_size":20}})");
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.pagination.page, 3);
  EXPECT_FALSE(empty.pagination.total_count);
  EXPECT_EQ(outcome<ProjectAccessList>(R"({"items":[]})"), "missing field `pagination`");
  EXPECT_EQ(outcome<ProjectAccessList>(R"({"items":null,"pagination":{"page":1,"page_size":20}})"),
            "invalid type: null, expected a sequence");
  struct Case {
    std::string_view doc, want;
  };
  // A whole number written as 1.0 still counts as floating point and is refused.
  // 9223372036854775808 is 2^63, one more than an i64 can hold, so its error speaks of the value
  // and not the type. Page 0 and size -20 pass, so range checks are left to whoever uses the
  // numbers.
  for (auto c : {
           Case{R"({"page":1.0,"page_size":20})", "invalid type: floating point `1.0`, expected i64"},
           Case{R"({"page":1,"page_size":20.5})", "invalid type: floating point `20.5`, expected i64"},
           Case{R"({"page":9223372036854775808,"page_size":20})",
                "invalid value: integer `9223372036854775808`, expected i64"},
           Case{R"({"page":0,"page_size":-20,"total_count":null})", "ok"},
       }) {
    EXPECT_EQ(outcome<OffsetPagination>(c.doc), c.want) << c.doc;
  }
  Doc bad_item = list;
  bad_item["items"][0]["project"].erase("updated_at");
  // The message names the innermost field alone, without saying which item or project it was
  // missing from.
  EXPECT_EQ(outcome<ProjectAccessList>(bad_item), "missing field `updated_at`");
}

TEST(ProjectQuery, WritesOnlyWhatIsSet) {
  // Unset members are left out and not written as null, so a default query gives an empty object.
  EXPECT_EQ(json::to_json(ProjectQuery{}), "{}");
  EXPECT_EQ(json::to_json(ProjectQuery{"abc", 1, 20, std::nullopt}),
            R"({"keyword":"abc","page":1,"page_size":20})");
  EXPECT_EQ(json::to_json(ProjectQuery{std::nullopt, 1, 20, std::nullopt}),
            R"({"page":1,"page_size":20})");
  // Statuses keep the order of the vector, and a negative page is written as it stands.
  EXPECT_EQ(json::to_json(ProjectQuery{
                std::nullopt, -1, std::nullopt,
                std::vector<ProjectStatus>{ProjectStatus::deleted, ProjectStatus::active}}),
            R"({"page":-1,"statuses":["deleted","active"]})");
}

TEST(ProjectSummary, TakesTheProjectTextsAndTheGrantFlags) {
  auto p = read_ok<ProjectResource>(project());
  p.description = "d";
  // `p` is passed by value, so the strings moved out inside the call belong to a copy and `p` can
  // be used again below.
  auto summary = summarize_project(p, GrantResource{.admin = true, .owner = true});
  EXPECT_EQ(summary, (ProjectSummary{"0123abcd-89ab-cdef-0123-456789abcdef", "Lab", "lab", "d",
                                     false, true, true}));
  p.traits = {{ProjectTraitEffect::no_write, "k", "r", "v"}};
  EXPECT_FALSE(summarize_project(p, {}).no_access);
  // The blocking trait comes second, after a `no_write` one, so the search has to go beyond the
  // first entry to find it.
  p.traits.push_back({ProjectTraitEffect::no_access, "billing", "unpaid", "true"});
  EXPECT_TRUE(summarize_project(p, {}).no_access);
}

TEST(ProjectResources, RoundTrip) {
  auto p = read_ok<ProjectResource>(project());
  p.deleted_at = base::Timestamp{1, 2};
  p.deletion_requested_at = base::Timestamp{3, 4};
  p.status = ProjectStatus::deleted;
  p.traits = {{ProjectTraitEffect::no_access, "k", "r", "v"}};
  // Fills the optionals at both levels, the grant's and the rule's, which the other tests mostly
  // leave empty.
  GrantResource g{false, true, std::vector<std::string>{"viewer"},
                  std::vector<RuleResource>{{RuleEffect::deny, std::vector<std::string>{"p"},
                                             std::vector<ResourceRefResource>{{"1", "machine"}}}}};
  expect_round_trip(ProjectAccessList{{{g, p}}, {2, 20, 41}});
  expect_round_trip(ProjectQuery{"k", 2, 20, std::vector<ProjectStatus>{ProjectStatus::deleting}});
}

}  // namespace
}  // namespace account::v1
