// Runs the built program as a user would, with a home of its own.
#include <fcntl.h>
#include <sys/file.h>

#include <sstream>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/testing/process.h"
#include "app/testing/temp_dir.h"
#include "platform/fuse/file_mount.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

// Gives each test a fresh home and starts the program as a child process that gets its environment
// from `env()`. Tests judge a run from outside: by its exit code, its output, the log file, the
// instance lock and the mounts.
class Desktop : public ::testing::Test {
 protected:
  Desktop() {
    std::filesystem::create_directory(home / "run");
    // XDG_RUNTIME_DIR points here, and the base directory convention wants that directory open to
    // its owner alone.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  }
  std::filesystem::path user_dir() const { return home / ".local/share/net.marquen.norla-desktop"; }
  std::filesystem::path log_dir() const { return user_dir() / "diagnostics"; }
  // Takes whichever entry the directory yields first, so callers count on a single log file. The
  // iterator throws if the directory does not exist; callers that may run before the first start
  // must check for it.
  std::filesystem::path log_file() const {
    for (const auto& e : std::filesystem::directory_iterator(log_dir())) return e.path();
    return {};
  }
  std::vector<std::string> env() const {
    return {"HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
            "PATH=/usr/bin:/bin"};
  }
  // The counter names the runs "run0", "run1" and so on, which keeps the output of two programs
  // started by one test apart.
  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 std::vector<std::string> extra_env = {}) {
    auto e = env();
    e.insert(e.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Process>(NORLA_DESKTOP_BINARY, args, e, out.path(),
                                     "run" + std::to_string(runs++));
  }
  // How often the log says that an event loop runs; each run adds one.
  int loops_run() const {
    // Before the first start there is no log yet, which counts as no runs.
    if (!std::filesystem::exists(log_dir()) || log_file().empty()) return 0;
    const std::string text = testing::read_text(log_file());
    int n = 0;
    // The quotes belong to the search text: they match the complete JSON string, not a longer
    // message that contains these words.
    for (auto at = text.find("\"the event loop runs\""); at != std::string::npos;
         at = text.find("\"the event loop runs\"", at + 1)) {
      ++n;
    }
    return n;
  }
  // Starts the program and waits until its event loop runs.
  std::unique_ptr<Process> start_running(const std::vector<std::string>& args = {}) {
    // Runs share one log, so an earlier run's record must not pass for this one. After one earlier
    // run the count is 1 and the loop waits for 2. Counting after the start could already include
    // the new record.
    const int before = loops_run();
    auto p = start(args);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      if (loops_run() > before) return p;
      // The short wait also paces the polling. It yields a result once the program has ended, even
      // with exit code 0, and then further waiting is pointless.
      if (p->wait(1ms)) break;
    }
    // Marks the test as failed without leaving it; the caller still gets the process and goes on.
    ADD_FAILURE() << "the program did not come up: " << p->err();
    return p;
  }
  bool lock_is_free() const {
    // Probes with a descriptor of its own, which conflicts with a lock held by the program.
    // LOCK_NB makes the attempt return at once, and closing the descriptor gives up a lock the
    // probe itself obtained. A file that cannot be opened counts as not free.
    int fd = ::open((user_dir() / "instance.lock").c_str(), O_RDONLY);
    bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return free;
  }
  // Parsing throws on a half-written line, so call it when no program is writing any more.
  std::vector<std::string> messages() const {
    std::vector<std::string> m;
    std::istringstream in(testing::read_text(log_file()));
    for (std::string line; std::getline(in, line);) {
      m.push_back(nlohmann::json::parse(line)["fields"]["message"]);
    }
    return m;
  }

  TempDir home, out;
  int runs = 0;
};

TEST_F(Desktop, VersionAloneOnlyPrints) {
  auto p = start({"--version"});
  EXPECT_EQ(p->wait(20s), 0);
  EXPECT_EQ(p->out(), "marquen-norla-desktop 0.1.4\n");
  EXPECT_EQ(p->err(), "");
  // Nothing under ".local" shows that the version was printed before any directory was made.
  EXPECT_FALSE(std::filesystem::exists(home / ".local"));

  // Even without a home where the directory could be made.
  auto no_home = std::make_unique<Process>(NORLA_DESKTOP_BINARY, std::vector<std::string>{"--version"},
                                           std::vector<std::string>{"HOME=not/absolute"}, out.path(), "nohome");
  EXPECT_EQ(no_home->wait(20s), 0);
  EXPECT_EQ(no_home->out(), "marquen-norla-desktop 0.1.4\n");

  // With another argument "--version" is ignored and the program starts.
  auto started = start_running({"--version", "--show-panel"});
  EXPECT_EQ(started->out(), "");
  started->signal(SIGTERM);
  EXPECT_EQ(started->wait(20s), 0);
}

