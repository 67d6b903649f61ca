// The soak run's measurements and verdicts: growth judged on made-up
// series, the CSV read back, the plot decoded, and the figures of real
// processes (this one, and one with the heap probe preloaded).

#include "testing/soak/figures.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/agent/image_codecs.h"

// Checks the soak run's measuring and judging code at both ends. The first two tests feed it
// made-up series with exact slopes and steps, so that each verdict, CSV value and picture size can
// be worked out by hand. The last one measures real processes: it reads the test's own figures,
// changes them by known amounts and reads them again, then starts two children with the heap probe
// preloaded, of which only one matches the program name the probe is told to serve.
extern char** environ;

namespace norla::testing::soak {
namespace {

using namespace std::chrono_literals;

// A sample every 10 s for an hour, each figure from `value(figure, t)`.
std::vector<Sample> series(const std::function<double(Figure, double)>& value) {
  // Gives 361 samples, at 0, 10, ... 3600 s, both ends included.
  std::vector<Sample> out;
  for (double t = 0; t <= 3600; t += 10) {
    Sample s;
    s.seconds = t;
    for (std::size_t f = 0; f < kFigures; ++f) s.values[f] = value(static_cast<Figure>(f), t);
    out.push_back(s);
  }
  return out;
}

// Indexes by the enum's value, so it relies on judge() giving one Growth per figure in the order
// of Figure.
const Growth& of(const std::vector<Growth>& g, Figure f) { return g[static_cast<std::size_t>(f)]; }

// Each case bends one figure and leaves the others flat, so a verdict can be blamed on that
// figure: the bent one must match `failed`, and the other seven must pass.
TEST(SoakFigures, GrowthIsJudgedAfterTheWarmUpOnlyAndAgainstEachFiguresRule) {
  struct Case {
    const char* what;
    std::function<double(Figure, double)> value;
    Figure figure;
    bool failed;
  };
  // Flat figures with noise, and one figure misbehaving per case.
  auto flat = [](Figure f, double t) {
    // Swings by 3 either way about every 232 s, many times over within the hour, so it adds next
    // to nothing to a fitted slope.
    const double wobble = std::sin(t / 37.0) * 3;
    switch (f) {
      case Figure::resident: return 180 + wobble;
      case Figure::heap: return 60 + wobble;
      // One sample in seven reads 112 instead of 100. The lowest value of any tenth of the series
      // is still 100, so the floor does not rise and the spikes pass.
      case Figure::descriptors: return 100 + (static_cast<int>(t) % 70 == 0 ? 12.0 : 0.0);  // in-flight spikes
      case Figure::threads: return 64.0;
      case Figure::logs: return t / 100;  // grows, reported only
      default: return 40.0;
    }
  };
  // Captures by value, because the returned function is kept in `cases` after this call's
  // arguments are gone.
  auto with = [&](Figure changed, std::function<double(double)> v) {
    return [=](Figure f, double t) { return f == changed ? v(t) : flat(f, t); };
  };
  // The slopes come from 3600 s in an hour: t / 450 is 8 per hour, under the limit of 10, and t /
  // 180 is 20, over it. The stepped figures are judged by their floor: descriptors stand at 100
  // just after the warm-up and at 102 in the last tenth, a rise of 2, and the thread added at 3000
  // s is a rise of 1.
  const std::vector<Case> cases = {
      {"flat with noise and spikes", flat, Figure::descriptors, false},
      {"memory climbing in the warm-up, then level",
       with(Figure::resident, [](double t) { return 150 + std::min(t, 600.0) / 10; }), Figure::resident, false},
      {"memory 8 MiB/h", with(Figure::resident, [](double t) { return 180 + t / 450; }), Figure::resident, false},
      {"memory 20 MiB/h", with(Figure::resident, [](double t) { return 180 + t / 180; }), Figure::resident, true},
      {"heap 20 MiB/h", with(Figure::heap, [](double t) { return 60 + t / 180; }), Figure::heap, true},
      {"one descriptor held per 20 minutes",
       with(Figure::descriptors, [](double t) { return 100 + std::floor(t / 1200); }), Figure::descriptors, true},
      {"a thread that stays", with(Figure::threads, [](double t) { return t < 3000 ? 64.0 : 65.0; }), Figure::threads,
       true},
      {"4 MiB left behind per page", with(Figure::disk, [](double t) { return 40 + 4 * std::floor(t / 300); }),
       Figure::disk, true},
      {"logs growing", flat, Figure::logs, false},
  };
  for (const auto& c : cases) {
    const auto samples = series(c.value);
    // The warm-up ends at 900 s, so the climb that levels off at 600 s lies wholly before it and
    // what remains is flat at 210.
    const auto g = judge(samples, 900);
    ASSERT_TRUE(g) << c.what;
    EXPECT_EQ(of(*g, c.figure).failed, c.failed) << c.what << "\n" << table(*g);
    for (std::size_t f = 0; f < kFigures; ++f) {
      if (static_cast<Figure>(f) != c.figure) EXPECT_FALSE((*g)[f].failed) << c.what << ": " << info(Figure(f)).title;
    }
  }
  // The figures of the table: the slope per hour, the values at the ends.
  const auto g = judge(series(with(Figure::resident, [](double t) { return 180 + t / 180; })), 900);
  // By hand: 180 + 900 / 180 = 185 at the warm-up, 180 + 3600 / 180 = 200 at the end.
  EXPECT_NEAR(of(*g, Figure::resident).per_hour, 20, 0.01);
  EXPECT_NEAR(of(*g, Figure::resident).at_warm_up, 185, 0.01);
  EXPECT_NEAR(of(*g, Figure::resident).at_end, 200, 0.01);
  EXPECT_NE(table(*g).find("FAILED: over 10 MiB/h"), std::string::npos) << table(*g);
  // Too short to judge.
  const auto short_run = series(flat);
  // The first 92 samples end at 910 s, which leaves the two at 900 and 910 s after the warm-up,
  // one fewer than a verdict needs.
  EXPECT_FALSE(judge(std::span(short_run).first(92), 900));
}

TEST(SoakFigures, TheCsvReadsBackAndItsPlotIsAPicture) {
  const auto samples = series([](Figure f, double t) { return static_cast<double>(f) * 10 + t / 7; });
  std::string text = csv_header();
  for (const auto& s : samples) text += csv_line(s);
  auto back = parse_csv(text);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), samples.size());
  for (std::size_t n = 0; n < samples.size(); ++n) {
    // Whole seconds must come back exactly; the values are sevenths, which decimal text can only
    // round, hence the tolerance below.
    EXPECT_EQ((*back)[n].seconds, samples[n].seconds);
    for (std::size_t f = 0; f < kFigures; ++f) EXPECT_NEAR((*back)[n].values[f], samples[n].values[f], 0.001);
  }
  // Too few fields, a field that is no number, one field too many, and a value that parses as a
  // double but is no usable measurement. Each is the third line, after the header and a good
  // sample.
  for (const char* bad : {"1,2,3\n", "0,1,2,3,4,5,6,7,x\n", "0,1,2,3,4,5,6,7,8,9\n", "0,1,2,3,4,5,6,7,nan\n"}) {
    auto r = parse_csv(csv_header() + csv_line(samples[0]) + bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "line 3 is malformed");
  }
  EXPECT_FALSE(parse_csv("time,rss\n"));

