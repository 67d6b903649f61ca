/*
 * Tests the single-instance lock, the pipe by which a second start asks the first to show its
 * panel, and the start-up report sent to an installer. The fixture points XDG_RUNTIME_DIR at a
 * temporary directory, where the sockets appear, and installs a log sink whose lines the tests
 * take and compare. Listeners run on a one-worker Runtime, so their callbacks count into atomics
 * from another thread and the tests poll for the result. One test forks children under another
 * user id, and the start-up test plays the installer's end of the pipe in this process.
 */
#include "app/instance.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>

#include "app/startup_report.h"
#include "app/testing/temp_dir.h"
#include "base/log.h"
#include "base/log_json.h"
#include "base/runtime.h"
#include "platform/local_pipe.h"

namespace app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Keeps "target message" of a record and leaves out its fields, so a test can compare whole lines
// without the error text in them. The mutex is needed because a listener logs from the runtime's
// worker while the test thread takes the lines.
class CaptureSink : public base::log::Sink {
 public:
  void write(const base::log::Record& r) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(r.target) + " " + std::string(r.message));
  }
  // Empties the list as it returns it, so the next check sees only what was logged since this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class InstanceTest : public ::testing::Test {
 protected:
  // The level has to let info through: claim_single_instance logs an unreached instance at info,
  // and a stricter filter would hide the line a test expects.
  void SetUp() override { base::log::install(sink, base::log::Filter(base::log::Level::info)); }
  void TearDown() override { base::log::uninstall(); }

  // Waits until `pred` holds, for at most two seconds.
  template <typename P>
  static bool eventually(P pred) {
    // 400 pauses of 5 ms make the two seconds; time spent inside the predicate comes on top.
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The predicate runs once more after the loop, so one that acts, and does not just look, acts
    // at least twice when it succeeds.
    return pred();
  }

  TempDir runtime_dir;
  // Has to be declared after runtime_dir, whose path it reads, because members are initialised in
  // order of declaration. They are destroyed in reverse, so this object goes before the
  // directory's.
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime_dir.path().c_str()};
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

TEST_F(InstanceTest, PipeNameIsADigestOfTheDirectory) {
  // The non-ASCII directory name makes the result depend on the path being hashed as UTF-8.
  std::string name = instance_pipe_name("/home/李/.local/share/net.marquen.norla-desktop");
  // sha256 of that path as UTF-8, first 8 bytes.
  std::string cmd =
      "printf '%s' '/home/李/.local/share/net.marquen.norla-desktop' | sha256sum | cut -c1-16 > " +
      (runtime_dir / "digest").string();
  // The expected digest comes from the sha256sum tool, not from the program's own hashing. printf
  // '%s' adds no newline, which would change the digest, and 16 hexadecimal digits are 8 bytes.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // cut ends its output with a newline, so the name gets one too before the two are compared.
  EXPECT_EQ(name + "\n", "net.marquen.norla-desktop." + testing::read_text(runtime_dir / "digest"));
  EXPECT_EQ(name, instance_pipe_name("/home/李/.local/share/net.marquen.norla-desktop"));
  EXPECT_NE(name, instance_pipe_name("/home/other/.local/share/net.marquen.norla-desktop"));
  // With XDG_RUNTIME_DIR set, the socket lies directly in that directory; the user's directory
  // only goes into its name and need not exist.
  EXPECT_EQ(instance_pipe_path("/x").parent_path(), runtime_dir.path());
}

