/*
 * Tests logging from the filter setting down to the bytes on disk, including records written while
 * the process dies. Most tests hold a guard in an inner scope and read the file after it closes,
 * because only then is the queue known to be flushed. The queue test drives a writer directly over
 * a named pipe. The panic tests break a child process and then read, in the parent, the log it
 * left in the shared temporary directory.
 */
#include "app/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "app/log_writer.h"
#include "app/rolling_file.h"
#include "app/testing/temp_dir.h"
#include "base/runtime.h"

namespace app::panic_test {
// A thread of the runtime breaks in two ways that end the process. Outside
// the anonymous namespace, so that the backtrace can name them.
[[gnu::noinline]] void throw_boom() { throw std::runtime_error("boom"); }
// An exception that leaves a noexcept function calls std::terminate. Without inlining, the
// function keeps a frame of its own for the backtrace to name.
[[gnu::noinline]] void escape_noexcept() noexcept { throw_boom(); }
// Address 16 lies in the first page, which is normally unmapped, and `volatile` keeps the store
// from being optimised away. The fault test looks for the same address as 0x10.
[[gnu::noinline]] void touch_bad_address() { *reinterpret_cast<volatile int*>(16) = 1; }
}  // namespace app::panic_test

namespace app {
namespace {

using panic_test::escape_noexcept;
using panic_test::touch_bad_address;

using testing::ScopedEnv;
using testing::TempDir;

// `format_day` fills exactly ten characters, with no room for a terminating zero, so the length is
// passed along.
std::string today() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  char d[10];
  format_day(utc_day(now.count()), d);
  return std::string(d, 10);
}

std::filesystem::path log_file(const TempDir& dir) {
  return dir / ("diagnostics/desktop." + today() + ".jsonl");
}

// Parsing throws on a line that is not complete JSON, so each use also checks the file's form.
std::vector<nlohmann::json> records(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> messages(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& r : records(file)) out.push_back(r["fields"]["message"]);
  return out;
}

// The second time is not midnight, so it shows that the rest of the day is dropped. One second
// before 1970 must give day -1: the division rounds down, where plain integer division would give
// 0.
TEST(Diagnostics, DayNames) {
  char d[10];
  format_day(0, d);
  EXPECT_EQ(std::string(d, 10), "1970-01-01");
  format_day(utc_day(1797304920), d);
  EXPECT_EQ(std::string(d, 10), "2026-12-15");
  format_day(utc_day(951782400), d);  // a leap day
  EXPECT_EQ(std::string(d, 10), "2000-02-29");
  EXPECT_EQ(utc_day(-1), -1);
}

TEST(Diagnostics, OneJsonObjectPerLineThatJqReads) {
  TempDir dir;
  ScopedEnv env("MARQUEN_LOG", nullptr);
  {
    auto guard = init_diagnostics(dir.path());
    ASSERT_TRUE(guard);
    base::log::info("marquen_norla_desktop", "starting", {{"version", "0.1.4"}});
    base::log::warn("marquen_norla_desktop::config", "state.json is unreadable and starts over",
                    {{"error", "line 1\n\"quoted\" \x01 是"}, {"tries", 3}});
    // With the two records above this makes 1002, so the last one, at index 1001, carries 999.
    for (int i = 0; i < 1000; ++i) base::log::info("a::b", "many", {{"i", i}});
  }  // the guard flushes what is queued
  auto file = log_file(dir);
  auto rs = records(file);
  ASSERT_EQ(rs.size(), 1002u);
  // The timestamp cannot be known beforehand and is copied from the record itself. Both sides go
  // through the parser, which sorts the keys, so their order in the file does not matter.
  EXPECT_EQ(rs[0].dump(), nlohmann::json::parse(R"({"timestamp": ")" + rs[0]["timestamp"].get<std::string>() +
                                                R"(", "level": "INFO", "fields": {"message": "starting", "version": "0.1.4"},
                                                "target": "marquen_norla_desktop"})").dump());
  EXPECT_EQ(rs[1]["fields"]["error"], "line 1\n\"quoted\" \x01 是");
  EXPECT_EQ(rs[1]["fields"]["tries"], 3);
  EXPECT_EQ(rs[1001]["fields"]["i"], 999);
  // jq prints "true" for a record that has all four fields and grep counts those lines. The shell
  // returns grep's status, which is 0 after a single match, so the count itself is checked too.
  std::string cmd = "jq -e -c '.timestamp and .level and .fields.message and .target' " + file.string() +
                    " | grep -c true > " + (dir / "count").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testing::read_text(dir / "count"), "1002\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Diagnostics, FilterFromTheEnvironment) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // One bad directive discards the complete value: "info,x=verbose" and "=debug" both end at the
  // "info" fallback. In the last case the longer target gets debug while the rest stay at warn, so
  // the info record is missing but the debug one is there.
  const Case cases[] = {
      {nullptr, {"info", "warn"}},
      {"", {"info", "warn"}},
      {"info,x=verbose", {"info", "warn"}},
      {"=debug", {"info", "warn"}},
      {"debug", {"debug", "info", "warn"}},
      {"warn", {"warn"}},
      {"warn,marquen_norla_desktop::instance=debug", {"debug", "warn"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv env("MARQUEN_LOG", c.value);
    {
      auto guard = init_diagnostics(dir.path());
      ASSERT_TRUE(guard);
      base::log::debug("marquen_norla_desktop::instance", "debug");
      base::log::info("marquen_norla_desktop", "info");
      base::log::warn("marquen_norla_desktop", "warn");
    }
    EXPECT_EQ(messages(log_file(dir)), c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(Diagnostics, KeepsSevenDailyFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "diagnostics");
  // Eight old files and today's make nine, so the two oldest, 01 and 02, must go to leave seven.
  // The other two files do not fit the prefix or the date pattern and must not be counted or
  // deleted.
  for (int d = 1; d <= 8; ++d) testing::write_text(dir / ("diagnostics/desktop.2020-01-0" + std::to_string(d) + ".jsonl"), "");
  testing::write_text(dir / "diagnostics/desktop.notes.jsonl", "");
  testing::write_text(dir / "diagnostics/other.2019-01-01.jsonl", "");
  { auto guard = init_diagnostics(dir.path()); }
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir / "diagnostics")) {
    names.insert(e.path().filename().string());
  }
  std::set<std::string> want = {"desktop.notes.jsonl", "other.2019-01-01.jsonl", "desktop." + today() + ".jsonl"};
  for (int d = 3; d <= 8; ++d) want.insert("desktop.2020-01-0" + std::to_string(d) + ".jsonl");
  EXPECT_EQ(names, want);
}

// Runs in a child process, because privileges once dropped would stay dropped for later tests.
// Root ignores permission bits, so mode 0500 prevents creating the directory only for an
// unprivileged user. Exit code 3 tells a failed drop from a failed check.
TEST(Diagnostics, ReadOnlyUserDirectoryGivesNoGuardAndStartUpGoesOn) {
  TempDir dir;
  EXPECT_EXIT(
      {
        if (!testing::become_unprivileged(dir.path())) std::exit(3);
        ::chmod(dir.path().c_str(), 0500);
        auto guard = init_diagnostics(dir.path());
        base::log::info("marquen_norla_desktop", "nowhere");
        bool ok = !guard && !std::filesystem::exists(dir / "diagnostics");
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LogWriter, AFullQueueDropsInsteadOfBlockingAndSaysSo) {
  TempDir dir;
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::int64_t day = utc_day(now.count());
  auto fifo = dir / ("desktop." + today() + ".jsonl");
  // The pipe bears the name of today's log file, so `RollingFile` opens it as if it were an
  // existing log.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A pipe nobody reads yet stalls the writer thread like a hung disk.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto file = RollingFile::open({dir.path(), "desktop", "jsonl", 7}, day);
  ASSERT_TRUE(file);
  auto writer = std::make_shared<LogWriter>(std::move(*file), 8);
  base::log::install(writer, base::log::Filter(base::log::Level::info));
  const std::string payload(200, 'x');
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) base::log::info("a", "record", {{"payload", payload}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));  // no call waited for the stalled writer
  // A Linux pipe holds 64 KiB by default, which is at most 327 records with a payload of 200
  // bytes. Nearly all of the 5000 must therefore be dropped.
  EXPECT_GT(writer->dropped(), 4000u);

  std::string text;
  // Has to read while `stop()` runs: the writer still has records to hand over, and with the pipe
  // full it would wait forever.
  std::thread drain([&] {
    char buf[65536];
    ::fcntl(reader, F_SETFL, 0);
    // The pipe is in blocking mode by now, so a read waits for more data and returns 0 only when
    // the writing end is closed.
    while (true) {
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  });
  base::log::uninstall();
  writer->stop();
  writer.reset();  // closes the pipe's writing end, ending the reader
  drain.join();
  ::close(reader);

  std::istringstream lines(text);
  std::uint64_t written = 0, noted = 0;
  for (std::string line; std::getline(lines, line);) {
    auto r = nlohmann::json::parse(line);
    if (r["fields"]["message"] == "record") ++written;
    if (r["fields"]["message"] == "log records were dropped because the log writer fell behind") {
      EXPECT_EQ(r["level"], "WARN");
      EXPECT_EQ(r["target"], "marquen_norla_desktop::diagnostics");
      noted += r["fields"]["dropped"].get<std::uint64_t>();
    }
  }
  // Each record is either in the file or counted in a note. Drops may be reported in several
  // notes, hence the sum.
  EXPECT_EQ(written + noted, 5000u);
  EXPECT_GT(noted, 4000u);
}


// Runs in the child process of a death test. The guard stays in scope while the worker breaks, so
// the panic hook still has a writer to record to.
void panic_on_worker(const TempDir& dir, void (*what)()) {
  auto guard = init_diagnostics(dir.path());
  base::log::info("marquen_norla_desktop", "before");
  base::Runtime runtime(base::Runtime::Options{.workers = 1});
  // The function is passed as a parameter because parameters are copied into the coroutine's
  // frame. A capture would live in the temporary lambda, which is gone once this statement ends.
  runtime.spawn([](void (*f)()) -> base::Task<void> {
    f();
    co_return;
  }(what)).detach();
  // Keeps the main thread out of the way while the worker brings the process down. If nothing
  // breaks, the exit code 0 below fails both tests.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::exit(0);
}

void expect_one_panic_record(const TempDir& dir, std::string_view info) {
  auto rs = records(log_file(dir));
  int panics = 0;
  for (const auto& r : rs) {
    if (r["fields"]["message"] != "the desktop panicked") continue;
    ++panics;
    EXPECT_EQ(r["level"], "ERROR");
    EXPECT_EQ(r["target"], "marquen_norla_desktop::diagnostics");
    EXPECT_EQ(r["fields"]["thread"], "marquen-norla-desktop");
    EXPECT_NE(r["fields"]["info"].get<std::string>().find(info), std::string::npos) << r["fields"]["info"];
    std::string bt = r["fields"]["backtrace"];
    EXPECT_GT(std::count(bt.begin(), bt.end(), '\n'), 2) << bt;
  }
  // The standard terminate handler aborts and so raises a signal of its own, which must not add a
  // second record for the same failure.
  EXPECT_EQ(panics, 1);
  ASSERT_FALSE(rs.empty());
  // The earlier record was only queued when the worker broke, so finding it shows that the queue
  // reached the file before the process died.
  EXPECT_EQ(rs.front()["fields"]["message"], "before");
}

TEST(PanicHook, TerminateOnAWorkerIsRecordedThenThePreviousHandlerRuns) {
  TempDir dir;
  ScopedEnv env("MARQUEN_LOG", nullptr);
  // The standard library's handler names the exception after our record.
  EXPECT_DEATH(panic_on_worker(dir, escape_noexcept), "terminate called after throwing .*runtime_error");
  expect_one_panic_record(dir, "uncaught exception of type std::runtime_error: boom");
  // The panic record has to be the last one, as nothing may be logged after it.
  auto bt = records(log_file(dir)).back()["fields"]["backtrace"].get<std::string>();
  EXPECT_NE(bt.find("escape_noexcept"), std::string::npos) << bt;
}

TEST(PanicHook, AFaultOnAWorkerIsRecordedThenThePreviousHandlerRuns) {
  TempDir dir;
  ScopedEnv env("MARQUEN_LOG", nullptr);
  // The previous handler may end the process by signal or with an error code, so either is
  // accepted; only a normal exit with 0 is not.
  EXPECT_EXIT(panic_on_worker(dir, touch_bad_address),
              [](int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); },
              "");
  // Code 1 with SIGSEGV means that nothing is mapped at the address, and 0x10 is the 16 written to
  // above.
  expect_one_panic_record(dir, "fatal signal SIGSEGV (code 1) at address 0x10");
}

}  // namespace
}  // namespace app
