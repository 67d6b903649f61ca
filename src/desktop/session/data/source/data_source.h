#pragma once

// The one interface through which offered data is read, whatever its origin
// (the local clipboard or a local drag offered to a session, a session's
// offer shown locally). A read yields the whole format as a store.

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "desktop/session/data/store/format_store.h"

namespace desktop::session::data {

using FormatRead = base::Result<std::shared_ptr<const StoredFormat>, Status>;
// Absolute local paths in the content's order; empty: no files.
using CopiedFilesRead = base::Result<std::vector<std::string>, Status>;

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Never blocks; the returned operation does the work and may be dropped at
  // any await, which abandons the read and leaves the source usable.
  virtual base::Task<FormatRead> read(std::string mime_type) = 0;
  // The local files the content carries (copied files travel as a file
  // offer, never as a format); content without files has none.
  virtual base::Task<CopiedFilesRead> copied_files() { co_return std::vector<std::string>{}; }
};

}  // namespace desktop::session::data