TEST_F(InstanceTest, ASecondClaimAsksTheFirstToShowItsPanel) {
  TempDir user;
  auto first = claim_single_instance(user.path());
  // Two checks in one: the outer result says the lock file could be opened, the inner optional
  // that the lock was free.
  ASSERT_TRUE(first && *first);

  // Not yet listening: the second claim still fails, says so, and ends.
  auto early = claim_single_instance(user.path());
  // No socket exists yet, so request_show makes its 20 attempts with 19 pauses of 50 ms between
  // them and gives up after about 950 ms.
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_EQ(sink->take(), std::vector<std::string>{
                              "marquen_norla_desktop::instance the running instance was not reached"});

  std::atomic<int> shows{0};  // outlives the runtime whose listener counts
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  // A claim made while the first is still starting reaches it once it listens.
  std::thread starting([&] {
    // 200 ms is well inside the roughly 950 ms for which request_show keeps trying: the first
    // attempts fail and one at about the fifth finds the listener.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    spawn_instance_listener(rt.executor(), user.path(), [&] { ++shows; });
  });
  auto second = claim_single_instance(user.path());
  starting.join();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_TRUE(eventually([&] { return shows == 1; }));
  // An empty log shows that the retries themselves are silent and that the request got through in
  // the end.
  EXPECT_TRUE(sink->take().empty());

  // The lock dies with its holder; the socket file goes with the listener.
  first->reset();
  // The lock is free, so this claim returns before it would send a request, and the count checked
  // below stays at 1.
  EXPECT_TRUE(claim_single_instance(user.path()).value());
  // The listener has to end before its socket file is expected to be gone, so the shutdown comes
  // before the check.
  rt.shutdown(std::chrono::seconds(2));
  EXPECT_FALSE(std::filesystem::exists(instance_pipe_path(user.path())));
  EXPECT_EQ(shows, 1);
}

TEST_F(InstanceTest, ALockFileThatCannotBeOpenedIsAnError) {
  TempDir user;
  // A directory under the lock file's name makes the open fail for root as well, which a missing
  // permission would not.
  std::filesystem::create_directory(user / "instance.lock");
  auto claim = claim_single_instance(user.path());
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), (user / "instance.lock").string() + ": Is a directory");
  EXPECT_TRUE(sink->take().empty());  // nobody was asked to show anything
}

TEST_F(InstanceTest, AStaleSocketIsReplacedAndALiveOneIsNot) {
  TempDir user;
  auto path = instance_pipe_path(user.path());
  {  // what a process that died leaves behind
    // Binding creates the socket file, and closing the descriptor does not remove it. The path is
    // then taken while nobody listens behind it, so a connection to it is refused.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::atomic<int> shows{0};  // outlives the runtime whose listener counts
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  spawn_instance_listener(rt.executor(), user.path(), [&] { ++shows; });
  ASSERT_TRUE(eventually([&] { return request_show(user.path()).has_value(); }));
  // At least one, not exactly one: the polling above sends its request again after the first
  // success.
  EXPECT_TRUE(eventually([&] { return shows >= 1; }));
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);

  // A second listener on a pipe that is served gives up with a warning.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  // The lambda takes its values as parameters, which are copied into the coroutine's frame.
  // Captures would live in the closure, a temporary that is gone at the end of this statement
  // while the task may still run.
  base::spawn_detached(rt.executor(), [](std::filesystem::path p, std::shared_ptr<std::promise<void>> d)
                                          -> base::Task<void> {
    co_await serve_instance_pipe(p, [] {});
    d->set_value();
  }(path, done));
  // The future becomes ready only when serve_instance_pipe returns. Had the second listener taken
  // over the pipe, it would loop in accept and this wait would run out.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_EQ(sink->take(), std::vector<std::string>{
                              "marquen_norla_desktop::instance::imp other instances cannot reach this one"});
  auto again = request_show(user.path());
  EXPECT_TRUE(again) << again.error();  // the first still serves
}

