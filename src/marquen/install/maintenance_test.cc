/*
 * Plays the installer against a real maintenance pipe and checks what the registry and the exit
 * sink see. The fixture gives each test its own directory, runtime and registry; listen() starts
 * the server with a sink that stores the hold in holds_ instead of quitting. The test thread has
 * to turn the runtime for the server to answer, so the blocking client runs on a second thread or
 * in a child process.
 */
#include "marquen/install/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/testing/test_runtime.h"
#include "marquen/install/pipes.h"

namespace marquen::install {
namespace {

namespace fs = std::filesystem;
using base::testing::TestRuntime;

class MaintenancePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/maintenance-XXXXXX";
    base_ = mkdtemp(tmpl);
    run_ = base_ / "run";
    // create_directory's mode depends on the umask, so 0755 is set outright: it leaves group and
    // other bits for listen() to remove.
    fs::create_directory(run_);
    ::chmod(run_.c_str(), 0755);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
    options_.registry = registry_.get();
    options_.commit_limit = std::chrono::seconds(30);
  }
  void TearDown() override {
    // Stops first, while the fixture captured by the sink and the pipe's directory still exist.
    rt_.stop_all();
    unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(base_);
  }

  base::Result<void, std::string> listen() {
    return listen_for_maintenance(rt_.executor(), base_, [this](MaintenanceHold hold) {
      holds_.push_back(std::move(hold));
      return true;
    }, options_);
  }
  // Runs the runtime while `client` talks to the pipe on a thread.
  void talk(std::function<void(platform::LocalPipeClient&)> client) {
    std::atomic<bool> done = false;
    std::thread t([&] {
      auto pipe = platform::LocalPipeClient::connect(maintenance_pipe_path(base_));
      ASSERT_TRUE(pipe) << pipe.error();
      client(*pipe);
      done = true;
    });
    // At most 500 turns of 10 ms, so a silent server ends the wait after about 5 s.
    for (int i = 0; i < 500 && !done; ++i) rt_.context().run_one_for(std::chrono::milliseconds(10));
    t.join();
    for (int i = 0; i < 20; ++i) rt_.context().run_one_for(std::chrono::milliseconds(5));
  }
  // A closed or failed pipe reads as char(-1), which cannot be mistaken for the protocol's answers
  // 1 and 2.
  static char read_one(platform::LocalPipeClient& p) {
    char b = 0;
    return p.read_exact(std::span(&b, 1)) ? b : char(-1);
  }

  fs::path base_, run_;
  TestRuntime rt_;
  std::shared_ptr<DataOperationRegistry> registry_ = DataOperationRegistry::create_for_testing();
  MaintenanceOptions options_;
  std::vector<MaintenanceHold> holds_;
};

TEST_F(MaintenancePipeTest, DrainsThenExitsOnCommit) {
  ASSERT_TRUE(listen());
  struct stat st {};
  ASSERT_EQ(::stat(run_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the pipe's folder is narrowed to this user";

  // Byte 1 comes only once the running data operation has ended.
  std::optional<decltype(registry_->begin())> running = registry_->begin();
  // The flags are atomic because this thread reads them while the client runs; `second` is plain
  // and read only after join().
  std::atomic<bool> got_ready = false, done = false;
  char second = 0;
  std::thread client([&] {
    auto pipe = platform::LocalPipeClient::connect(maintenance_pipe_path(base_));
    if (pipe && read_one(*pipe) == 1) {
      got_ready = true;
      if (pipe->write_all(std::string_view("\x01", 1))) second = read_one(*pipe);
    }
    done = true;
  });
  // Up to 300 ms of turns with the operation still open: a server that did not wait for it would
  // send byte 1 here.
  for (int i = 0; i < 30; ++i) rt_.context().run_one_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(got_ready);
  running.reset();
  for (int i = 0; i < 500 && !done; ++i) rt_.context().run_one_for(std::chrono::milliseconds(10));
  client.join();
  for (int i = 0; i < 20; ++i) rt_.context().run_one_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(got_ready);
  EXPECT_EQ(second, 2);
  ASSERT_EQ(holds_.size(), 1u);
  EXPECT_TRUE(registry_->exiting());
  EXPECT_FALSE(registry_->begin());
}

TEST_F(MaintenancePipeTest, WithdrawnOrRefusedRequestsReopen) {
  ASSERT_TRUE(listen());
  {
    // The operation keeps the server from being ready, so the byte arrives before byte 1 and
    // counts as a withdrawal.
    auto running = registry_->begin();
    talk([](platform::LocalPipeClient& p) { ASSERT_TRUE(p.write_all(std::string_view("x", 1))); });
    EXPECT_FALSE(registry_->exiting());
  }
  // Here the server is ready and has refused new operations; a 0 in place of the commit byte must
  // undo that.
  talk([&](platform::LocalPipeClient& p) {
    EXPECT_EQ(read_one(p), 1);
    ASSERT_TRUE(p.write_all(std::string_view("\0", 1)));
    EXPECT_EQ(read_one(p), char(-1)) << "no byte 2 after a refused commit";
  });
  EXPECT_TRUE(holds_.empty());
  EXPECT_FALSE(registry_->exiting());
  EXPECT_TRUE(registry_->begin());
}

// Giving the folder to uid 65534 needs the right to chown, so this test has to run with
// privileges.
TEST_F(MaintenancePipeTest, OnlyThisUserMayAsk) {
  // Another user's pipe folder is refused outright.
  ASSERT_EQ(::chown(run_.c_str(), 65534, 65534), 0);
  EXPECT_NE(listen().error().find("the pipe folder belongs to another user"), std::string::npos);
  ASSERT_EQ(::chown(run_.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_TRUE(listen());

  // A process of another user cannot even reach the pipe.
  pid_t child = ::fork();
  // The child leaves through _exit, so it never runs the fixture's teardown on the parent's
  // directory. The group is dropped before the user, since setgid would fail afterwards. Exit code
  // 3 keeps that failure apart from 1, a connection that succeeded.
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto pipe = platform::LocalPipeClient::connect(maintenance_pipe_path(base_));
    ::_exit(pipe ? 1 : 0);
  }
  int status = 0;
  // WNOHANG returns 0 while the child lives, which lets the server run during its attempt.
  for (int i = 0; i < 500 && ::waitpid(child, &status, WNOHANG) == 0; ++i) {
    rt_.context().run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(holds_.empty());
  EXPECT_FALSE(registry_->exiting());
}

}  // namespace
}  // namespace marquen::install
