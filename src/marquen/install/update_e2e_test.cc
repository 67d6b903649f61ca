// The installer and the update task together, over loopback HTTPS: the
// installer installs A and starts it, the client downloads B, verifies it and
// hands over, and the installer installs B and starts it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing/shell.h"
#include "marquen/install/record.h"
#include "marquen/install/testing/containers.h"
#include "marquen/release/testing/signed_index.h"
#include "testing/https/https_server.h"
#include "testing/tls/test_certificates.h"

namespace marquen::install {
namespace {

namespace fs = std::filesystem;
using norla_testing::CannedReply;

// A file that can't be opened reads as an empty string, so a missing log compares as "no client
// started" rather than failing here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a program with the test's environment; its exit status and output.
std::pair<int, std::string> run(const std::vector<std::string>& argv) {
  std::string cmd;
  // Single quotes keep the shell from splitting or expanding an argument, so an argument must not
  // itself contain a single quote.
  for (const auto& a : argv) cmd += "'" + a + "' ";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the shell and yields its wait status. A normal exit gives the exit code, and
  // death by a signal gives -1, which matches no expected code.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

class UpdateEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/update-e2e-XXXXXX";
    base_ = mkdtemp(tmpl);
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "run");
    ::chmod((base_ / "run").c_str(), 0700);
    // Child processes inherit these variables, so they must be set before the first run(). They
    // keep the data, the runtime files and the start log inside base_, which TearDown removes.
    setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base_ / "run").c_str(), 1);
    setenv("FAKE_CLIENT_LOG", (base_ / "clients.log").c_str(), 1);
    std::ofstream(base_ / "ca.pem") << ca_.cert_pem();
  }
  void TearDown() override { fs::remove_all(base_); }

  // Both versions carry the same client bytes and differ in the manifest, so the log tells them
  // apart by the version written at start.
  std::string installer(const std::string& version) {
    std::string client = slurp(FAKE_CLIENT);
    return testing::container(slurp(SETUP_PROGRAM), client, write_manifest(testing::manifest_for(version, client)),
                              key_);
  }
  // Dereferences the parsed record unchecked, so call it only once an installation exists under
  // root().
  Record record() { return *read_record(slurp(root() / "installation.json")); }
  fs::path root() { return base_ / "root"; }
  std::string log() { return slurp(base_ / "clients.log"); }

  fs::path base_;
  norla_testing::TestAuthority ca_;
  crypto::Ed25519KeyPair key_ = release::testing::test_key(7);
};

