#pragma once

// The session's offer behind a copy's or a drag's files, opened before the
// copy is published or the drag starts: registered with the session's
// download table (as a copy or a drag), its manifest read and verified, and
// the copy's or drag's files source made of it. A copy's files go to one
// paste per paste, each with an offer of its own; a drag is one delivery.

#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/remote/files/remote_file_paste.h"
#include "desktop/session/seamless/neighbours/neighbours.h"

namespace desktop::session::data::remote_files {

// `formats` reads the copy's formats; the files last while `copy` does.
// {10, "the file reference was superseded"} when `copy` ends while the
// manifest is read, {1, "the file reference ended"} when it or the offer
// ended by the time it was.
base::Task<base::Result<SessionOfferFiles, Status>> open_copied_files(
    base::Executor runtime, std::shared_ptr<dl::DownloadTable> downloads, fv1::FileTransferOffer offer,
    std::shared_ptr<DataSource> formats, dtv1::ClipboardSource clipboard, DataLease copy,
    std::shared_ptr<virtualdesktop::transport::Connection> connection);
// The files last while the drag's offer does (after the drag itself: its
// target may read them long after the drop).
base::Task<base::Result<SessionOfferFiles, Status>> open_dragged_files(std::shared_ptr<dl::DownloadTable> downloads,
                                                                       fv1::FileTransferOffer offer,
                                                                       std::shared_ptr<DataSource> formats,
                                                                       std::string drag_id);

}  // namespace desktop::session::data::remote_files
