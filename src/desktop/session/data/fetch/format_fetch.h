#pragma once

// Fetches one format that a session offered: a request on a channel of its
// own, the declared length, the content written to a store as it arrives,
// and the SHA-256 end check against what was stored. What waits in memory is
// bounded: the channel's window, and a few MiB of received bytes not yet
// stored before credit waits for the disk.

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/status.h"
#include "desktop/session/data/store/format_store.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::data {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

// The offer a request names: a clipboard offer or a drag.
using OfferSource = std::variant<dtv1::ClipboardSource, std::string>;

// The declared length is charged to `budget` before anything is stored; the
// store keeps the charge for its lifetime. Abandoning the fetch at any await
// leaves no store and no file behind.
base::Task<base::Result<std::shared_ptr<const StoredFormat>, Status>> fetch_transfer_data(
    std::shared_ptr<virtualdesktop::transport::Connection> connection, OfferSource source, std::string mime_type,
    FormatBudget budget);

}  // namespace desktop::session::data
