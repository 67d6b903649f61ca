#pragma once

// Test-only: the machine's side of a session's drag channel. Every local
// drag that enters one of its windows is accepted at every point; at the
// drop it reads each offered format over a data channel and keeps the
// bytes, then finishes the drag. A press the participant asks about starts
// the machine's drag of what was set for its window, or else of what a test
// set, served on the data channels. The files those drags offer are served
// by their owner (Desktop routes the content channels).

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
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "testing/agent/file_offer_agent.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

inline constexpr std::string_view kDragChannelType = "marquen.norla.virtualdesktop.datatransfer.v1.drag";

// A local drag dropped on the machine, as the machine read it.
struct ReceivedDrop {
  std::string drag_id;
  std::vector<std::string> mime_types;
  std::map<std::string, std::string> formats;
  std::map<std::string, std::string> failures;
  // The files the drag offered through the participant's file transfers.
  std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer> file_offer;
  // The window the drag entered last and its last point there, in the
  // window's logical pixels.
  std::uint64_t window_id = 0;
  std::int32_t x = 0, y = 0;
};

class DragAgent final : public std::enable_shared_from_this<DragAgent> {
  struct PassKey {};

 public:
  static std::shared_ptr<DragAgent> create(const base::Executor& executor);
  DragAgent(PassKey, const base::Executor& executor);

  // Accepts and serves a drag channel; hands any other type back undecided.
  std::optional<virtualdesktop::transport::IncomingChannel> serve(virtualdesktop::transport::IncomingChannel incoming);
  // The machine's drags, for the data channels.
  const std::shared_ptr<desktop::session::data::DragTable>& offered() const { return offered_; }

  // What a press dragged out of a window carries (type and bytes); empty:
  // the machine starts no drag.
  void set_drag_out(std::vector<std::pair<std::string, std::string>> formats);
  // The files that drag offers too; null: none.
  void set_drag_out_files(std::shared_ptr<testing_agent::FileOfferAgent> files);
  std::shared_ptr<testing_agent::FileOfferAgent> drag_out_files() const;
  // What a press in window `window_id` drags out instead, with its files.
  void set_window_drag(std::uint64_t window_id, std::vector<std::pair<std::string, std::string>> formats,
                       std::shared_ptr<testing_agent::FileOfferAgent> files);
  // What a press in window `window_id` drags out when nothing else is set
  // for it (neither a window drag nor a drag out): asked at the press; an
  // empty answer starts no drag.
  using DragSource = std::function<std::vector<std::pair<std::string, std::string>>()>;
  void set_window_drag_source(std::uint64_t window_id, DragSource source);
  // Called with each drop once its formats are read, and the connection it
  // came on.
  void set_on_drop(
      std::function<void(const std::shared_ptr<virtualdesktop::transport::Connection>&, const ReceivedDrop&)> f);

  std::vector<ReceivedDrop> drops() const;
  // Every local drag's entries into the machine's windows.
  std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragEnter> enters() const;
  // The participant's finishes of the machine's drags.
  std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragFinish> finishes() const;
  // Every drag the participant cancelled.
  std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragCancel> cancels() const;

 private:
  using Channel = virtualdesktop::transport::Channel;
  static base::Task<void> serve_drags(std::shared_ptr<DragAgent> self, Channel channel);
  static base::Task<void> read_drop(std::shared_ptr<DragAgent> self, std::shared_ptr<virtualdesktop::transport::Connection> connection,
                                    virtualdesktop::transport::ChannelSender sender,
                                    ::marquen::norla::virtualdesktop::datatransfer::v1::DragDrop drop);

  const base::Executor executor_;
  const std::shared_ptr<desktop::session::data::DragTable> offered_ =
      std::make_shared<desktop::session::data::DragTable>();

  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> drag_out_;
  std::shared_ptr<testing_agent::FileOfferAgent> drag_out_files_;
  struct WindowDrag {
    std::vector<std::pair<std::string, std::string>> formats;
    std::shared_ptr<testing_agent::FileOfferAgent> files;
  };
  std::map<std::uint64_t, WindowDrag> window_drags_;
  std::map<std::uint64_t, DragSource> window_sources_;
  std::function<void(const std::shared_ptr<virtualdesktop::transport::Connection>&, const ReceivedDrop&)> on_drop_;
  std::uint64_t next_drag_ = 1;
  // The types of each local drag that entered, by drag id.
  std::map<std::string, std::vector<std::string>> entered_;
  std::map<std::string, std::optional<::marquen::norla::filetransfer::v1::FileTransferOffer>> file_offers_;
  struct Point {
    std::uint64_t window_id = 0;
    std::int32_t x = 0, y = 0;
  };
  std::map<std::string, Point> points_;
  std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragEnter> enters_;
  std::vector<ReceivedDrop> drops_;
  std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragFinish> finishes_;
  std::vector<::marquen::norla::virtualdesktop::datatransfer::v1::DragCancel> cancels_;
};

}  // namespace norla::testing::agent
