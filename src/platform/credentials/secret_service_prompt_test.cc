// The Secret Service store against a service whose keyring is locked, so
// that storing and reading show the person an unlock prompt: such a call
// waits for the person well past the time limit of calls that show
// nothing, and a stop ends it at once, dismissing the prompt. A process of
// its own: libsecret keeps what it learnt of the service's sessions.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/credentials/credential_store.h"
#include "platform/credentials/private_session_bus.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// The lines the mock service prints.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  ~Lines() { close(fd_); }
  std::string next(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(nothing)";
      char chunk[256];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "(closed)";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

void tell_mock(const std::string& method) {
  std::string command = "dbus-send --session --print-reply --dest=org.freedesktop.secrets /test org.example.Test." +
                        method + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(SecretServicePrompt, APromptWaitsForThePersonUntilStopped) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running()) << "dbus-daemon is needed for this test";
  int out = -1;
  pid_t mock = testing::start_program({"/usr/bin/python3", NORLA_PROMPTING_SECRET_SERVICE}, "", &out);
  ASSERT_GT(mock, 0);
  struct Reap {
    pid_t pid;
    ~Reap() { testing::stop_program(pid); }
  } reap{mock};
  Lines lines(out);
  ASSERT_EQ(lines.next(10s), "ready");

  constexpr auto kLimit = 300ms;
  auto store = system_credential_store(kLimit);
  auto slot = store->open("net.marquen.norla-desktop", "client https://id.example.com");
  ASSERT_TRUE(slot.has_value()) << slot.error();

  // Storing into the locked keyring: the prompt is up past the limit, then
  // the person unlocks it and the secret is stored.
  const std::string secret = "refresh-token";
  std::atomic<bool> written{false};
  base::Result<void, std::string> wrote;
  std::thread writer([&] {
    wrote = (*slot)->write(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), nullptr);
    written = true;
  });
  EXPECT_EQ(lines.next(5s), "prompt");
  std::this_thread::sleep_for(4 * kLimit);
  EXPECT_FALSE(written) << "the prompt was cut off by the time limit";
  tell_mock("Complete");
  EXPECT_EQ(lines.next(5s), "completed");
  writer.join();
  EXPECT_TRUE(wrote.has_value()) << wrote.error();
  auto unlocked = (*slot)->read(nullptr);
  ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
  EXPECT_EQ(*unlocked, std::vector<std::uint8_t>(secret.begin(), secret.end()));

  // Locked again, a read asks again; stopped (the sign-in cancelled, the
  // program quitting), it ends at once and the prompt goes.
  tell_mock("Lock");
  CredentialCallStop stop;
  base::Result<std::optional<std::vector<std::uint8_t>>, std::string> got;
  std::thread reader([&] { got = (*slot)->read(&stop); });
  EXPECT_EQ(lines.next(5s), "prompt");
  std::this_thread::sleep_for(2 * kLimit);
  auto asked = std::chrono::steady_clock::now();
  stop.request();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "the Secret Service call was stopped");
  EXPECT_EQ(lines.next(5s), "dismissed");

  // A stop requested before the call ends it before it asks anything.
  CredentialCallStop early;
  early.request();
  auto refused = (*slot)->read(&early);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the Secret Service call was stopped");
}

}  // namespace
}  // namespace platform
