#pragma once

// The end of a download towards the session. complete_delivery checks that
// every regular file the target took is stored and verified, has the
// session confirm the choice, and sends the one success result listing the
// taken and the skipped files. The delivery tasks work out what a local
// target took.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/registry/data_operations.h"
#include "desktop/session/filetransfer/download/remote_offer.h"

namespace desktop::session::filetransfer::download {

using FileIds = virtualdesktop::filetransfer::FileIdSet;

base::Task<base::Result<void, Status>> complete_delivery(std::shared_ptr<RemoteOffer> offer, FileIds skipped);

// Delivery modes of a target's answer without names.
enum class DeliveryMode : std::uint8_t { refuse = 0, none = 1, started = 2 };
// The files the target started to read are delivered, the others skipped.
base::Task<base::Result<void, Status>> deliver_started_files(std::shared_ptr<RemoteOffer> offer, DeliveryMode mode);
// The target names the files it skipped.
base::Task<base::Result<void, Status>> deliver_with_skipped_names(std::shared_ptr<RemoteOffer> offer,
                                                                  std::vector<std::string> skipped);

}  // namespace desktop::session::filetransfer::download
