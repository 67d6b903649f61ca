#pragma once

// The native forms of one copy's or drag's formats, each read from the
// session and converted at most once: every later request of a format (a
// second paste, another program's read, a drop after a hover) is served the
// same store. One request at a time fills a format; one that fails, or that
// its caller gave up, leaves the format to the next request, which reads it
// again.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/task.h"
#include "desktop/seamless/native_formats/conversions.h"
#include "desktop/session/data/source/data_source.h"

namespace desktop::seamless::native_formats {

class NativeForms {
 public:
  NativeForms(std::shared_ptr<session::data::DataSource> source, DataLease lease)
      : source_(std::move(source)), lease_(std::move(lease)) {}

  // The native form of `format`, or none when it cannot be had (the read
  // or the conversion failed, or the content's lease ended). A failed read
  // of the session is logged.
  base::Task<std::optional<Stored>> get(NativeFormat format);

 private:
  struct Cell {
    base::AsyncMutex filling;
    std::optional<Stored> value;  // under `filling`
  };
  std::shared_ptr<Cell> cell(const std::string& target);

  std::shared_ptr<session::data::DataSource> source_;
  DataLease lease_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Cell>> cells_;
};

}  // namespace desktop::seamless::native_formats
