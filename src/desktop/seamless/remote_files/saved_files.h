#pragma once

// The download road of a session's files: every entry of the manifest read
// through the paste's (or drag's) source and written into a folder (see
// folder_writer.h), each file named there only once its last bytes came,
// which they do only once the file was verified. Linked, a verified file is
// given its name from where the downloads keep it, without a second copy on
// the disk; where that cannot be (another disk), and for a folder a target
// chose, its bytes are copied.

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/seamless/remote_files/folder_writer.h"
#include "desktop/session/data/source/data_source.h"
#include "virtualdesktop/filetransfer/manifest.h"

namespace desktop::seamless {

enum class SaveMode { copy, link };

// The absolute paths of the top-level entries once every file is written.
// Blocking file work runs on the blocking pool, one piece at a time.
base::Task<base::Result<std::vector<std::string>, Status>> save_files(
    std::shared_ptr<desktop::session::data::DataSource> source, virtualdesktop::filetransfer::FileManifest manifest,
    std::shared_ptr<FolderWriter> writer, SaveMode mode);

}  // namespace desktop::seamless
