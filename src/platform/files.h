#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.h"

namespace platform {

// The whole content of a regular file. A directory fails with EISDIR.
base::Result<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Writes `bytes` to `temporary` (created or truncated), flushes it to the
// disk and renames it onto `path`, so that a crash leaves either the old or
// the new content at `path`, never a mix.
base::Result<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary,
                                                 std::string_view bytes);

// Renames `from` to `to` unless `to` exists (then fails with EEXIST).
base::Result<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

}  // namespace platform
