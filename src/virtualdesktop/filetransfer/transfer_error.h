#pragma once

// The failures of manifests and control message parts: a gRPC code, an
// upper-case reason and the system's lower-case text, no metadata and no
// retry delay. `virtualdesktop::rpc::make_rpc_status` turns one into the
// wire Status that carries the reason.

#include <string>
#include <string_view>

#include "virtualdesktop/rpc/status.h"

namespace virtualdesktop::filetransfer {

using TransferError = rpc::RpcError;

inline constexpr std::string_view kManifestInvalid = "FILE_MANIFEST_INVALID";
inline constexpr std::string_view kManifestMismatch = "FILE_MANIFEST_MISMATCH";
inline constexpr std::string_view kOfferLimit = "FILE_OFFER_LIMIT";
inline constexpr std::string_view kSelectionEmpty = "FILE_SELECTION_EMPTY";
inline constexpr std::string_view kNotOffered = "FILE_NOT_OFFERED";
inline constexpr std::string_view kPartInvalid = "FILE_TRANSFER_PART_INVALID";

inline TransferError transfer_error(rpc::RpcCode code, std::string_view reason, std::string_view message) {
  return rpc::RpcError::make(code, std::string(reason), std::string(message));
}

}  // namespace virtualdesktop::filetransfer
