/*
 * Measures a running process and judges whether its resource use grows over a long run. The
 * readers take memory, thread, descriptor, disk and heap figures from /proc, the file system and a
 * probe socket. Samples of those figures go to CSV text and back, and judge turns them into a
 * growth verdict for each figure, which table prints; plot draws the same samples as a PNG. The
 * table of figure properties ties these together, as it supplies the columns, titles, units and
 * limits.
 */
#include "testing/soak/figures.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "testing/agent/image_codecs.h"
#include "testing/agent/paint.h"

namespace norla::testing::soak {

namespace {

// Indexed by the Figure value, so the rows must keep the order of that enum. The number is the
// growth allowed per hour; a row with none fails on any rise of its floor instead, and a trailing
// false exempts the row from judgement. Changing a column name or the order makes parse_csv refuse
// files written before.
constexpr std::array<FigureInfo, kFigures> kInfo = {{
    {"resident_mib", "resident memory", "MiB", 10.0},
    {"heap_mib", "heap in use", "MiB", 10.0},
    // Free heap the allocator keeps: what resident memory holds beyond use.
    {"heap_free_mib", "heap held free", "MiB", std::nullopt, false},
    {"descriptors", "open descriptors", "", std::nullopt},
    {"threads", "threads", "", std::nullopt},
    {"disk_mib", "client folders", "MiB", std::nullopt},
    {"cache_mib", "unnamed files (mount cache)", "MiB", std::nullopt},
    // The log grows with every line by design and is rotated daily.
    {"log_mib", "log files", "MiB", std::nullopt, false},
}};

// Whole numbers print without decimals and others with three: 12 gives "12" and 12.5 gives
// "12.500". Finer detail is lost, so 0.0004 is written as "0.000".
std::string number(double v) {
  char buf[32];
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

}  // namespace

const FigureInfo& info(Figure f) { return kInfo[static_cast<std::size_t>(f)]; }

std::string csv_header() {
  std::string out = "seconds";
  for (const auto& i : kInfo) {
    out += ',';
    out += i.column;
  }
  return out + "\n";
}

std::string csv_line(const Sample& s) {
  std::string out = number(s.seconds);
  for (double v : s.values) out += "," + number(v);
  return out + "\n";
}

base::Result<std::vector<Sample>, std::string> parse_csv(std::string_view text) {
  std::vector<Sample> out;
  std::istringstream in{std::string(text)};
  std::string line;
  // getline strips the newline that csv_header ends with, so it is put back for the comparison.
  // The columns must match exactly.
  if (!std::getline(in, line) || line + "\n" != csv_header()) return base::make_unexpected("not a soak CSV header");
  for (std::size_t n = 2; std::getline(in, line); ++n) {
    if (line.empty()) continue;
    Sample s;
    std::istringstream fields(line);
    std::string field;
    std::size_t i = 0;
    bool bad = false;
    while (std::getline(fields, field, ',')) {
      char* end = nullptr;
      errno = 0;
      const double v = std::strtod(field.c_str(), &end);
      // strtod has to use up the whole field, and values out of range, infinite or NaN are
      // refused. The index test comes before the store below: with eight figures a row has nine
      // fields, and a tenth would write past the end of values.
      if (field.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || i > kFigures) {
        bad = true;
        break;
      }
      if (i == 0) s.seconds = v;
      else s.values[i - 1] = v;
      ++i;
    }
    // A row with too few fields ends up here.
    if (bad || i != kFigures + 1) return base::make_unexpected("line " + std::to_string(n) + " is malformed");
    out.push_back(s);
  }
  return out;
}

// Expects samples in time order, since it takes everything from the first one at or past the
// warm-up. With fewer than three left there is no verdict.
std::optional<std::vector<Growth>> judge(std::span<const Sample> samples, double warm_up_seconds) {
  auto first = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.seconds >= warm_up_seconds; });
  const std::span<const Sample> after(first, samples.end());
  if (after.size() < 3) return std::nullopt;
  // Size of the windows compared at each end: 100 samples give 10, while 12 give the minimum of 3.
  // In short runs the two windows overlap, and with three samples they are the same, so the floor
  // rise is 0.
  const std::size_t tenth = std::max<std::size_t>(3, after.size() / 10);
  std::vector<Growth> out;
  for (std::size_t f = 0; f < kFigures; ++f) {
    const auto figure = static_cast<Figure>(f);
    Growth g{figure, after.front()[figure], after.back()[figure]};
    double mean_t = 0, mean_v = 0;
    for (const auto& s : after) {
      mean_t += s.seconds;
      mean_v += s[figure];
    }
    mean_t /= static_cast<double>(after.size());
    mean_v /= static_cast<double>(after.size());
    double num = 0, den = 0;
    for (const auto& s : after) {
      num += (s.seconds - mean_t) * (s[figure] - mean_v);
      den += (s.seconds - mean_t) * (s.seconds - mean_t);
    }
    // Least-squares slope, scaled from seconds to hours. Values 100, 101 and 102 at 0, 1800 and
    // 3600 seconds give 3600 / 6480000 per second, which is 2 per hour. The denominator is zero
    // when all samples share one time.
    g.per_hour = den > 0 ? num / den * 3600.0 : 0;
    auto lowest = [&](std::span<const Sample> part) {
      double v = part.front()[figure];
      for (const auto& s : part) v = std::min(v, s[figure]);
      return v;
    };
    // Comparing the lowest values ignores passing peaks: 40, 42, 41 at the start and 45, 40, 44 at
    // the end give a rise of 0.
    g.floor_rise = lowest(after.last(std::min(tenth, after.size()))) - lowest(after.first(std::min(tenth, after.size())));
    const auto& i = info(figure);
    // Growth of exactly the limit still passes. The floor rise decides only for figures without a
    // limit.
    if (i.judged) g.failed = i.limit_per_hour ? g.per_hour > *i.limit_per_hour : g.floor_rise > 0;
    out.push_back(g);
  }
  return out;
}

