#pragma once

// What a seamless session uses of the subsystems around it that are built
// elsewhere: the clipboard and drag channels (session data exchange), file
// offers and their transfer table, the remote tray and SSH-agent forwarding.
// The session loop sees only these narrow interfaces, so the real
// components plug in without changing it; tests use the fakes of
// neighbours/testing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/queue.h"
#include "base/result.h"
#include "base/watch.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "desktop/session/data/status.h"
#include "desktop/session/events/session_events.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"
#include "virtualdesktop/filetransfer/manifest.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::data {
class RemoteSourceStatus;
}  // namespace desktop::session::data

namespace desktop::session {

namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;
namespace trayv1 = ::marquen::norla::virtualdesktop::tray::v1;

// Leases on offered data are the data exchange's: copies share one state,
// and cancelling ends it for every holder.
using DataLease = data::DataLease;

// One transfer's published progress, as the pages and the tray show it.
struct TransferProgress {
  TransferProgress() = default;
  TransferProgress(std::string id, std::string phase_word, std::uint64_t done, std::uint64_t total)
      : transfer_id(std::move(id)), phase(std::move(phase_word)), done_bytes(done), total_bytes(total) {}

  std::string transfer_id;
  std::string phase;  // "preparing", "waiting", "transferring", ...
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  // The rest of the record the pages show.
  std::string generation;  // the table's identity that transfer commands name
  std::string direction;   // "upload" or "download"
  std::optional<std::string> current_file;
  std::optional<std::string> error;
  std::chrono::steady_clock::time_point started_at{};
  std::chrono::steady_clock::time_point updated_at{};
  std::optional<std::chrono::steady_clock::time_point> first_bytes_at;
  std::uint64_t total_files = 0;
  std::uint64_t total_directories = 0;
  std::uint64_t completed_files = 0;
  std::uint64_t skipped_files = 0;
  std::uint64_t skipped_directories = 0;
  std::uint64_t skipped_bytes = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// A download whose every file arrived whole and passed its digest check: its
// target has it all, even when the session ends before the last word of the
// transfer.
inline bool all_files_verified(const TransferProgress& t) {
  return t.direction == "download" && t.total_files > 0 && t.completed_files >= t.total_files &&
         t.done_bytes >= t.total_bytes;
}

struct TransferCommand {
  bool dismiss = false;  // false: cancel
  std::string generation;
  std::string transfer_id;
  friend bool operator==(const TransferCommand&, const TransferCommand&) = default;
};

// The file transfers of one session.
class TransferTable {
 public:
  virtual ~TransferTable() = default;
  // A receiver of the progress watch; already closed once the table's events
  // were closed.
  virtual base::WatchReceiver<std::uint64_t> subscribe_progress() = 0;
  // Every progress record, earliest first; the table is left unchanged.
  virtual std::vector<TransferProgress> progress_snapshot() = 0;
  virtual void handle_transfer_command(TransferCommand command) = 0;
};

// What the clipboard channel's reader and the offer tasks put on the
// session's clipboard event queue.
struct ClipboardChannelEnded {};
// The session's rules for this participant changed: what the local side may
// do with its clipboard.
struct ClipboardPermissions {
  bool read_allowed = false;
  bool write_allowed = false;
  friend bool operator==(const ClipboardPermissions&, const ClipboardPermissions&) = default;
};

// The clipboard bridge's description of the local clipboard.
struct LocalClipboardChange {
  std::uint64_t sequence = 0;
  std::vector<std::string> mime_types;
  // Where the session's reads of the offered formats are served from.
  std::shared_ptr<data::DataSource> source;
  friend bool operator==(const LocalClipboardChange&, const LocalClipboardChange&) = default;
};

// The session's offer of its clipboard, leased for the local side.
struct ClipboardOffer {
  DataLease lease;
  std::uint64_t sequence = 0;
};

// The files a session's drag or copy offers, ready for the local side: the
// verified manifest, and the source they are read through (the copy's or
// drag's own, whose file operations take the target's answers). They last
// while `lease` does: the copy's, or the drag's file offer's.
struct SessionOfferFiles {
  virtualdesktop::filetransfer::FileManifest manifest;
  std::shared_ptr<data::DataSource> files;
  DataLease lease;
};

struct PreparedClipboard {
  ClipboardOffer offer;
  std::vector<std::string> mime_types;
  std::shared_ptr<data::DataSource> source;
  std::optional<SessionOfferFiles> files = std::nullopt;  // the session's copied files
};

using ClipboardItem =
    std::variant<dtv1::ClipboardServerMessage, ClipboardChannelEnded, ClipboardPermissions, PreparedClipboard>;

// The open clipboard channel of a session.
class ClipboardLink {
 public:
  virtual ~ClipboardLink() = default;
  // The sequence of this client's offer that the session has not answered.
  virtual std::optional<std::uint64_t> unanswered_offer() const = 0;
  virtual base::Task<void> publish_local_clipboard(LocalClipboardChange change) = 0;
  virtual void reset_channel_slot() = 0;
};

// The case numbers of the native drag bridge's events.
namespace drag_kind {
inline constexpr std::uint32_t start = 0;
inline constexpr std::uint32_t enter = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t leave = 3;
inline constexpr std::uint32_t drop = 4;
inline constexpr std::uint32_t completed_drop = 5;
inline constexpr std::uint32_t cancel = 6;
inline constexpr std::uint32_t source_request = 7;
inline constexpr std::uint32_t source_cancel = 8;
inline constexpr std::uint32_t confirm = 9;
inline constexpr std::uint32_t refuse = 10;
inline constexpr std::uint32_t status = 11;
inline constexpr std::uint32_t finish = 12;
inline constexpr std::uint32_t ended = 13;
inline constexpr std::uint32_t read = 14;
}  // namespace drag_kind

// The files a local drag carries: checked local paths, read once.
class DroppedFiles {
 public:
  virtual ~DroppedFiles() = default;
  virtual base::Task<base::Result<std::vector<std::string>, data::Status>> paths() = 0;
};

// What a drag event carries besides its numbers.
namespace drag_detail {
// Case 0: a local drag enters the session; its data is read through
// `source` while `lease` lasts, and the session's answers land in `status`.
struct Start {
  std::string drag_id;
  std::vector<std::string> mime_types;
  std::shared_ptr<data::DataSource> source;
  std::shared_ptr<DroppedFiles> files;  // null: the drag carries no files
  std::shared_ptr<data::RemoteSourceStatus> status;
  DataLease lease;
};
// Cases 1 to 5 (enter, position, leave, drop, completed drop), 11 (status)
// and 12 (finish): the message itself.
struct Message { dtv1::DragClientMessage message; };
// Cases 6 (cancel), 10 (refuse) and 13 (ended): the drag they name.
// A cancel (6) may say why: a drop that the session did not take.
struct Named {
  std::string drag_id;
  std::optional<data::Status> error = std::nullopt;
};
// Case 9: the local drag source takes the session's drag; `reply` gets
// whether the session was told.
struct Confirm {
  std::string drag_id;
  std::shared_ptr<data::RemoteSourceStatus> status;
  std::function<void(bool)> reply;
};
// Case 14: a local program reads a format of the session's drag; `reply`
// runs once, on the runtime.
struct Read {
  std::string drag_id;
  std::string mime_type;
  std::function<void(data::FormatRead)> reply;
};
}  // namespace drag_detail
using DragDetail = std::variant<std::monostate, drag_detail::Start, drag_detail::Message, drag_detail::Named,
                                drag_detail::Confirm, drag_detail::Read>;

// One event of the native drag bridge: its case number (0 to 14), for a
// drag-source request (case 7) or its withdrawal (case 8) the request's
// numbers, and for the other cases their detail.
struct DragRequest {
  std::uint32_t kind = 0;
  std::uint64_t request_id = 0;
  std::uint64_t window_id = 0;
  std::uint64_t input_seq = 0;
  DragDetail detail;
};

// The drag channel's answer to a drag-source request, for the host.
struct DragSourceAnswer {
  dtv1::DragSourceResponse response;
  DataLease lease;
  // A started drag's offered files; none when it offers none or they
  // could not be read.
  std::optional<SessionOfferFiles> files;
};

class DragLink {
 public:
  virtual ~DragLink() = default;
  virtual base::Task<void> handle_drag_request(DragRequest request) = 0;
};

// A change of a session's remote tray for its mirrored local icons.
namespace tray_update {
// The icon's whole current record, pictures resolved.
struct IconChanged {
  trayv1::TrayIcon icon;
  friend bool operator==(const IconChanged&, const IconChanged&) = default;
};
struct IconRemoved {
  std::uint64_t tray_icon_id = 0;
  friend bool operator==(const IconRemoved&, const IconRemoved&) = default;
};
// The answer to ReadMenu: a root item whose children are the menu's items,
// every visible submenu filled in; or why it could not be read.
struct MenuRead {
  std::uint64_t tray_icon_id = 0;
  base::Result<trayv1::MenuItem, virtualdesktop::rpc::RpcError> menu;
  friend bool operator==(const MenuRead&, const MenuRead&) = default;
};
// A click or a menu choice failed.
struct RequestFailed {
  std::uint64_t tray_icon_id = 0;
  virtualdesktop::rpc::RpcError error;
  friend bool operator==(const RequestFailed&, const RequestFailed&) = default;
};
}  // namespace tray_update
using TrayUpdate = std::variant<tray_update::IconChanged, tray_update::IconRemoved, tray_update::MenuRead,
                                tray_update::RequestFailed>;

// A user action on a mirrored icon, for the session's remote tray.
namespace tray_request {
struct Click {
  std::uint64_t tray_icon_id = 0;
  // The local icon's place on the screen, when the shell knows it.
  std::optional<::marquen::norla::virtualdesktop::v1::Rectangle> icon_area;
  std::int32_t click = 1;  // 1 left, 2 middle, 3 right button
  friend bool operator==(const Click&, const Click&) = default;
};
struct ReadMenu {
  std::uint64_t tray_icon_id = 0;
  friend bool operator==(const ReadMenu&, const ReadMenu&) = default;
};
struct Choose {
  std::uint64_t tray_icon_id = 0;
  std::int32_t menu_item_id = 0;
  friend bool operator==(const Choose&, const Choose&) = default;
};
}  // namespace tray_request
using TrayRequest = std::variant<tray_request::Click, tray_request::ReadMenu, tray_request::Choose>;

class RemoteTray {
 public:
  virtual ~RemoteTray() = default;
  virtual void spawn_request(TrayRequest request) = 0;
};

// One event of the session's forwarding (its ports and the SSH agent),
// passed on unchanged.
struct PortForwardNotice {
  SessionEvent event;
};

using Offered = std::unordered_set<std::string>;
using Connection = virtualdesktop::transport::Connection;

// The set-up steps the session loop runs through its neighbours. A result
// holding null means the session does not offer the feature. Errors are the
// open failure's text.
class SessionNeighbours {
 public:
  virtual ~SessionNeighbours() = default;