  auto png = plot(samples, 600);
  ASSERT_TRUE(png) << png.error();
  auto picture = norla::testing::agent::decode_png(*png);
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 1000u);
  EXPECT_EQ(picture->height, 24u + 140u * kFigures);
  // Some of the line's blue is there.
  std::size_t blue = 0;
  // Four bytes a pixel; the comparison adds 1 for each pixel of exactly this colour.
  for (std::size_t i = 0; i + 3 < picture->pixels.size(); i += 4) {
    blue += picture->pixels[i] == 0x1f && picture->pixels[i + 1] == 0x5f && picture->pixels[i + 2] == 0xbf;
  }
  EXPECT_GT(blue, 1000u);
  EXPECT_TRUE(plot({}, 0));  // an empty run still gives a picture
}

// The counts are compared as differences from `before`, since the test process already holds
// descriptors and threads of its own.
TEST(SoakFigures, AProcessIsMeasuredFromOutside) {
  auto before = read_process(getpid());
  ASSERT_TRUE(before) << before.error();
  EXPECT_GT(before->resident_bytes, 1u << 20);
  EXPECT_GE(before->threads, 1u);
  EXPECT_GE(before->descriptors, 3u);

  // An unnamed file of 3 MiB and a thread more.
  char dir[] = "/tmp/norla-soak-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Sets the length without writing a byte, so the 3 MiB expected below is the file's length and
  // not the blocks it takes up.
  ASSERT_EQ(::ftruncate(fd, 3 << 20), 0);
  std::atomic<bool> stop{false};
  std::thread extra([&] {
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  auto after = read_process(getpid());
  // The thread is stopped and joined before `after` is asserted: a failed ASSERT returns at once,
  // and destroying a thread that is still joinable ends the program.
  stop = true;
  extra.join();
  ::close(fd);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->threads, before->threads + 1);
  EXPECT_EQ(after->descriptors, before->descriptors + 1);
  EXPECT_EQ(after->unnamed_file_bytes, before->unnamed_file_bytes + (3u << 20));

  // Bytes under a folder, a skipped one left out.
  const std::filesystem::path root(dir);
  std::filesystem::create_directories(root / "a/b");
  std::filesystem::create_directories(root / "mount/deep");
  std::ofstream(root / "a/one") << std::string(1000, 'x');
  std::ofstream(root / "a/b/two") << std::string(24, 'y');
  std::ofstream(root / "mount/deep/three") << std::string(5000, 'z');
  std::filesystem::create_symlink(root / "a/one", root / "link");
  const std::filesystem::path skip[] = {root / "mount"};
  // 1000 + 24 bytes. The link to `one` must not count it a second time, and the 5000 bytes under
  // `mount` come in only when nothing is skipped.
  EXPECT_EQ(bytes_under(root, skip), 1024u);
  EXPECT_EQ(bytes_under(root), 6024u);
  EXPECT_EQ(bytes_under(root / "missing"), 0u);

  // Far above the highest process id Linux hands out, so no such process can exist.
  auto gone = read_process(999999999);
  EXPECT_FALSE(gone);

  // The heap probe answers in the program it is meant for, and stays quiet
  // in any other.
  auto start = [&](const char* program, const std::filesystem::path& socket) {
    // The child gets these three variables and nothing else. The strings own the text that `envp`
    // points to, so they have to live until posix_spawn has returned.
    std::vector<std::string> env = {"LD_PRELOAD=" NORLA_SOAK_HEAP_PROBE, "NORLA_SOAK_HEAP_SOCKET=" + socket.string(),
                                    std::string("NORLA_SOAK_HEAP_PROGRAM=") + program};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Both children run sleep; `program` only changes the name the probe compares with its
    // executable. Told "true", the probe inside sleep finds no match and makes no socket.
    std::string binary = std::string("/bin/") + "sleep";
    std::string seconds = "20";
    char* argv[] = {binary.data(), seconds.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
  };
  const pid_t probed = start("sleep", root / "probe.sock");
  const pid_t other = start("true", root / "other.sock");
  // Starts as an error so that the loop asks at least once. The child makes its socket only some
  // time after posix_spawn returns, so the first tries may find nothing there.
  base::Result<HeapFigures, std::string> heap = base::make_unexpected(std::string("not asked"));
  for (int i = 0; i < 100 && !heap; ++i) {
    heap = heap_in_use(root / "probe.sock", 1s);
    if (!heap) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(heap) << heap.error();
  if (heap) EXPECT_GT(heap->in_use, 0u);
  EXPECT_FALSE(std::filesystem::exists(root / "other.sock"));
  EXPECT_FALSE(heap_in_use(root / "other.sock", 100ms));
  for (pid_t p : {probed, other}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace norla::testing::soak
