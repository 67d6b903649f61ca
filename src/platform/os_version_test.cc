#include "platform/os_version.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RunningDistribution, IsTheOsReleaseIdAndVersionId) {
  struct Case {
    const char* text;
    Distribution expected;
  };
  for (const Case& c : {
           Case{"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", {"debian", "12"}},
           Case{"ID=ubuntu\nID_LIKE=debian\nVERSION_ID='22.04'", {"ubuntu", "22.04"}},
           // Rolling: no VERSION_ID (VERSION and BUILD_ID are not it).
           Case{"ID=arch\nBUILD_ID=rolling\nPRETTY_VERSION_ID=1\nVERSION=\"trixie/sid\"\n", {"arch", ""}},
           // Without an ID the system is "linux".
           Case{"VERSION_ID=1\nID=\n", {"linux", "1"}},
           Case{"", {"linux", ""}},
       }) {
    EXPECT_EQ(os_release_distribution(c.text), c.expected) << c.text;
  }
  auto running = running_distribution();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->id.empty());
}

}  // namespace
}  // namespace platform