std::string table(std::span<const Growth> growth) {
  std::string out;
  char line[200];
  std::snprintf(line, sizeof line, "%-28s %12s %12s %14s %12s  %s\n", "figure", "at warm-up", "at end", "per hour",
                "floor rise", "verdict");
  out += line;
  for (const auto& g : growth) {
    const auto& i = info(g.figure);
    const std::string unit = i.unit.empty() ? "" : " " + std::string(i.unit);
    // The judged flag is tested first, so an exempt figure reads "reported" whatever its growth.
    std::string verdict = !i.judged ? "reported"
                          : g.failed ? (i.limit_per_hour ? "FAILED: over " + number(*i.limit_per_hour) + unit + "/h"
                                                         : std::string("FAILED: grows"))
                                     : "ok";
    std::snprintf(line, sizeof line, "%-28s %12.3f %12.3f %+14.3f %+12.3f  %s\n", std::string(i.title).c_str(),
                  g.at_warm_up, g.at_end, g.per_hour, g.floor_rise, verdict.c_str());
    out += line;
  }
  return out;
}

// Stacks one panel per figure over a shared time axis, each with its own vertical scale from the
// figure's lowest to highest value.
base::Result<std::vector<std::uint8_t>, std::string> plot(std::span<const Sample> samples, double warm_up_seconds) {
  namespace agent = norla::testing::agent;
  constexpr std::uint32_t kWidth = 1000, kPanel = 140, kTop = 24, kLeft = 96, kRight = 16;
  constexpr std::uint32_t kInk = 0x202020ff, kGrid = 0xd8d8d8ff, kLine = 0x1f5fbfff, kWarm = 0xe0a000ff;
  agent::RgbaImage image;
  image.width = kWidth;
  image.height = kTop + kPanel * kFigures;
  image.pixels.assign(std::size_t{image.width} * image.height * 4, 0xff);
  // At least 1, so that x_of never divides by zero for an empty run or one that has only a sample
  // at time 0.
  const double t_end = samples.empty() ? 1 : std::max(1.0, samples.back().seconds);
  agent::draw_text(image, 8, 6, "soak run: " + number(std::round(t_end / 60)) + " min, warm-up " +
                                    number(std::round(warm_up_seconds / 60)) + " min (orange line)",
                   kInk, 1);
  const std::uint32_t plot_w = kWidth - kLeft - kRight;
  for (std::size_t f = 0; f < kFigures; ++f) {
    const auto figure = static_cast<Figure>(f);
    const std::uint32_t top = kTop + static_cast<std::uint32_t>(f) * kPanel;
    const std::uint32_t area_top = top + 16, area_h = kPanel - 28;
    double lo = 0, hi = 1;
    if (!samples.empty()) {
      lo = hi = samples.front()[figure];
      for (const auto& s : samples) {
        lo = std::min(lo, s[figure]);
        hi = std::max(hi, s[figure]);
      }
    }
    // A flat series would make y_of divide by zero. Widening the range puts it at mid-height: a
    // constant 12 is drawn between 11.5 and 12.5.
    if (hi - lo < 1e-9) {
      hi += 0.5;
      lo -= 0.5;
    }
    const auto& i = info(figure);
    agent::draw_text(image, 8, top + 2, std::string(i.title) + (i.unit.empty() ? "" : " (" + std::string(i.unit) + ")"),
                     kInk, 1);
    agent::draw_text(image, 8, area_top, number(std::round(hi * 100) / 100), kInk, 1);
    agent::draw_text(image, 8, area_top + area_h - 10, number(std::round(lo * 100) / 100), kInk, 1);
    agent::fill_rect(image, kLeft, area_top, plot_w, 1, kGrid);
    agent::fill_rect(image, kLeft, area_top + area_h, plot_w, 1, kGrid);
    agent::fill_rect(image, kLeft, area_top, 1, area_h, kGrid);
    // Time 0 lands on x 96 and the last sample on 96 + 887 = 983, inside the right margin.
    const auto x_of = [&](double t) { return kLeft + static_cast<std::uint32_t>(std::lround(t / t_end * (plot_w - 1))); };
    const auto y_of = [&](double v) {
      // Image rows count downwards, so the offset is subtracted: the lowest value sits on the
      // bottom grid line and the highest on the top one.
      return area_top + area_h - static_cast<std::uint32_t>(std::lround((v - lo) / (hi - lo) * area_h));
    };
    if (warm_up_seconds > 0 && warm_up_seconds < t_end) agent::fill_rect(image, x_of(warm_up_seconds), area_top, 1, area_h, kWarm);
    for (std::size_t n = 0; n < samples.size(); ++n) {
      const std::uint32_t x1 = x_of(samples[n].seconds), y1 = y_of(samples[n][figure]);
      if (n == 0) {
        agent::fill_rect(image, x1, y1 - 1, 2, 2, kLine);
        continue;
      }
      // A segment from the previous sample, in steps of a pixel.
      const double x0 = x_of(samples[n - 1].seconds), y0 = y_of(samples[n - 1][figure]);
      // The longer side sets the step count, so a segment 3 pixels wide and 40 high gets 40 steps
      // and has no gaps. The minimum of 1 avoids dividing by zero when both samples fall on the
      // same pixel.
      const int steps = std::max(1, static_cast<int>(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0))));
      for (int k = 0; k <= steps; ++k) {
        const double a = static_cast<double>(k) / steps;
        agent::fill_rect(image, static_cast<std::uint32_t>(std::lround(x0 + (x1 - x0) * a)),
                         static_cast<std::uint32_t>(std::lround(y0 + (y1 - y0) * a)) - 1, 2, 2, kLine);
      }
    }
  }
  auto png = agent::encode_png(image);
  if (!png) return base::make_unexpected(png.error());
  return std::vector<std::uint8_t>(png->begin(), png->end());
}

