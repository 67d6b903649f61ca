#pragma once

// Reads of a chosen file by byte ranges while it may still be arriving. A
// range that is written and ends before the file's declared size is served
// at once; the last bytes of a file only once the whole file was verified.
// A read never returns more than 65536 bytes; callers read on from the next
// offset.

#include <cstdint>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

// On the session's runtime; starts the file's download when needed.
base::Task<base::Result<base::Bytes, Status>> read_file_range(ResolvedFile file, std::uint64_t offset,
                                                             std::uint64_t length);

// From a thread outside the session's runtime (a local reader of a pasted
// file): stored content is read at once; otherwise the read runs on the
// runtime while this thread waits.
base::Result<base::Bytes, Status> read_pasted_file_range(const ResolvedFile& file, std::uint64_t offset,
                                                         std::uint64_t length);

}  // namespace desktop::session::filetransfer::download