TEST_F(Desktop, ASecondStartAsksTheFirstAndEnds) {
  auto first = start_running();
  EXPECT_FALSE(lock_is_free());
  auto second = start({});
  EXPECT_EQ(second->wait(20s), 0) << second->err();
  // Once for the signed-out start (the controller's), once for the second.
  auto asked = [&] {
    std::string text = testing::read_text(log_file());
    int n = 0;
    for (auto at = text.find("the panel is asked to open"); at != std::string::npos;
         at = text.find("the panel is asked to open", at + 1)) {
      ++n;
    }
    return n;
  };
  // The second program's exit does not prove that the first has logged the request yet, so the
  // count is polled before it is checked.
  for (auto end = std::chrono::steady_clock::now() + 20s; asked() < 2 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(1ms);
  }
  // No exit code after a zero wait means that the first program is still running.
  EXPECT_FALSE(first->wait(0ms));

  first->signal(SIGINT);
  EXPECT_EQ(first->wait(20s), 0) << first->err();
  EXPECT_TRUE(lock_is_free());
  // Both programs wrote to this log. The first one started before and ended after the second, so
  // its records must be the outermost.
  auto m = messages();
  EXPECT_EQ(std::count(m.begin(), m.end(), "Marquen Norla is running already; its panel opens"), 1);
  EXPECT_EQ(std::count(m.begin(), m.end(), "the panel is asked to open"), 2);
  EXPECT_EQ(m.front(), "starting");
  EXPECT_EQ(m.back(), "quitting");
  // The pipe's socket went with the listener.
  EXPECT_TRUE(std::filesystem::is_empty(home / "run"));
}

TEST_F(Desktop, TheMountOfSessionFilesGoesWithTheProgramAndAKilledOnesWithTheNextStart) {
  const std::string mount = (home / "run" / "net.marquen.norla-desktop" / "files").string();
  const auto cache = user_dir() / "copied-files";
  auto first = start_running();
  EXPECT_TRUE(platform::fuse::is_mounted(mount));
  // SIGKILL cannot be caught, so the program gets no chance to unmount or to clear its cache.
  first->signal(SIGKILL);
  first->wait(20s);
  EXPECT_TRUE(platform::fuse::is_mounted(mount)) << "a killed program leaves its mount behind";
  // Plants a leftover copy by hand, so that the sweep at the next start has something to remove.
  std::filesystem::create_directories(cache / "offer-left");
  testing::write_text(cache / "offer-left" / "partial", "x");

  auto second = start_running();
  EXPECT_TRUE(platform::fuse::is_mounted(mount)) << "mounted afresh";
  EXPECT_FALSE(std::filesystem::exists(cache / "offer-left")) << "what the killed run left is swept";
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(20s), 0) << second->err();
  EXPECT_FALSE(platform::fuse::is_mounted(mount));
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(Desktop, StartUpFailuresEndWithAnError) {
  struct Case {
    std::vector<std::string> args;
    std::string settings;  // empty: no "desktop.toml"
    std::string want_err;  // a part of standard error after "Error: "
  };
  std::string dir = user_dir().string();
  // A relative path in the settings is resolved against the user directory, which is why
  // "missing.pem" is expected back with `dir` in front.
  const Case cases[] = {
      {{"--startup-parent", "5"}, "", "启动握手参数不完整"},
      {{"--show-panel", "--startup-report", "x"}, "", "UUID parsing failed"},
      {{}, "Console = \"x\"", dir + "/desktop.toml: unknown key `Console`"},
      {{}, "ca_files = [\"missing.pem\"]", dir + "/missing.pem: No such file or directory"},
  };
  for (const auto& c : cases) {
    // Clears the settings and logs of the case before, so that a bad "desktop.toml" cannot cause
    // the next failure.
    std::filesystem::remove_all(home / ".local");
    if (!c.settings.empty()) {
      std::filesystem::create_directories(user_dir());
      testing::write_text(user_dir() / "desktop.toml", c.settings);
    }
    auto p = start(c.args);
    EXPECT_EQ(p->wait(20s), 1);
    EXPECT_TRUE(p->err().starts_with("Error: ")) << p->err();
    EXPECT_NE(p->err().find(c.want_err), std::string::npos) << p->err();
  }
  // Options are read before the directory is made.
  std::filesystem::remove_all(home / ".local");
  // The id is a well-formed UUID, so the error is about the missing parent. The first case above
  // is the reverse, a parent without a report, and gives the same message.
  auto p = start({"--startup-report", "67e55044-10b1-426f-9247-bb680e5fe0c8"});
  EXPECT_EQ(p->wait(20s), 1);
  EXPECT_EQ(p->err(), "Error: 启动握手参数不完整\n");
  EXPECT_FALSE(std::filesystem::exists(home / ".local"));
}

// Contrasts two failures: a shared port that cannot be opened is only logged and the program keeps
// running, while a lock file that cannot be opened ends the start with code 1.
TEST_F(Desktop, AcceptsTheSharedPortSettingAndFailsWhenTheLockCannotBeOpened) {
  std::filesystem::create_directories(user_dir());
  testing::write_text(user_dir() / "desktop.toml", "console = \"https://c.example\"\n[sessions]\nudp_port = 40000\n");
  auto p = start_running();
  // The test's network has loopback only, where sessions never listen.
  EXPECT_TRUE(testing::wait_for_text(log_file(), "the shared UDP port could not be opened", 20s));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(20s), 0) << p->err();

  // A lock file that cannot be opened is no proof of another instance.
  std::filesystem::remove(user_dir() / "instance.lock");
  // A directory in the file's place makes opening it for writing fail even for root, whom
  // permission bits would not stop.
  std::filesystem::create_directory(user_dir() / "instance.lock");
  auto q = start({});
  EXPECT_EQ(q->wait(20s), 1);
  EXPECT_EQ(q->err(), "Error: " + (user_dir() / "instance.lock").string() + ": Is a directory\n");
}

}  // namespace
}  // namespace app
