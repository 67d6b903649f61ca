#include "platform/os_version.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(OsVersionTest, TakesTheKernelReleasesLeadingNumbers) {
  EXPECT_EQ(kernel_version_numbers("6.1.0-13-amd64"), "6.1.0");
  EXPECT_EQ(kernel_version_numbers("5.15.90.1-microsoft-standard-WSL2"), "5.15.90.1");
  EXPECT_EQ(kernel_version_numbers("6.8.0"), "6.8.0");
  EXPECT_EQ(kernel_version_numbers("6..1"), "6");
  EXPECT_EQ(kernel_version_numbers("6."), "6");
  EXPECT_EQ(kernel_version_numbers("rc1"), "");
  auto running = os_version();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->empty());
}

}  // namespace
}  // namespace platform