// The stages build on each other: the refused and failed updates must leave 0.1.4 exactly as
// installed, because the last update starts from it.
TEST_F(UpdateEndToEndTest, InstallsUpdatesAndRestartsAndRefusesAFlippedByte) {
  const fs::path a = base_ / "setup-a";
  std::ofstream(a, std::ios::binary) << installer("0.1.4");
  ::chmod(a.c_str(), 0755);
  auto [code, out] = run({a.string(), "--root", root().string()});
  ASSERT_EQ(code, 0) << out;
  EXPECT_EQ(record().current, "0.1.4");
  EXPECT_FALSE(record().pending);
  EXPECT_EQ(log(), "started 0.1.4\n");

  std::string b = installer("0.1.5");
  // A separate copy is altered, so b keeps the bytes from which update() takes the expected digest
  // and size.
  std::string served = b;
  CannedReply reply{200, {}, served, false, std::nullopt};
  // The handler captures reply by reference, so assigning reply.body changes what the next
  // download receives without restarting the server.
  norla_testing::HttpsServer server(ca_.issue_server({"releases.test"}), [&](const auto&) { return reply; });
  const std::string url = "https://releases.test:" + std::to_string(server.port()) + "/setup.exe";
  const std::string client = (root() / "versions" / "0.1.4" / kClientName).string();
  auto update = [&] {
    return run({UPDATE_CLIENT, client, url, testing::sha256_hex(b), std::to_string(b.size()), "0.1.5",
                (base_ / "ca.pem").string()});
  };

  // A flipped byte is refused before anything runs.
  served[served.size() / 2] ^= 1;
  reply.body = served;
  auto [refused, why] = update();
  EXPECT_EQ(refused, 1);
  // Flipping one bit keeps the length, so the size check passes and it is the digest comparison
  // that refuses.
  EXPECT_EQ(why, "更新安装包 SHA-256 与签名索引不符");
  EXPECT_EQ(log(), "started 0.1.4\n");
  EXPECT_TRUE(fs::is_empty(base_ / "data" / "net.marquen.norla-desktop" / "updates"));

  // The intact bytes are back, so the failures below come from the installer's behaviour and not
  // from verification.
  reply.body = b;
  // Installers that misbehave leave the client running; no update directory stays.
  const std::pair<const char*, const char*> misbehaving[] = {
      {"--test-exit-early", "更新安装器在交接前退出：exit code: 1"},
      {"--test-answer-zero", "更新安装器没有确认界面与安装准备就绪"},
      {"--test-exit-after-commit", "更新安装器在接管前退出：exit code: 0|unexpected end of file"},
  };
  for (auto [flag, text] : misbehaving) {
    setenv("MARQUEN_SETUP_TEST_SWITCH", flag, 1);
    auto [failed, told] = update();
    EXPECT_EQ(failed, 1) << flag;
    std::string expected = text;
    // A bar separates two acceptable messages. For the last case, either "更新安装器在接管前退出：exit code:
    // 0" or "unexpected end of file" passes; a text without a bar must match exactly.
    auto bar = expected.find('|');
    if (bar == std::string::npos) {
      EXPECT_EQ(told, expected) << flag;
    } else {
      EXPECT_TRUE(told == expected.substr(0, bar) || told == expected.substr(bar + 1)) << flag << ": " << told;
    }
  }
  // The variable must go before the real update, or that installer would misbehave too.
  unsetenv("MARQUEN_SETUP_TEST_SWITCH");
  EXPECT_EQ(record().current, "0.1.4");
  EXPECT_TRUE(fs::is_empty(base_ / "data" / "net.marquen.norla-desktop" / "updates"));

  auto [handed, said] = update();
  ASSERT_EQ(handed, 0) << said;
  // The installer waits for the client to end, installs and starts B.
  for (int i = 0; i < 200 && (record().current != "0.1.5" || record().pending); ++i) {
    // At most 200 waits of 50 ms, about 10 s. When time runs out the loop just ends, and the
    // expectations below report the state that was reached.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Record after = record();
  EXPECT_EQ(after.current, "0.1.5");
  EXPECT_EQ(after.previous, "0.1.4");
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.sequence, 6u);
  // Exactly two starts also shows that none of the refused or failed attempts started a client.
  EXPECT_EQ(log(), "started 0.1.4\nstarted 0.1.5\n");
}

// A switch in the environment misleads only the installer built for tests;
// the product reads its arguments alone (and, run bare, carries nothing).
TEST_F(UpdateEndToEndTest, OnlyTheTestInstallerTakesASwitchFromTheEnvironment) {
  setenv("MARQUEN_SETUP_TEST_SWITCH", "--test-exit-early", 1);
  const auto product = base::testing::run_shell(std::string("'") + SETUP_PRODUCT + "'");
  const auto for_tests = base::testing::run_shell(std::string("'") + SETUP_PROGRAM + "'");
  // The environment belongs to the whole process, so the switch is cleared before later tests can
  // inherit it.
  unsetenv("MARQUEN_SETUP_TEST_SWITCH");
  EXPECT_EQ(product.status, 1);
  // Getting as far as the missing footer shows that the product passed over the switch, while the
  // test build below obeys it and exits early.
  EXPECT_EQ(product.output, "marquen-norla-setup: the installation footer is missing\n");
  EXPECT_EQ(for_tests.status, 1);
  EXPECT_EQ(for_tests.output, "marquen-norla-setup: exiting early as asked\n");
}

}  // namespace
}  // namespace marquen::install
