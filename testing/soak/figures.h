#pragma once

// Test-only: what a soak run measures of the client, and what it makes of
// the measurements. A sample holds each figure at one moment; a series of
// samples becomes a CSV file, a PNG plot and, per figure, its value at the
// end of the warm-up and at the end, its growth per hour of use after the
// warm-up, and whether that growth is within the figure's limit: memory may
// grow by at most 10 MiB per hour, descriptors, threads and disk not at all.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace norla::testing::soak {

// The figures, in the order of the CSV's columns after the time.
enum class Figure : std::uint8_t { resident, heap, heap_free, descriptors, threads, disk, cache, logs };
inline constexpr std::size_t kFigures = 8;

struct FigureInfo {
  std::string_view column;  // the CSV column
  std::string_view title;   // in the plot and the table
  std::string_view unit;    // "MiB" or "" for counts
  // Growth per hour after the warm-up it may show, in its unit; nothing:
  // its floor may not rise at all.
  std::optional<double> limit_per_hour;
  bool judged = true;  // false: reported, never failed
};
const FigureInfo& info(Figure f);

struct Sample {
  double seconds = 0;  // since the run started
  std::array<double, kFigures> values{};
  double operator[](Figure f) const { return values[static_cast<std::size_t>(f)]; }
  double& operator[](Figure f) { return values[static_cast<std::size_t>(f)]; }
};

// The CSV header and one line per sample.
std::string csv_header();
std::string csv_line(const Sample& s);
// A CSV written by the two above; a malformed line is an error naming it.
base::Result<std::vector<Sample>, std::string> parse_csv(std::string_view text);

struct Growth {
  Figure figure{};
  double at_warm_up = 0;  // the first sample at or after the warm-up
  double at_end = 0;      // the last sample
  double per_hour = 0;    // least-squares slope of the samples after the warm-up
  // The lowest value of the last tenth of the samples after the warm-up
  // (three at least) less that of the first tenth: what stays held while
  // nothing is in flight. Figures without a slope limit may not rise.
  double floor_rise = 0;
  bool failed = false;
};

// Each figure's growth over `samples` after `warm_up`; fewer than three
// samples after it gives nothing (too short to judge).
std::optional<std::vector<Growth>> judge(std::span<const Sample> samples, double warm_up_seconds);
// A fixed-width table of `growth`, one figure a line, failures marked.
std::string table(std::span<const Growth> growth);

// A PNG of each figure over time, one panel each, the warm-up marked.
base::Result<std::vector<std::uint8_t>, std::string> plot(std::span<const Sample> samples, double warm_up_seconds);

// ---- sampling a running process ----

struct ProcessFigures {
  std::uint64_t resident_bytes = 0;
  std::uint32_t descriptors = 0;
  std::uint32_t threads = 0;
  // Bytes of the files it holds open that have no name any more (the
  // anonymous files that keep downloaded and pasted content).
  std::uint64_t unnamed_file_bytes = 0;
};
base::Result<ProcessFigures, std::string> read_process(pid_t pid);

// Bytes of the regular files under `root`, not descending into `skip`
// (a mount, say); a missing root counts 0.
std::uint64_t bytes_under(const std::filesystem::path& root, std::span<const std::filesystem::path> skip = {});

// The heap, as the probe preloaded into the process (heap_probe.c) answers
// on its socket: the bytes in use (mapped chunks included), and the bytes
// the allocator holds free without giving them back to the system.
struct HeapFigures {
  std::uint64_t in_use = 0;
  std::uint64_t held_free = 0;
};
base::Result<HeapFigures, std::string> heap_in_use(const std::filesystem::path& probe_socket,
                                                   std::chrono::milliseconds limit);

}  // namespace norla::testing::soak
