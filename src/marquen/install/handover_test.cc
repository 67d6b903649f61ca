/*
 * Checks the frame sent to the installer, the exit texts, and the cleanup of a started process for
 * which no descriptor can be opened. The last test forks a real child and injects the failure
 * through the function parameter.
 */
#include "marquen/install/handover.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "marquen/install/record.h"

namespace marquen::install {
namespace {

TEST(HandOverRequestTest, FramedCompactJsonInOrderWithEscapedRoot) {
  HandOverRequest q{"C:\\Users\\ann\\Marquen", "0.1.5", 1000, "AB", 6, "stable"};
  auto frame = hand_over_frame(q);
  ASSERT_TRUE(frame);
  const std::string json =
      R"({"root":"C:\\Users\\ann\\Marquen","version":"0.1.5","size":1000,"sha256":"AB","sequence":6,"channel":"stable"})";
  ASSERT_EQ(frame->size(), 4 + json.size());
  EXPECT_EQ(frame->substr(4), json);
  // The JSON is 110 bytes long, so the length fits the lowest byte and the other three are zero.
  EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), json.size());
  EXPECT_EQ(frame->substr(1, 3), std::string(3, '\0'));

  auto back = read_hand_over_request(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->root, q.root);
  EXPECT_EQ(back->sequence, 6u);

  // The byte 0xFF occurs nowhere in valid UTF-8.
  q.root = "/opt/\xff";
  EXPECT_EQ(hand_over_frame(q).error(), "path contains invalid UTF-8 characters");
}

// Covers both sides of the switch from decimal to hexadecimal.
TEST(HandOverRequestTest, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  EXPECT_EQ(exit_status_text(2147483647u), "exit code: 2147483647");
  EXPECT_EQ(exit_status_text(3221225477u), "exit code: 0xc0000005");
}

TEST(HandOverRequestTest, AnInstallerThatCannotBeFollowedIsEndedAndCollected) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child would pause indefinitely, so only the kill lets the call below return.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto followed = follow_started_installer(child, [](pid_t) {
    errno = EMFILE;
    return -1;
  });
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error(), "无法启动更新安装器；当前客户端未退出: " + system_text(EMFILE));
  // Collected already: nothing is left to wait for.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace marquen::install
