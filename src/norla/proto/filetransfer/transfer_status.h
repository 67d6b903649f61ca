#pragma once

// The refusals this client answers on the file transfer channels, each a
// status code with its text.

#include <cstdint>
#include <string>
#include <string_view>

#include "google/rpc/status.pb.h"

namespace norla::proto::filetransfer {

struct TransferRefusal {
  std::int32_t code;
  std::string_view message;
};

// Answers to a choice of files.
inline constexpr TransferRefusal kNoSuchOffer{5, "no such offer"};
inline constexpr TransferRefusal kManifestNotReady{9, "the manifest is not ready"};
inline constexpr TransferRefusal kFileChoiceMalformed{3, "the file choice is malformed"};
// How a transfer ends when the session cancels it.
inline constexpr TransferRefusal kSessionCancelled{1, "the session cancelled the transfer"};
// Answers on a content channel the agent opened.
inline constexpr TransferRefusal kNothingRequested{3, "no file or manifest was requested"};
inline constexpr TransferRefusal kManifestNotOffered{5, "the manifest was not offered"};
inline constexpr TransferRefusal kFileNotOffered{5, "the file was not offered or not confirmed"};

inline ::google::rpc::norla_pb::Status to_status(const TransferRefusal& r) {
  ::google::rpc::norla_pb::Status s;
  s.code = r.code;
  s.message = std::string(r.message);
  return s;
}

}  // namespace norla::proto::filetransfer
