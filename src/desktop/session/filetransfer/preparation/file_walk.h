#pragma once

// The walk of the paths a user chose for a local offer: every chosen file or
// directory and everything below a chosen directory becomes one entry, in
// pre-order with the children of each directory sorted by name bytes, with
// ids "1", "2", ... in list order. Each regular file is opened once, by the
// walk, and stays open in its entry's source.
//
// Nothing but the chosen paths is read: below a chosen directory every name
// is opened relative to its directory's descriptor and never followed if it
// is a symbolic link, so no name is resolved again after it was examined.

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/filetransfer/preparation/prepared_entry.h"

namespace desktop::session::filetransfer {

using EntryCallback = std::function<void(const PreparedEntry&)>;

inline constexpr const char* kPreparationCancelled = "file preparation was cancelled";

// Blocks on the file system: only for blocking-pool threads. The walk stops
// at its next check once `lease` has ended. `on_entry` sees each entry just
// after it was appended.
base::Result<std::vector<PreparedEntry>, Status> prepare_file_entries(const std::vector<std::string>& paths,
                                                                      const data::DataLease& lease,
                                                                      const EntryCallback& on_entry);

}  // namespace desktop::session::filetransfer
