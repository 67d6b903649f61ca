#pragma once

// Reads of a chosen file by byte ranges while it may still be arriving. A
// range that is written and ends before the file's declared size is served
// at once; the last bytes of a file only once the whole file was verified.
// A read never returns more than 65536 bytes; callers read on from the next
// offset.

#include <cstdint>
#include <optional>

#include <span>

#include "base/async.h"
#include "base/bytes.h"
#include "base/result.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

// Starts the file's download when needed. A local program's read of a
// pasted file waits on its own thread (in the kernel, for a mounted file)
// while this runs on the runtime; nothing blocks a thread of ours.
base::Task<base::Result<base::Bytes, Status>> read_file_range(ResolvedFile file, std::uint64_t offset,
                                                             std::uint64_t length);
// Starts the file's download when needed and completes once every byte of
// [offset, offset + length) could be read by read_ready_range (written, and
// the file's last ones verified), or once the file failed or its offer
// ended: read_file_range then tells why. It reads nothing.
base::Task<void> wait_range_ready(ResolvedFile file, std::uint64_t offset, std::uint64_t length);
// The same read into `out` (length: out.size()) when its bytes are stored
// or written already: how many bytes it filled. It reads the local file,
// never waits for the peer; nothing when it would have to wait, or when a
// failure is for read_file_range to report.
std::optional<base::Result<std::size_t, Status>> read_ready_range(const ResolvedFile& file, std::uint64_t offset,
                                                                  std::span<std::uint8_t> out);

}  // namespace desktop::session::filetransfer::download
