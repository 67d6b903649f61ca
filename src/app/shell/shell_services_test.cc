/*
 * Checks the label shortening against a table of name lists and the labels expected for them, in
 * the same order.
 */
#include "app/shell/shell_services.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

TEST(ShortenDottedNames, DropsOnlyTheSharedTail) {
  using Names = std::vector<std::string>;
  struct Case {
    Names names;
    Names labels;
  };
  const Case cases[] = {
      {{"a.x.y", "b.x.y"}, {"a", "b"}},
      {{"a.p.y", "b.q.y"}, {"a.p", "b.q"}},
      {{"h.x.y"}, {"h"}},
      {{"host"}, {"host"}},
      {{"p.q", "r"}, {"p.q", "r"}},  // the shortest has one part: nothing goes
      {{"a.b", "a.b"}, {"a", "a"}},
      {{"A.x", "b.X"}, {"A.x", "b.X"}},  // parts compare exactly
      {{"a..", "b.."}, {"a", "b"}},
      {{}, {}},
  };
  // The rows share this one expectation, so the input is printed to tell which of them failed.
  for (const Case& c : cases) EXPECT_EQ(shorten_dotted_names(c.names), c.labels) << ::testing::PrintToString(c.names);
}

}  // namespace
}  // namespace app::shell
