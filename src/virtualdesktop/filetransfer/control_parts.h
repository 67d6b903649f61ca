#pragma once

// Control messages whose id lists would pass one part travel as parts: each
// a complete message of the same kind with a consecutive slice of the ids,
// stamped with its index and whether it is the last. Offers and cancels
// travel whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/filetransfer/transfer_error.h"

namespace virtualdesktop::filetransfer {

// The largest encoded FileTransferMessage on the control channel.
inline constexpr std::size_t kMaxControlPartBytes = 262144;

// One id of a message, in order: every file id, then (results only) every
// skipped id.
struct PartItem {
  bool skipped = false;
  std::string id;
  friend bool operator==(const PartItem&, const PartItem&) = default;
};

// Moves both id lists out of `message`; an offer or cancel gives none.
std::vector<PartItem> take_part_file_ids(pb::FileTransferMessage& message);

// The encoded length of the whole FileTransferMessage.
std::size_t control_message_size(const pb::FileTransferMessage& message);

// Sets the stamp and the id lists of a request, response or result; a
// part that is not last loses its error; requests and responses have no
// skipped ids.
void stamp_control_part(pb::FileTransferMessage& message, std::uint64_t part_index, bool last_part,
                        std::vector<std::string> file_ids, std::vector<std::string> skipped_ids);

// The sender's cursor over one message.
class ControlPartSplitter {
 public:
  ControlPartSplitter(pb::FileTransferMessage message_without_ids, std::vector<PartItem> items);

 private:
  friend base::Result<std::optional<pb::FileTransferMessage>, TransferError> split_control_message(
      ControlPartSplitter& splitter);

  pb::FileTransferMessage template_;
  std::vector<PartItem> items_;
  std::size_t cursor_ = 0;  // the item that did not fit the previous part comes first
  std::uint64_t next_index_ = 0;
  bool whole_ = false;
  bool finished_ = false;
};

// The next part to send, nothing once the message is finished, or why it
// cannot be sent; after a failure the splitter gives nothing more.
base::Result<std::optional<pb::FileTransferMessage>, TransferError> split_control_message(
    ControlPartSplitter& splitter);

// Bounds on what a peer can leave pending in a joiner.
struct JoinLimits {
  // Messages awaiting further parts at a time.
  std::size_t max_pending = 64;
  // A pending message whose next part does not arrive within this is dropped.
  base::Clock::duration part_timeout = std::chrono::seconds(30);
};

// The receiver's messages awaiting their further parts, one joiner per
// control channel. It takes no lock and never waits: its owner serialises
// the calls and gives the time.
class ControlPartJoiner {
 public:
  explicit ControlPartJoiner(JoinLimits limits = {}) : limits_(limits) {}

  std::size_t pending() const { return pending_.size(); }

 private:
  friend base::Result<std::optional<pb::FileTransferMessage>, TransferError> join_control_parts(
      ControlPartJoiner& joiner, pb::FileTransferMessage message, const FileManifest* manifest,
      base::Clock::time_point now);

  // Requests and responses have key spaces of their own; results go by transfer id.
  using Key = std::tuple<int, std::uint64_t, std::string>;
  struct Pending {
    pb::FileTransferMessage header;
    std::uint64_t expected_index = 0;
    std::vector<std::string> file_ids;
    std::vector<std::string> skipped_ids;
    FileIdSet seen;
    base::Clock::time_point expires;
  };

  JoinLimits limits_;
  std::map<Key, Pending> pending_;
};

// Called for every received control message with a body, with the manifest
// the caller holds for its transfer (or null). Gives the complete message,
// nothing while more parts are awaited, or a failure.
base::Result<std::optional<pb::FileTransferMessage>, TransferError> join_control_parts(
    ControlPartJoiner& joiner, pb::FileTransferMessage message, const FileManifest* manifest,
    base::Clock::time_point now);

}  // namespace virtualdesktop::filetransfer