  virtual void start_port_forwarding(const std::shared_ptr<Connection>& connection, const Offered& offered,
                                     std::function<void(PortForwardNotice)> events) = 0;
  virtual base::Result<std::shared_ptr<TransferTable>, std::string> start_file_transfers(
      const std::shared_ptr<Connection>& connection, const Offered& offered) = 0;
  virtual base::Result<std::shared_ptr<ClipboardLink>, std::string> open_clipboard_channel(
      const std::shared_ptr<Connection>& connection, std::shared_ptr<TransferTable> transfers,
      base::Sender<ClipboardItem> events) = 0;
  virtual base::Result<std::shared_ptr<DragLink>, std::string> open_drag_channel(
      const std::shared_ptr<Connection>& connection, const Offered& offered,
      std::shared_ptr<TransferTable> transfers, std::function<void(DragSourceAnswer)> events) = 0;
  virtual base::Result<std::shared_ptr<RemoteTray>, std::string> open_remote_tray(
      const std::shared_ptr<Connection>& connection, const Offered& offered, bool read_only,
      std::function<void(TrayUpdate)> events) = 0;
  // One change of the machine's forwarding settings: the SSH-agent switch or
  // the whole list of wanted forwards.
  virtual void update_ssh_agent_channel(ForwardingSetting setting) = 0;
  // Channels the peer opens for data of this client's offers: clipboard and
  // drag data (with whichever links exist), and the content of offered files.
  virtual void serve_data_channel(virtualdesktop::transport::IncomingChannel channel,
                                  std::shared_ptr<ClipboardLink> clipboard, std::shared_ptr<DragLink> drag) = 0;
  virtual void serve_content_channel(virtualdesktop::transport::IncomingChannel channel,
                                     std::shared_ptr<TransferTable> transfers) = 0;
  // A channel the peer opened that no seamless part serves: SSH-agent and
  // port-forwarding connections, or a refusal.
  virtual void route_forwarding_channel(virtualdesktop::transport::IncomingChannel channel) = 0;
};

}  // namespace desktop::session
