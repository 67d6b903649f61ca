#pragma once

// The entries of a local offer as preparation makes them, the data source of
// each offered regular file, and the offer's manifest and source map made
// from them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace desktop::session::filetransfer {

namespace pb = ::marquen::norla::filetransfer::v1;
using data::Status;
using virtualdesktop::filetransfer::FileManifest;

// The content of one offered regular file, read by offset and length. Shared
// between the offer and every read in progress; the last holder closes it.
class FileSource {
 public:
  virtual ~FileSource() = default;
  // Exactly `length` bytes from `offset`, or why not. Blocks: callers run it
  // on the blocking pool.
  virtual base::Result<base::Bytes, Status> read_at(std::uint64_t offset, std::size_t length) = 0;
};

// One entry of a local offer in manifest order; regular files made by the
// walk carry their source, directories none.
struct PreparedEntry {
  pb::FileEntry entry;
  std::shared_ptr<FileSource> source;
};

using FileSources = std::unordered_map<std::string, std::shared_ptr<FileSource>>;

// The offer's manifest under `transfer_id`, or the text of why not. The
// entries are only read: their sources go to the offer afterwards.
base::Result<FileManifest, std::string> build_local_offer(const std::string& transfer_id,
                                                          const std::vector<PreparedEntry>& entries);

// The regular files that carry a source, by file id; a later entry with the
// same id replaces an earlier one.
FileSources index_file_sources(std::vector<PreparedEntry> entries);

}  // namespace desktop::session::filetransfer
