/*
 * Passes lines from the logging threads to one writer thread by swapping two vectors, so the lock
 * is held for the exchange and not during file writes. Each line carries its UTC day, by which run
 * groups a batch. Running counts of queued and written lines let flush wait for just the lines
 * before it, and stop lets the thread empty the queue before joining it.
 */
#include "app/log_writer.h"

#include <chrono>

#include "base/log_json.h"
#include "base/thread_name.h"

namespace app {

namespace {

std::int64_t day_of(std::chrono::system_clock::time_point t) {
  return utc_day(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// `fd_` reads the member `file_`, since the parameter has been moved from; `file_` must therefore
// stay declared before it. The thread starts last because run uses the other members.
LogWriter::LogWriter(RollingFile file, std::size_t capacity)
    : file_(std::move(file)), capacity_(capacity), fd_(file_.fd()) {
  queue_.reserve(1024);
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() { stop(); }

void LogWriter::write(const base::log::Record& r) {
  // Formatted before the lock is taken, so threads that log at once do not wait for each other's
  // formatting.
  Line line{day_of(r.time), base::log::format_json_line(r)};
  line.text.push_back('\n');
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) {
      ++dropped_;
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back(std::move(line));
    ++queued_seq_;
    // A dozing writer needs no call: its wait ends within 2 ms and it then finds the line.
    wake = writer_ == Writer::asleep;
  }
  if (wake) wake_.notify_one();
}

void LogWriter::flush() {
  std::unique_lock lock(mu_);
  // With 10 lines queued and 7 written, this waits for the count 10; lines queued later do not
  // prolong it.
  std::uint64_t target = queued_seq_;
  wake_.notify_one();
  written_.wait(lock, [&] { return written_seq_ >= target || stopped_; });
}

void LogWriter::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void LogWriter::run() {
  base::set_thread_name("marquen-log-writer");
  std::vector<Line> batch;
  batch.reserve(1024);
  std::string buffer;
  while (true) {
    std::uint64_t dropped = 0;
    bool last = false;
    {
      std::unique_lock lock(mu_);
      auto ready = [&] { return !queue_.empty() || stopping_; };
      if (!ready()) {
        writer_ = Writer::dozing;
        wake_.wait_for(lock, std::chrono::milliseconds(2), ready);
      }
      if (!ready()) {
        writer_ = Writer::asleep;
        wake_.wait(lock, ready);
      }
      writer_ = Writer::busy;
      batch.swap(queue_);
      dropped = dropped_;
      dropped_ = 0;
      // Read under the same lock as the swap: once it is true, write refuses new lines, so this
      // batch is the final one.
      last = stopping_;
    }
    // Lines of one day go out in one write call.
    for (std::size_t i = 0; i < batch.size();) {
      std::int64_t day = batch[i].day;
      buffer.clear();
      for (; i < batch.size() && batch[i].day == day; ++i) buffer += batch[i].text;
      file_.write(day, buffer);
    }
    if (dropped > 0) {
      base::log::Field fields[] = {{"dropped", dropped}};
      auto now = std::chrono::system_clock::now();
      std::string note = base::log::format_json_line(
          {now, base::log::Level::warn, "marquen_norla_desktop::diagnostics",
           "log records were dropped because the log writer fell behind", fields});
      note.push_back('\n');
      file_.write(day_of(now), note);
    }
    // A write may have moved on to another file, so the descriptor is published anew after each
    // batch.
    fd_.store(file_.fd(), std::memory_order_release);
    {
      std::lock_guard lock(mu_);
      written_seq_ += batch.size();
      if (last && queue_.empty()) stopped_ = true;
    }
    written_.notify_all();
    batch.clear();
    if (last) {
      std::lock_guard lock(mu_);
      if (queue_.empty()) break;
    }
  }
}

}  // namespace app
