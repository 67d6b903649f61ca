// The Secret Service store against a service that takes the calls and never
// answers (as one waiting on an unlock prompt does): each call fails once
// its time limit has passed. A process of its own: libsecret keeps the
// service it found for the process's lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/credentials/credential_store.h"
#include "platform/credentials/private_session_bus.h"

namespace platform {
namespace {

TEST(SecretServiceSilent, ACallThatGetsNoAnswerFailsAtItsLimit) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon is needed for this test";
  // Owns the Secret Service's name and never reads its messages.
  pid_t silent = testing::start_program(
      {"/usr/bin/python3", "-c",
       "import dbus, time\n"
       "dbus.SessionBus().request_name('org.freedesktop.secrets')\n"
       "time.sleep(600)\n"},
      "", nullptr);
  ASSERT_GT(silent, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { testing::stop_program(pid); }
  } reap{silent};
  auto store = system_credential_store(std::chrono::milliseconds(300));
  // Until the name is owned the bus refuses at once; then the call waits.
  base::Result<std::shared_ptr<CredentialSlot>, std::string> slot = base::make_unexpected(std::string("not tried"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::chrono::steady_clock::duration took{};
  while (std::chrono::steady_clock::now() < deadline) {
    const auto start = std::chrono::steady_clock::now();
    slot = store->open("net.marquen.norla-desktop", "c i");
    took = std::chrono::steady_clock::now() - start;
    if (slot || slot.error() == "the Secret Service did not answer in time") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), "the Secret Service did not answer in time");
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));
}

}  // namespace
}  // namespace platform
