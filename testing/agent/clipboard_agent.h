#pragma once

// Test-only: the machine's side of a session's clipboard and format data
// channels. On each clipboard channel it allows reading and writing the
// CLIPBOARD selection and ends its snapshot at once; it answers every offer
// of the participant and reads each offered format over a data channel of
// its own, keeping the bytes for tests; what a test copies on the machine is
// announced on every clipboard channel and served on the data channels the
// participant opens. The content channels of copied files go to the files'
// owner (Desktop routes them).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/task.h"
#include "base/watch.h"
#include "desktop/session/data/serve/offered_data.h"
#include "testing/agent/file_offer_agent.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

inline constexpr std::string_view kClipboardChannelType = "marquen.norla.virtualdesktop.datatransfer.v1.clipboard";
inline constexpr std::string_view kDataChannelType = "marquen.norla.virtualdesktop.datatransfer.v1.data";

// One offer of the participant as the machine read it.
struct ReceivedClipboard {
  std::uint64_t sequence = 0;
  std::vector<std::string> mime_types;
  // Each format once read, by type; a failed read keeps its error text.
  std::map<std::string, std::string> formats;
  std::map<std::string, std::string> failures;
  // The file offer of copied files the list carried.
  std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer> file_offer;
  bool complete() const { return formats.size() + failures.size() == mime_types.size(); }
};

class ClipboardAgent final : public std::enable_shared_from_this<ClipboardAgent> {
  struct PassKey {};

 public:
  // The data channels also serve the machine's drags in `drags`.
  static std::shared_ptr<ClipboardAgent> create(const base::Executor& executor,
                                                std::shared_ptr<desktop::session::data::DragTable> drags = nullptr);
  ClipboardAgent(PassKey, const base::Executor& executor, std::shared_ptr<desktop::session::data::DragTable> drags);

  // Accepts and serves a clipboard or data channel; hands any other type
  // back undecided.
  std::optional<virtualdesktop::transport::IncomingChannel> serve(virtualdesktop::transport::IncomingChannel incoming);

  // Copies on the machine: the formats (type and bytes, in offer order) are
  // announced to every participant, with `files` as the copy's file offer
  // (and "text/uri-list" among the types) when given; each request for the
  // copy's files is answered with an offer of its own of the same files, and
  // the file contents are read through the content channels this agent takes.
  void copy(std::vector<std::pair<std::string, std::string>> formats,
            std::shared_ptr<testing_agent::FileOfferAgent> files = nullptr);

  // The files of the machine's current copy, or null.
  std::shared_ptr<testing_agent::FileOfferAgent> copied_files() const;
  // Every offer received, oldest first.
  std::vector<ReceivedClipboard> received() const;
  // Until `done` holds for what was received, looked at after every change;
  // the caller bounds the wait.
  base::Task<void> wait_until(std::function<bool(const std::vector<ReceivedClipboard>&)> done) const;

 private:
  using Channel = virtualdesktop::transport::Channel;
  static base::Task<void> serve_clipboard(std::shared_ptr<ClipboardAgent> self, Channel channel);
  static base::Task<void> read_offer(std::shared_ptr<ClipboardAgent> self,
                                     std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                     ::marquen::norla::virtualdesktop::datatransfer::v1::ClipboardFormatList list);
  template <typename F>
  void change(F&& f);

  const base::Executor executor_;
  const std::shared_ptr<desktop::session::data::DragTable> drags_;
  const std::shared_ptr<desktop::session::data::ClipboardOfferSlot> slot_ =
      std::make_shared<desktop::session::data::ClipboardOfferSlot>();

  mutable std::mutex mu_;
  std::uint64_t next_sequence_ = 1;
  std::vector<ReceivedClipboard> received_;
  std::shared_ptr<testing_agent::FileOfferAgent> copied_files_;
  // The senders of the open clipboard channels.
  std::uint64_t next_peer_ = 1;
  std::map<std::uint64_t, virtualdesktop::transport::ChannelSender> peers_;
  base::WatchSender<std::uint64_t> changes_{0};
};

}  // namespace norla::testing::agent
