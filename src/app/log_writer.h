#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/rolling_file.h"
#include "base/log.h"

namespace app {

// The log sink of the process: a log call formats its record on the calling
// thread and queues the line; one background thread writes the queued lines
// to the rolling file. A call never waits for the disk: when the queue
// holds `capacity` lines the record is dropped and counted, and the writer
// notes the number of lost records in the file once it has caught up.
class LogWriter final : public base::log::Sink {
 public:
  static constexpr std::size_t kDefaultCapacity = 128000;

  LogWriter(RollingFile file, std::size_t capacity = kDefaultCapacity);
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void write(const base::log::Record& r) override;
  // Returns once every line queued before the call is in the file.
  void flush() override;
  // Writes what is queued and ends the thread; later records are dropped.
  void stop();

  // The current file, for the crash path that cannot wait for the thread.
  int file_descriptor() const { return fd_.load(std::memory_order_acquire); }
  std::uint64_t dropped() const { return dropped_total_.load(std::memory_order_relaxed); }

 private:
  struct Line {
    std::int64_t day;
    std::string text;
  };
  void run();

  RollingFile file_;
  const std::size_t capacity_;
  std::atomic<int> fd_;
  std::atomic<std::uint64_t> dropped_total_{0};

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::vector<Line> queue_;
  // A writer that has just written waits a little for more before it sleeps
  // until woken; only the deep sleep costs callers a wake-up call, so a
  // burst of records pays for one.
  enum class Writer { busy, dozing, asleep } writer_ = Writer::busy;
  bool stopping_ = false;
  bool stopped_ = false;
  std::uint64_t queued_seq_ = 0;   // lines ever queued
  std::uint64_t written_seq_ = 0;  // lines ever written
  std::uint64_t dropped_ = 0;      // since the last note in the file
  std::thread thread_;
};

}  // namespace app
