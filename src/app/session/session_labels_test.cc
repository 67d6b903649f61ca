#include "app/session/session_labels.h"

#include <gtest/gtest.h>

#include <set>

namespace app::session {
namespace {

TEST(ShortenDottedNames, CutsTheTrailingPartsAllShare) {
  struct Case {
    std::vector<std::string_view> names;
    std::vector<std::string> shortened;
  };
  const Case cases[] = {
      {{"w1.lab.corp", "w2.lab.corp"}, {"w1", "w2"}},
      {{"p.q", "p.q"}, {"p", "p"}},          // at least one part stays; equal stays equal
      {{"p", "r.q"}, {"p", "r.q"}},          // the shortest has one part
      {{"a.b.c", "x.c"}, {"a.b", "x"}},
      {{"a.lab.corp", "b.dev.corp"}, {"a.lab", "b.dev"}},
      {{"", "a.b"}, {"", "a.b"}},            // an empty name is one empty part
      {{"a..c", "b..c"}, {"a", "b"}},        // empty parts compare like any other
      {{"x.y"}, {"x"}},
      {{"host.example", "host.example", "other.example"}, {"host", "host", "other"}},
      {{"a.p.y", "b.q.y"}, {"a.p", "b.q"}},
      {{"host"}, {"host"}},
      {{"A.x", "b.X"}, {"A.x", "b.X"}},  // parts compare exactly
      {{"a..", "b.."}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten_dotted_names(c.names), c.shortened) << c.names.front();
  }
}

TEST(SessionLabelTable, OnlyShownMachinesOfTheTableCountAndTwoAreNeeded) {
  std::vector<MachineName> machines{{"m1", "w1.lab.corp"}, {"m2", "w2.lab.corp"}, {"m3", "build.dev.corp"}};
  auto shown = [](std::set<std::string> ids) {
    return [ids = std::move(ids)](std::string_view id) { return ids.contains(std::string(id)); };
  };
  using Table = std::map<std::string, std::string, std::less<>>;
  EXPECT_EQ(session_label_table(machines, shown({"m1", "m2"})), (Table{{"m1", "w1"}, {"m2", "w2"}}));
  EXPECT_EQ(session_label_table(machines, shown({"m1"})), Table{});
  // A third machine recomputes against all three names.
  EXPECT_EQ(session_label_table(machines, shown({"m1", "m2", "m3"})),
            (Table{{"m1", "w1.lab"}, {"m2", "w2.lab"}, {"m3", "build.dev"}}));
  // A machine outside the table never counts.
  EXPECT_EQ(session_label_table(machines, shown({"m1", "unknown"})), Table{});
}

}  // namespace
}  // namespace app::session