// Runs `fn` in a child as the unprivileged "nobody"; its exit status.
template <typename F>
int as_nobody(F fn) {
  // The child has only the thread that called fork, so `fn` cannot count on the runtime's worker.
  // It leaves through _exit, which runs no destructors or exit handlers, so the parent's temporary
  // directories stay.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The groups go first and the user id last, because a process that has given up root can no
    // longer change its groups. Status 90 tells a failed switch apart from the small numbers `fn`
    // returns.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 99 stands for a child that did not exit by itself, for example one killed by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

TEST_F(InstanceTest, ProcessesOfOtherUsersAreRefusedAtBothEnds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The runtime directory is opened to others below so that "nobody" can reach the socket's path;
  // otherwise a refusal could come from the directory and prove nothing about the socket.
  TempDir user;
  ::chmod(runtime_dir.path().c_str(), 0755);
  std::atomic<int> shows{0};  // outlives the runtime whose listener counts
  base::Runtime rt(base::Runtime::Options{.workers = 1});
  spawn_instance_listener(rt.executor(), user.path(), [&] { ++shows; });
  auto path = instance_pipe_path(user.path());
  // The listener is made on the worker thread, so the file may not be there yet when
  // spawn_instance_listener returns.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file mode keeps another user out...
  EXPECT_EQ(as_nobody([&] { return platform::LocalPipeClient::connect(path) ? 0 : 1; }), 1);
  // ...and so does the credential check when the mode does not.
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(as_nobody([&] {
              auto c = platform::LocalPipeClient::connect(path);
              return c && c->write_all(std::span("show", 4)) ? 0 : 1;
            }),
            1);  // the server's user is not "nobody": the client refuses it first
  // A plain socket goes round the checks of LocalPipeClient, so this tries the listener's own
  // check. Status 2 means the connection failed, 3 that the read gave data or an error, and 0 that
  // the listener closed without sending a byte.
  int raw = as_nobody([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    char b;
    return ::read(fd, &b, 1) == 0 ? 0 : 3;  // closed by the listener unseen
  });
  EXPECT_EQ(raw, 0);
  EXPECT_TRUE(request_show(user.path()));
  // Exactly one: the request just made by the right user counted, and the connections from
  // "nobody" did not.
  EXPECT_TRUE(eventually([&] { return shows == 1; }));
  // Gives a late extra call time to arrive before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shows, 1);
}

// A stand-in for the installer's side of the start-up pipe.
struct FakeInstaller {
  // `answer` is the single byte sent back after the report; without a value the connection is
  // closed unanswered.
  explicit FakeInstaller(const StartupHandshake& h, std::optional<char> answer) {
    auto path = platform::local_pipe_path(startup_pipe_name(h.id), "/nonexistent");
    auto l = platform::LocalPipeListener::create(rt.executor(), path);
    EXPECT_TRUE(l) << (l ? "" : l.error());
    // The listener must be in place before the task is spawned, because serve uses it from the
    // runtime's worker.
    listener.emplace(std::move(*l));
    base::spawn_detached(rt.executor(), serve(answer));
  }
  // Serves one connection and then ends, which closes the socket; each report in the test
  // therefore needs its own FakeInstaller.
  base::Task<void> serve(std::optional<char> answer) {
    auto socket = co_await listener->accept();
    if (!socket) co_return;
    std::string got(64, '\0');
    // Returns as soon as at least one byte is there or the client has closed, so `n` can be less
    // than a whole frame, or 0.
    auto [ec, n] = co_await boost::asio::async_read(
        *socket, boost::asio::buffer(got), boost::asio::transfer_at_least(1),
        boost::asio::as_tuple(boost::asio::use_awaitable));
    got.resize(n);
    if (n >= 4) {
      // The frame begins with a four-byte length, lowest byte first. Reading only that byte is
      // enough for bodies under 256 bytes; those here have 35 and 45, so the loop reads on to 39
      // or 49 bytes in all.
      std::size_t len = static_cast<unsigned char>(got[0]);
      while (got.size() < 4 + len) {
        char more[64];
        auto [ec2, m] = co_await socket->async_read_some(boost::asio::buffer(more),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec2) break;
        got.append(more, m);
      }
    }
    // Set before the answer is written, so the test gets the bytes whether or not an answer
    // follows. A client that closes without writing gives "".
    received.set_value(got);
    if (answer) co_await boost::asio::async_write(*socket, boost::asio::buffer(&*answer, 1),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  // Can be called once for each FakeInstaller, since a promise hands out its future only once.
  // "(nothing)" means no connection was read to its end within two seconds, unlike "" for one that
  // brought no bytes.
  std::string bytes() {
    auto f = received.get_future();
    return f.wait_for(std::chrono::seconds(2)) == std::future_status::ready ? f.get() : "(nothing)";
  }

  base::Runtime rt{base::Runtime::Options{.workers = 1}};
  std::optional<platform::LocalPipeListener> listener;
  std::promise<std::string> received;
};

TEST_F(InstanceTest, StartupReport) {
  // The parent is this very process because FakeInstaller listens in it. The upper-case form in
  // braces shows that the pipe name uses the lower-case form without them.
  StartupHandshake h{*base::Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}"),
                     static_cast<std::uint32_t>(::getpid())};
  EXPECT_EQ(startup_pipe_name(h.id), "net.marquen.norla-desktop.startup.67e55044-10b1-426f-9247-bb680e5fe0c8");
  // 0x23 is 35, the length of the JSON text, in four bytes with the lowest first.
  EXPECT_EQ(startup_report_frame("0.1.4", StartupState::ready),
            std::string("\x23\0\0\0", 4) + R"({"version":"0.1.4","state":"ready"})");
  // "already_running" takes ten characters more than "ready", so the body grows from 35 to 45
  // bytes, which is 0x2d.
  EXPECT_EQ(startup_report_frame("0.1.4", StartupState::already_running).size(), 4u + 45u);
  EXPECT_EQ(startup_report_frame("0.1.4", StartupState::already_running)[0], '\x2d');

  {
    FakeInstaller installer(h, char{1});
    EXPECT_TRUE(report_startup_state("/nonexistent", h, "0.1.4", StartupState::already_running));
    EXPECT_EQ(installer.bytes(), startup_report_frame("0.1.4", StartupState::already_running));
  }
  // Only the byte 1 confirms a report; both 0 and 2 count as unconfirmed.
  for (char answer : {'\0', '\2'}) {
    FakeInstaller installer(h, answer);
    EXPECT_EQ(report_startup_state("/nonexistent", h, "0.1.4", StartupState::ready).error(),
              "启动报告未被确认");
  }
  {
    FakeInstaller installer(h, std::nullopt);  // reads, then closes without answering
    EXPECT_EQ(report_startup_state("/nonexistent", h, "0.1.4", StartupState::ready).error(),
              "unexpected end of file");
  }
  {
    StartupHandshake other = h;
    // Names a process other than the one that listens, so the report has to be refused although
    // the pipe can be reached.
    other.parent = h.parent + 1;
    FakeInstaller installer(h, char{1});
    EXPECT_EQ(report_startup_state("/nonexistent", other, "0.1.4", StartupState::ready).error(),
              "启动握手不是原启动进程");
    // "" and not "(nothing)": the connection was made and then closed, so the check comes after
    // connecting and before writing.
    EXPECT_EQ(installer.bytes(), "");  // not a byte was written
  }
  // The last FakeInstaller is gone and its socket file with it, so connecting finds no such path.
  EXPECT_EQ(report_startup_state("/nonexistent", h, "0.1.4", StartupState::ready).error(),
            "No such file or directory");

  // The lock holder's report: a failure is only logged.
  send_startup_report("/nonexistent", h);
  EXPECT_EQ(sink->take(), std::vector<std::string>{"marquen_norla_desktop 本机启动健康报告未送达；安装仍未确认"});
  {
    FakeInstaller installer(h, char{1});
    send_startup_report("/nonexistent", h);
    // The call is given neither a version nor a state, so the literal here has to agree with the
    // version the program reports.
    EXPECT_EQ(installer.bytes(), startup_report_frame("0.1.4", StartupState::ready));
  }
  EXPECT_TRUE(sink->take().empty());
}

}  // namespace
}  // namespace app
