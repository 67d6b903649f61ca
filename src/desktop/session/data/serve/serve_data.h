#pragma once

// Answers the session's reads of data this client offered. The session opens
// a data channel and sends one DataRequest; the answer is "pending" once the
// request is admitted, then the length, the content in chunks of 64 KiB and
// the end with the SHA-256 of all of it, or one error; then the channel is
// closed.

#include <string>
#include <vector>

#include "base/async.h"
#include "desktop/session/data/serve/offered_data.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::data {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

inline constexpr std::size_t kServedChunk = 64 * 1024;

// Admits the read of a drag's format and reads it: {14, maintenance} while
// the registry is closed, {5, "format not offered"} for a type not offered.
base::Task<FormatRead> read_offered_format(const std::vector<std::string>& mime_types,
                                           std::shared_ptr<DataSource> source, std::string mime_type);

// Finds the offer a request names, checks that it is current and offers the
// type, and reads it through its source; the offer's lease ending first ends
// the read.
base::Task<FormatRead> read_requested_format(const dtv1::DataRequest& request, std::string mime_type,
                                             const ServedOffers& offers);

// Streams a read's outcome on the channel and closes it.
base::Task<void> send_format_answer(virtualdesktop::transport::Channel& channel, FormatRead outcome);

// The whole exchange of one data channel the session opened.
base::Task<void> serve_data_request(virtualdesktop::transport::IncomingChannel incoming, ServedOffers offers);

}  // namespace desktop::session::data
