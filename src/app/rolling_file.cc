/*
 * Appends log bytes to the file of the UTC day the caller passes in, and removes old files as days
 * change. A write for a day other than the current one goes through roll, which names and opens
 * the new file, replaces the descriptor and prunes. A negative descriptor means that records are
 * dropped until a different day is written.
 */
#include "app/rolling_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace app {

std::int64_t utc_day(std::int64_t unix_seconds) {
  // Rounds down, where plain division would round towards zero: -1 gives -(86400 / 86400) = -1,
  // the day before the epoch, not day 0.
  return unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
}

void format_day(std::int64_t day, char out[10]) {
  // Days to the proleptic Gregorian calendar (H. Hinnant's civil_from_days).
  std::int64_t z = day + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Years are counted from March here, so January and February still carry the previous year. Day
  // 0 arrives with y = 1969, mp = 10, d = 1 and m = 1, and becomes 1970-01-01.
  if (m <= 2) ++y;
  auto put = [](char* p, std::int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  put(out, y, 4);
  out[4] = '-';
  put(out + 5, m, 2);
  out[7] = '-';
  put(out + 8, d, 2);
}

base::Result<RollingFile, std::error_code> RollingFile::open(Options options, std::int64_t day) {
  RollingFile f(std::move(options));
  if (auto ec = f.roll(day)) return base::make_unexpected(ec);
  return f;
}

RollingFile::RollingFile(RollingFile&& o) noexcept
    : options_(std::move(o.options_)), day_(o.day_), fd_(o.fd_) {
  // Without this the moved-from object's destructor would close the descriptor now in use here.
  o.fd_ = -1;
}

RollingFile::~RollingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code RollingFile::roll(std::int64_t day) {
  char date[10];
  format_day(day, date);
  std::filesystem::path path =
      options_.dir / (options_.prefix + "." + std::string(date, 10) + "." + options_.suffix);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  // The old file is closed only after the new one has opened, so a failed open leaves the object's
  // state untouched and write decides what to do.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  day_ = day;
  // Runs after the open, so the new day's file already counts towards max_files.
  prune();
  return {};
}

void RollingFile::prune() const {
  // Names are "<prefix>.YYYY-MM-DD.<suffix>": their byte order is their age.
  const std::size_t length = options_.prefix.size() + 12 + options_.suffix.size();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(options_.dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The exact length is tested first, which keeps the date slice below inside the name. The 12
    // in it is ten date characters and two dots.
    if (name.size() != length || !name.starts_with(options_.prefix + ".") ||
        !name.ends_with("." + options_.suffix)) {
      continue;
    }
    std::string_view date = std::string_view(name).substr(options_.prefix.size() + 1, 10);
    bool shaped = true;
    for (std::size_t i = 0; i < 10; ++i) {
      bool dash = i == 4 || i == 7;
      shaped = shaped && (dash ? date[i] == '-' : date[i] >= '0' && date[i] <= '9');
    }
    if (shaped) files.push_back(it->path());
  }
  if (files.size() <= options_.max_files) return;
  std::sort(files.begin(), files.end());
  // With 9 files and max_files 7 the loop removes indexes 0 and 1. A failed removal is ignored.
  for (std::size_t i = 0; i + options_.max_files < files.size(); ++i) {
    std::filesystem::remove(files[i], ec);
  }
}

void RollingFile::write(std::int64_t day, std::string_view bytes) {
  if (day != day_) {
    if (roll(day)) {
      // Keep the old descriptor closed so that this day's records are not
      // filed under another day.
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      // Recording the day even after a failure keeps each further record of that day from trying
      // the open again.
      day_ = day;
    }
  }
  if (fd_ < 0) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk loses records, never the program
    }
    // A write may take only part of the bytes; the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace app
