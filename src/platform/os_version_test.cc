#include "platform/os_version.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DistributionVersion, IsTheOsReleaseVersionId) {
  EXPECT_EQ(os_release_version_id("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(os_release_version_id("VERSION_ID='22.04'"), "22.04");
  EXPECT_EQ(os_release_version_id("ID=arch\nVERSION_ID=20240101"), "20240101");
  EXPECT_EQ(os_release_version_id("PRETTY_VERSION_ID=1\nVERSION=\"12 (bookworm)\"\n"), "");
  auto running = distribution_version();
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->empty());
}

}  // namespace
}  // namespace platform