// Fails if the process has gone or either status line is missing; a zombie, for one, has no VmRSS
// line.
base::Result<ProcessFigures, std::string> read_process(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  if (!status) return base::make_unexpected("process " + std::to_string(pid) + " is gone");
  ProcessFigures out;
  bool rss = false, threads = false;
  for (std::string line; std::getline(status, line);) {
    unsigned long long v = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %llu kB", &v) == 1) {
      out.resident_bytes = v * 1024;
      rss = true;
    } else if (std::sscanf(line.c_str(), "Threads: %llu", &v) == 1) {
      out.threads = static_cast<std::uint32_t>(v);
      threads = true;
    }
  }
  if (!rss || !threads) return base::make_unexpected("process " + std::to_string(pid) + " has no memory figures");
  DIR* fds = ::opendir((proc + "/fd").c_str());
  if (!fds) return base::make_unexpected("the descriptors of " + std::to_string(pid) + " cannot be listed");
  while (const dirent* e = ::readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    // Counted before the link is read, so a descriptor that closes in between still counts.
    ++out.descriptors;
    const std::string fd = proc + "/fd/" + e->d_name;
    char target[4096];
    const ssize_t n = ::readlink(fd.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view name(target, static_cast<std::size_t>(n));
    struct stat st {};
    // Linux appends " (deleted)" to the link target of an open file that has no name left. stat on
    // the /proc entry still reaches the open file, which is how its size can be read.
    if (name.starts_with('/') && name.ends_with(" (deleted)") && ::stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.unnamed_file_bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  ::closedir(fds);
  return out;
}

// Adds up file lengths, not allocated blocks. A root that cannot be opened gives 0, and an error
// during the walk ends it with the total so far. Skipped paths are compared as spelled, so they
// must be built from the same root.
std::uint64_t bytes_under(const std::filesystem::path& root, std::span<const std::filesystem::path> skip) {
  std::uint64_t total = 0;
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
  for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (std::find(skip.begin(), skip.end(), it->path()) != skip.end()) {
      // Without this the next increment would descend into the skipped folder.
      it.disable_recursion_pending();
      continue;
    }
    std::error_code stat_ec;
    // Looks at the link itself, so symbolic links are not counted as the files they point to.
    const auto st = it->symlink_status(stat_ec);
    if (!stat_ec && std::filesystem::is_regular_file(st)) {
      const auto size = std::filesystem::file_size(it->path(), stat_ec);
      // A file that vanishes during the walk is left out and does not end it.
      if (!stat_ec) total += size;
    }
  }
  return total;
}

base::Result<HeapFigures, std::string> heap_in_use(const std::filesystem::path& probe_socket,
                                                   std::chrono::milliseconds limit) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = probe_socket.string();
  // An equal size is refused too, because the terminating zero needs a byte.
  if (path.size() >= sizeof addr.sun_path) return base::make_unexpected("the probe's socket path is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::make_unexpected(std::string("socket: ") + std::strerror(errno));
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, since close may change errno.
    const int err = errno;
    ::close(fd);
    return base::make_unexpected("the heap probe does not answer: " + std::string(std::strerror(err)));
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[128];
  for (;;) {
    // Worked out anew on each pass, so an answer arriving in small pieces cannot stretch the
    // limit. It must be positive for poll, which takes a negative timeout as waiting forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // The probe ends its answer by closing the connection. If it stays open, the loop runs to the
    // limit and what arrived is still parsed.
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    // Two 20-digit numbers make an answer of 52 characters, so anything past 64 is not a valid
    // one.
    if (answer.size() > 64) break;
  }
  ::close(fd);
  unsigned long long in_use = 0, held_free = 0;
  // The final newline proves the line arrived whole; without this test, "free 512" cut off after
  // "51" would be read as 51.
  if (answer.empty() || answer.back() != '\n' ||
      std::sscanf(answer.c_str(), "heap %llu free %llu\n", &in_use, &held_free) != 2) {
    return base::make_unexpected("the heap probe gave no figures");
  }
  return HeapFigures{in_use, held_free};
}

}  // namespace norla::testing::soak
