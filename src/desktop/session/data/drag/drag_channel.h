#pragma once

// The drag channel of one seamless session, for drags that start in a
// session window and leave it as local drags: the source requests, the
// session's answers turned into prepared drags for the native drag source,
// the status the session reports for each drag, and the end of every drag
// when the channel ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/notify.h"
#include "base/result.h"
#include "base/task.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/remote/remote_source.h"
#include "desktop/session/data/status.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session::data {

inline constexpr const char* kDragChannelType = "marquen.norla.virtualdesktop.datatransfer.v1.drag";

// A drag's status as the session reports it, shared with the native side.
class RemoteSourceStatus {
 public:
  static constexpr std::uint8_t kUnfinished = 2;
  struct Snapshot {
    std::optional<std::string> target_id;
    std::uint64_t sequence = 0;
    bool accepted = false;
    bool ended = false;
    std::uint8_t finish = kUnfinished;  // else the session's accepted flag, 0 or 1
  };

  // `changed` runs after every change, outside the status's lock.
  explicit RemoteSourceStatus(std::function<void()> changed) : changed_(std::move(changed)) {}

  Snapshot snapshot() const;
  // Keeps the newest answer: one with a lower sequence than the stored one
  // changes nothing, but the change is still announced.
  void record(const dtv1::DragStatus& status);
  void record_finish(bool accepted);
  void end();
  // Registers before the caller looks at a snapshot, so no change is missed.
  base::Notifier::Registration watch() const { return notify_.register_waiter(); }

 private:
  void announce();
  mutable std::mutex mu_;
  Snapshot now_;
  base::Notifier notify_;
  std::function<void()> changed_;
};

enum class DropAcceptance { cancelled, accepted, not_accepted };

// Waits for the session's answer to a drop at `target_id` numbered
// `sequence`: cancelled when the lease ends first; not accepted when the
// drag finished or was decided first, or the target answered a later
// message; accepted when the target accepted exactly this one. No deadline.
base::Task<DropAcceptance> wait_drop_acceptance(DataLease lease, std::shared_ptr<RemoteSourceStatus> status,
                                                std::string target_id, std::uint64_t sequence);

// What the native drag source needs of a drag out of the session.
struct PreparedDrag {
  dtv1::DragStart start;
  std::vector<std::string> mime_types;  // without duplicates
  std::shared_ptr<RemoteSource> source;
  DataLease lease;
};

struct DragState;

struct RemoteDragAnswer {
  base::Result<PreparedDrag, Status> outcome;
  std::uint64_t request_id = 0;
  // The table the drag is registered in, for a preparation that goes on
  // after the answer left the reader (its files).
  std::shared_ptr<DragState> state = nullptr;
};

struct RemoteDrag {
  DataLease lease;
  std::uint64_t request_id = 0;
  std::shared_ptr<RemoteSourceStatus> status;
};

// What the session's answers do to the file offer that a local drag's
// DragStart carried.
struct LocalDragOffer {
  std::function<void()> cancel;                // the transfer is cancelled, and the session told
  std::function<void(Status)> end;             // the offer ends with this status
  std::function<void(Status)> fail;            // the drop's completion hears the session's error
  std::function<void(bool accepted)> verdict;  // the session's verdict on the drop
};

// A local drag into the session: the session's answers land in its status.
struct LocalDragEntry {
  DataLease lease;
  std::shared_ptr<RemoteSourceStatus> status;
  std::optional<LocalDragOffer> offer = std::nullopt;
};

struct DragState {
  std::mutex mu;
  std::unordered_set<std::uint64_t> source_requests;
  std::unordered_map<std::string, RemoteDrag> remote_drags;
  std::unordered_map<std::string, LocalDragEntry> local_drags;
};

// Everything the reader's dispatch works with.
struct DragContext {
  std::shared_ptr<DragState> state;
  std::shared_ptr<virtualdesktop::transport::Connection> connection;
  bool has_transfers = false;
  std::function<void(RemoteDragAnswer)> sink;
  FormatBudget budget;
};

// Applies one message of the session.
void handle_drag_server_message(const DragContext& context, const dtv1::DragServerMessage& message);
// The channel ended: every drag's status ends, and the offer of a local drag
// that was not dropped with it; nothing else is undone.
void end_all_drags(DragState& state);
// The outcome of a drag out of the session whose preparation went on after
// its answer (its files) is final: whether the answer still speaks for the
// drag's registration (the same lease and request). A failure removes it.
bool settle_remote_drag(DragState& state, const std::string& drag_id, const DataLease& lease,
                        std::uint64_t request_id, bool failed);

class DragChannel {
  struct PassKey {};

 public:
  // Null when the session does not offer the drag channel; the open error's
  // text when opening fails.
  static base::Result<std::shared_ptr<DragChannel>, std::string> open(
      const base::Executor& executor, const std::shared_ptr<virtualdesktop::transport::Connection>& connection,
      const std::unordered_set<std::string>& offered, bool has_transfers,
      std::function<void(RemoteDragAnswer)> sink, FormatBudget budget = FormatBudget());
  DragChannel(PassKey, DragContext context, virtualdesktop::transport::ChannelSender sender);
  ~DragChannel();

  using Sent = base::Result<void, virtualdesktop::transport::ChannelError>;
  // A press in a session window may start a drag.
  base::Task<Sent> request_drag_source(std::uint64_t request_id, std::uint64_t source_window_id,
                                       std::uint64_t input_seq);
  base::Task<Sent> cancel_drag_source(std::uint64_t request_id);
  // The native drag source runs with `status`: true once the session was told.
  base::Task<bool> accept_remote_drag(std::string drag_id, std::shared_ptr<RemoteSourceStatus> status);
  // The press ended before the native drag started.
  base::Task<Sent> refuse_remote_drag(std::string drag_id);
  base::Task<Sent> send_remote_drag_status(dtv1::DragStatus status);
  base::Task<Sent> finish_remote_drag(dtv1::DragFinish finish);
  // The native side let go of the drag; nothing is sent.
  void release_remote_drag(const std::string& drag_id);

  // A local drag into the session, from its start to its end: the session's
  // status, finish and cancel for it reach `status`, and its `offer`. An
  // older drag of the same id is ended.
  void register_local_drag(const std::string& drag_id, DataLease lease, std::shared_ptr<RemoteSourceStatus> status,
                           std::optional<LocalDragOffer> offer = std::nullopt);
  std::optional<LocalDragEntry> take_local_drag(const std::string& drag_id);
  // Any message of a drag, as it is.
  base::Task<Sent> send_message(dtv1::DragClientMessage message);

  const std::shared_ptr<DragState>& state() const { return context_.state; }

 private:
  std::optional<RemoteDrag> take_remote_drag(const std::string& drag_id);

  DragContext context_;
  virtualdesktop::transport::ChannelSender sender_;
  base::JoinHandle<void> reader_;
};

}  // namespace desktop::session::data
