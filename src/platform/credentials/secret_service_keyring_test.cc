// The Secret Service store against a real keyring daemon on a private bus.
// One test per process: libsecret keeps the service it found for the
// process's lifetime.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/credentials/credential_store.h"
#include "platform/credentials/private_session_bus.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which is why the caller checks for that
// before searching the text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SecretServiceKeyring, KeepsTheSecretEncryptedAcrossOpens) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.running());
  // The keyring's home lies inside the bus's temporary directory, so it goes when the bus does.
  // The variables are set before the daemon starts because it inherits this process's environment.
  fs::path home = bus.dir() / "home";
  fs::create_directories(home / "data");
  fs::create_directories(bus.dir() / "run");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (bus.dir() / "run").c_str(), 1);
  // Unlocked with a password given on its standard input, as a login would.
  pid_t daemon = testing::start_program(
      {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, "login-password");
  ASSERT_GT(daemon, 0) << "gnome-keyring-daemon is needed for this test";
  struct Reap {
    pid_t pid;
    // Declared after the bus, so it is destroyed first: the daemon has ended before the bus stops
    // and the directory holding its files is removed, also when an assertion returns early.
    ~Reap() { testing::stop_program(pid); }
  } reap{daemon};

  auto store = system_credential_store();
  base::Result<std::shared_ptr<CredentialSlot>, std::string> slot = base::make_unexpected(std::string("not tried"));
  // The daemon was only just spawned and may not own its bus name yet, so opening is retried: up
  // to 100 tries with 50 ms between them, about 5 s plus the time of the calls.
  for (int i = 0; i < 100 && !slot; ++i) {
    slot = store->open("net.marquen.norla-desktop", "client https://id.example.com");
    if (!slot) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(slot.has_value()) << slot.error();

  // An entry that does not exist reads as success with no value, not as an error.
  EXPECT_EQ((*slot)->read(nullptr).value(), std::nullopt);
  EXPECT_TRUE((*slot)->remove(nullptr).has_value()) << "nothing stored counts as removed";
  const std::string secret = "refresh-token-\xE4\xBB\xA4\xE7\x89\x8C";
  ASSERT_TRUE(
      (*slot)->write(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()), nullptr));
  // 0xff and 0xfe never occur in UTF-8, and the zero in the middle would cut short anything
  // handled as a C string.
  const std::vector<std::uint8_t> raw{0xff, 0x00, 0xfe};
  // The user differs from the first slot's by the trailing slash alone, yet must name a separate
  // entry.
  auto other = store->open("net.marquen.norla-desktop", "client https://id.example.com/");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE((*other)->write(raw, nullptr));

  // A second slot for the same names has its own connection to the service, so what it reads comes
  // from the keyring and not from the slot that wrote it.
  auto again = store->open("net.marquen.norla-desktop", "client https://id.example.com");
  ASSERT_TRUE(again.has_value());
  auto read = (*again)->read(nullptr);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(std::string((*read)->begin(), (*read)->end()), secret);
  EXPECT_EQ((*other)->read(nullptr).value(), raw) << "bytes that are not text come back as they were";

  // At rest the keyring file does not hold the secret in the clear.
  std::string file = slurp(home / "data" / "keyrings" / "login.keyring");
  EXPECT_FALSE(file.empty());
  EXPECT_EQ(file.find("refresh-token-"), std::string::npos);

  ASSERT_TRUE((*slot)->remove(nullptr).has_value());
  EXPECT_EQ((*again)->read(nullptr).value(), std::nullopt);
  EXPECT_EQ((*other)->read(nullptr).value(), raw) << "entries of other users stay";
}

}  // namespace
}  // namespace platform
