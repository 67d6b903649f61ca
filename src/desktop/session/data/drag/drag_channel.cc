/*
 * Runs the reading and sending sides of a session's drag channel over one shared, mutex-guarded
 * table of pending source requests, remote drags and local drags. A reader coroutine decodes
 * messages one after another and hands them to the dispatcher, which updates the table, the drag's
 * status object and a local drag's file offer, and reports prepared or failed remote drags through
 * the sink. The channel's methods change the same table from the native side, then send their
 * message. Entries are moved out under the lock, and leases, callbacks and statuses are touched
 * after it is released.
 */
#include "desktop/session/data/drag/drag_channel.h"

#include <algorithm>
#include <utility>

#include "base/log.h"
#include "base/race.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {

namespace transport = virtualdesktop::transport;

namespace {

constexpr std::string_view kLog = "desktop_session::drag";

// Reports a failure for which no registration exists, so the answer's state pointer stays null.
void answer(const DragContext& context, Status failure, std::uint64_t request_id) {
  context.sink(RemoteDragAnswer{base::make_unexpected(std::move(failure)), request_id});
}

// What the native drag source needs, or why the drag cannot be offered.
base::Result<PreparedDrag, Status> prepare(const DragContext& context, const dtv1::DragStart& start,
                                           const DataLease& lease) {
  // The session's files come through a remote offer of its transfer table,
  // which the drag's host opens with the answer.
  if (start.file_offer && !context.has_transfers) {
    return base::make_unexpected(new_status(Code::failed_precondition, "the session offers no file transfers"));
  }
  // Drops repeated types but keeps the order of first appearance: "a", "b", "a" becomes "a", "b".
  std::vector<std::string> types;
  for (const auto& t : start.mime_types) {
    if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
  }
  // The list is still whole here; it is moved into the result on the next line, so the source has
  // to be built first.
  auto source = RemoteSource::for_drag(start.drag_id, types, context.connection, lease, context.budget);
  return PreparedDrag{start, std::move(types), std::move(source), lease};
}

// Turns the session's answer to a source request into one prepared drag or one failure. The drag
// is registered before it is prepared, so that a cancel arriving meanwhile finds an entry and can
// end its lease.
void answer_drag_source(const DragContext& context, const dtv1::DragSourceResponse& response) {
  bool pending = false;
  {
    std::lock_guard lock(context.state->mu);
    // The request id is used up by the first answer, even one that carries an error. A second
    // start for the same id, or one that arrives after cancel_drag_source erased it, finds nothing
    // pending and is answered as cancelled.
    pending = context.state->source_requests.erase(response.request_id) > 0;
  }
  if (const auto* error = std::get_if<Status>(&response.result)) {
    answer(context, *error, response.request_id);
    return;
  }
  const auto* start = response.start();
  // This also catches an answer that holds neither an error nor a start.
  if (!start || !pending) {
    answer(context, new_status(Code::cancelled, "the source request is no longer current"), response.request_id);
    return;
  }
  DataLease lease;
  std::optional<RemoteDrag> replaced;
  {
    std::lock_guard lock(context.state->mu);
    auto& drags = context.state->remote_drags;
    // The older entry is moved out before insert_or_assign overwrites it, because its lease still
    // has to be cancelled once the lock is released. The new entry has a null status until
    // accept_remote_drag supplies one.
    if (auto it = drags.find(start->drag_id); it != drags.end()) replaced = std::move(it->second);
    drags.insert_or_assign(start->drag_id, RemoteDrag{lease, response.request_id, nullptr});
  }
  if (replaced) replaced->lease.cancel();

  auto outcome = prepare(context, *start, lease);
  // Another thread may have cancelled the registered copy of the lease while prepare ran without
  // the lock; a success must not be reported for such a drag.
  if (outcome && !lease.is_active()) {
    outcome = base::make_unexpected(new_status(Code::cancelled, "the drag ended during preparation"));
  }
  std::optional<RemoteDrag> removed;
  {
    std::lock_guard lock(context.state->mu);
    // The table is looked up again because the lock was released in between. If the entry is gone
    // or belongs to a newer start, the function returns without calling the sink.
    auto it = context.state->remote_drags.find(start->drag_id);
    // Only this registration is answered for: a newer one under the same id
    // wins over it.
    if (it == context.state->remote_drags.end() || !(it->second.lease == lease) ||
        it->second.request_id != response.request_id) {
      return;
    }
    // A failed preparation leaves no registration behind; a successful one stays until it is
    // finished, refused, released, cancelled or replaced, or the channel ends.
    if (!outcome) {
      removed = std::move(it->second);
      context.state->remote_drags.erase(it);
    }
  }
  if (removed) removed->lease.cancel();
  // The sink runs without the lock, so it may call back into functions that take the same mutex,
  // such as settle_remote_drag.
  context.sink(RemoteDragAnswer{std::move(outcome), response.request_id, context.state});
}

// Finds and removes in one locked step. When the reader and the native side both want the same
// drag, one gets the entry and the other gets nullopt, so its ending is not handled twice.
std::optional<LocalDragEntry> take_local(DragState& state, const std::string& drag_id) {
  std::lock_guard lock(state.mu);
  auto it = state.local_drags.find(drag_id);
  if (it == state.local_drags.end()) return std::nullopt;
  LocalDragEntry drag = std::move(it->second);
  state.local_drags.erase(it);
  return drag;
}

// Looks among the remote drags first. The result is null for an unknown id and also for a remote
// drag not yet accepted, so callers must check it.
std::shared_ptr<RemoteSourceStatus> status_of(DragState& state, const std::string& drag_id) {
  std::lock_guard lock(state.mu);
  if (auto it = state.remote_drags.find(drag_id); it != state.remote_drags.end()) return it->second.status;
  auto local = state.local_drags.find(drag_id);
  return local == state.local_drags.end() ? nullptr : local->second.status;
}

// The receiver and context are taken by value so that they live in the coroutine's frame;
// references would dangle once open() returns. The context's shared pointer also keeps the table
// alive for as long as the reader runs.
base::Task<void> read_drag_channel(transport::ChannelReceiver rx, DragContext context) {
  for (;;) {
    auto got = co_await transport::receive_decoded<dtv1::DragServerMessage>(rx);
    if (!got || !*got) break;  // the end, a failure or a frame that does not decode
    handle_drag_server_message(context, **got);
  }
  end_all_drags(*context.state);
}

}  // namespace

// --- status ------------------------------------------------------------------

RemoteSourceStatus::Snapshot RemoteSourceStatus::snapshot() const {
  std::lock_guard lock(mu_);
  return now_;
}

void RemoteSourceStatus::record(const dtv1::DragStatus& status) {
  {
    std::lock_guard lock(mu_);
    // The sequence is compared across targets, and an equal one replaces the stored answer. With 5
    // stored, a status numbered 4 is ignored, while another 5 or a 6 overwrites target, sequence
    // and flag together.
    if (!now_.target_id || status.sequence >= now_.sequence) {
      now_.target_id = status.target_id;
      now_.sequence = status.sequence;
      now_.accepted = status.accepted;
    }
  }
  announce();
}

// Stores the verdict as 1 or 0 in place of kUnfinished and leaves `ended` alone, so a reader of
// the snapshot can tell a finished drag from one that was cut off.
void RemoteSourceStatus::record_finish(bool accepted) {
  {
    std::lock_guard lock(mu_);
    now_.finish = accepted ? 1 : 0;
  }
  announce();
}

void RemoteSourceStatus::end() {
  {
    std::lock_guard lock(mu_);
    now_.ended = true;
  }
  announce();
}

// Must be called without mu_ held: the callback may take a snapshot, which locks the same
// non-recursive mutex. Waiting coroutines are notified before the callback runs.
void RemoteSourceStatus::announce() {
  notify_.notify_all();
  if (changed_) changed_();
}

namespace {

// Loops until the status decides the drop. A fresh registration is taken before each snapshot; in
// the opposite order, a change falling between the two could leave the wait asleep.
base::Task<DropAcceptance> acceptance_of(std::shared_ptr<RemoteSourceStatus> status, std::string target_id,
                                        std::uint64_t sequence) {
  for (;;) {
    auto change = status->watch();
    const auto now = status->snapshot();
    // Tested before the target's answer, so an ended or finished drag yields not_accepted even if
    // a matching acceptance is already stored.
    if (now.ended || now.finish != RemoteSourceStatus::kUnfinished) co_return DropAcceptance::not_accepted;
    // For a drop numbered 7 at this target, a stored 7 gives the target's own flag, an 8 gives
    // not_accepted whatever its flag, and a 6 keeps waiting. An answer from another target keeps
    // waiting too.
    if (now.target_id == target_id && now.sequence >= sequence) {
      co_return now.sequence == sequence && now.accepted ? DropAcceptance::accepted : DropAcceptance::not_accepted;
    }
    co_await change.wait();
  }
}

}  // namespace

base::Task<DropAcceptance> wait_drop_acceptance(DataLease lease, std::shared_ptr<RemoteSourceStatus> status,
                                                std::string target_id, std::uint64_t sequence) {
  auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(),
                                   acceptance_of(std::move(status), std::move(target_id), sequence));
  // Index 0 is the lease's cancellation, the first contender passed to the race; index 1 holds the
  // decision from the status.
  if (raced.index() == 0) co_return DropAcceptance::cancelled;
  co_return std::get<1>(raced);
}

// --- the session's messages ----------------------------------------------------

void handle_drag_server_message(const DragContext& context, const dtv1::DragServerMessage& message) {
  if (const auto* response = message.source_response()) {
    answer_drag_source(context, *response);
  } else if (const auto* refused = message.start_response()) {
    // Only drags into the session get this answer: a refused drag ends, and
    // its offer with the session's error.
    if (refused->error) {
      base::log::info(kLog, "the session refused a drag", {{"code", refused->error->code}});
      auto local = take_local(*context.state, refused->drag_id);
      if (local) {
        if (local->offer) local->offer->end(*refused->error);
        local->status->end();
        local->lease.cancel();
      }
    }
  } else if (const auto* status = message.status()) {
    // A status for an unknown drag, or for a remote drag that has no status object yet, is
    // dropped.
    if (auto s = status_of(*context.state, status->drag_id)) s->record(*status);
  } else if (const auto* finish = message.finish()) {
    // A drag into the session is done: its drop's completion hears the
    // session, and a refused drop's files are no longer offered. A drag out
    // of it stays registered until the native side lets go of it.
    if (auto local = take_local(*context.state, finish->drag_id)) {
      if (local->offer) {
        // The order matters to the offer: the error comes first, then the verdict, then the
        // cancel. A refusal with an error calls fail(error), verdict(false) and cancel(); an
        // acceptance without one calls verdict(true) alone.
        if (finish->error) local->offer->fail(*finish->error);
        local->offer->verdict(finish->accepted);
        if (!finish->accepted) local->offer->cancel();
      }
      local->status->record_finish(finish->accepted);
    } else if (auto s = status_of(*context.state, finish->drag_id)) {
      s->record_finish(finish->accepted);
    }
  } else if (const auto* cancel = message.cancel()) {
    if (cancel->error) {
      base::log::info(kLog, "the session cancelled the drag",
                      {{"drag_id", cancel->drag_id}, {"code", cancel->error->code}, {"reason", cancel->error->message}});
    } else {
      base::log::info(kLog, "the session cancelled the drag", {{"drag_id", cancel->drag_id}});
    }
    // A cancel names just a drag id, so both tables are searched, and an entry found in either is
    // removed before its status and lease are ended.
    std::optional<RemoteDrag> removed;
    {
      std::lock_guard lock(context.state->mu);
      if (auto it = context.state->remote_drags.find(cancel->drag_id); it != context.state->remote_drags.end()) {
        removed = std::move(it->second);
        context.state->remote_drags.erase(it);
      }
    }
    auto local = take_local(*context.state, cancel->drag_id);
    if (local) {
      if (local->offer) {
        if (cancel->error) local->offer->fail(*cancel->error);
        local->offer->cancel();
      }
      local->status->end();
      local->lease.cancel();
    }
    if (removed) {
      // The status is null if the cancel came before accept_remote_drag. Cancelling the lease is
      // then what tells a preparation still under way to stop.
      if (removed->status) removed->status->end();
      removed->lease.cancel();
    }
  }
}

void end_all_drags(DragState& state) {
  std::unordered_map<std::string, RemoteDrag> drags;
  std::unordered_map<std::string, LocalDragEntry> local;
  {
    std::lock_guard lock(state.mu);
    // Swapping empties the shared tables in one locked step, and the callbacks below then run on
    // private copies without the lock. A settle_remote_drag that comes later finds no entry and
    // returns false.
    drags.swap(state.remote_drags);
    local.swap(state.local_drags);
    state.source_requests.clear();
  }
  for (auto& [id, drag] : drags) {
    if (drag.status) drag.status->end();
  }
  // No drop can come for them any more: their files are no longer offered.
  for (auto& [id, drag] : local) {
    if (drag.offer) drag.offer->end(new_status(Code::aborted, "the file transfer ended before the drop"));
    drag.status->end();
  }
}

// The drag id alone is not enough, because it can be registered again. If request 4's entry was
// replaced by request 9's, settling with 4 returns false and leaves the newer entry alone. True
// says the answer is still current, also when `failed` has just removed the entry.
bool settle_remote_drag(DragState& state, const std::string& drag_id, const DataLease& lease,
                        std::uint64_t request_id, bool failed) {
  std::optional<RemoteDrag> removed;
  {
    std::lock_guard lock(state.mu);
    auto it = state.remote_drags.find(drag_id);
    if (it == state.remote_drags.end() || !(it->second.lease == lease) || it->second.request_id != request_id) {
      return false;
    }
    if (failed) {
      removed = std::move(it->second);
      state.remote_drags.erase(it);
    }
  }
  if (removed) removed->lease.cancel();
  return true;
}

// --- the channel ------------------------------------------------------------------

base::Result<std::shared_ptr<DragChannel>, std::string> DragChannel::open(
    const base::Executor& executor, const std::shared_ptr<transport::Connection>& connection,
    const std::unordered_set<std::string>& offered, bool has_transfers, std::function<void(RemoteDragAnswer)> sink,
    FormatBudget budget) {
  if (!offered.count(kDragChannelType)) return std::shared_ptr<DragChannel>();
  auto channel = connection->open_channel(kDragChannelType);
  if (!channel) return base::make_unexpected(channel.error().text());
  DragContext context{std::make_shared<DragState>(), connection, has_transfers, std::move(sink), std::move(budget)};
  // The context is copied here and moved into the reader on the next line, so this order must
  // stay. Both copies point to the same DragState, and the reader holds no pointer to the channel
  // itself.
  auto self = std::make_shared<DragChannel>(PassKey{}, context, channel->sender());
  self->reader_ = base::spawn(executor, read_drag_channel(channel->take_receiver(), std::move(context)));
  return self;
}

// PassKey is private, so outside code cannot construct a channel directly, while make_shared can
// still reach this public constructor from open().
DragChannel::DragChannel(PassKey, DragContext context, transport::ChannelSender sender)
    : context_(std::move(context)), sender_(std::move(sender)) {}

DragChannel::~DragChannel() = default;

base::Task<DragChannel::Sent> DragChannel::send_message(dtv1::DragClientMessage message) {
  co_return co_await transport::send_message(sender_, message);
}

// The caller becomes the owner of the entry and has to cancel its lease. A second call for the
// same id gets nullopt, which makes finishing and then releasing a drag harmless.
std::optional<RemoteDrag> DragChannel::take_remote_drag(const std::string& drag_id) {
  std::lock_guard lock(context_.state->mu);
  auto it = context_.state->remote_drags.find(drag_id);
  if (it == context_.state->remote_drags.end()) return std::nullopt;
  RemoteDrag drag = std::move(it->second);
  context_.state->remote_drags.erase(it);
  return drag;
}

base::Task<DragChannel::Sent> DragChannel::request_drag_source(std::uint64_t request_id,
                                                               std::uint64_t source_window_id,
                                                               std::uint64_t input_seq) {
  {
    std::lock_guard lock(context_.state->mu);
    // Recorded before the message is sent: the reader could otherwise see a quick answer first and
    // reject it as no longer current.
    context_.state->source_requests.insert(request_id);
  }
  dtv1::DragClientMessage m;
  m.set_source_request({request_id, source_window_id, input_seq});
  co_return co_await send_message(std::move(m));
}

// Works on both sides of the answer. Before it, erasing the id makes a late start count as
// cancelled; after it, the drags registered under the request are removed and their leases
// cancelled. The message is sent in either case.
base::Task<DragChannel::Sent> DragChannel::cancel_drag_source(std::uint64_t request_id) {
  std::vector<RemoteDrag> removed;
  {
    std::lock_guard lock(context_.state->mu);
    context_.state->source_requests.erase(request_id);
    // The table is keyed by drag id, so finding a request takes a full scan. erase() returns the
    // next valid iterator, which is why the loop advances only in the other branch.
    for (auto it = context_.state->remote_drags.begin(); it != context_.state->remote_drags.end();) {
      if (it->second.request_id == request_id) {
        removed.push_back(std::move(it->second));
        it = context_.state->remote_drags.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& drag : removed) drag.lease.cancel();
  dtv1::DragClientMessage m;
  m.set_source_cancel().request_id = request_id;
  co_return co_await send_message(std::move(m));
}

base::Task<bool> DragChannel::accept_remote_drag(std::string drag_id, std::shared_ptr<RemoteSourceStatus> status) {
  bool live = false;
  {
    std::lock_guard lock(context_.state->mu);
    if (auto it = context_.state->remote_drags.find(drag_id); it != context_.state->remote_drags.end()) {
      // Storing the status and checking the lease happen under one lock. A cancel handled earlier
      // shows up as a missing entry, and one handled later finds this status and ends it.
      it->second.status = status;
      live = it->second.lease.is_active();
    }
  }
  if (!live) {
    status->end();
    co_return false;
  }
  dtv1::DragClientMessage m;
  // A start response with no error set means acceptance; refuse_remote_drag sends the same message
  // with an error.
  m.set_start_response().drag_id = std::move(drag_id);
  const bool sent = (co_await send_message(std::move(m))).has_value();
  // The session never heard the acceptance, so the native side is told through the status that the
  // drag is over.
  if (!sent) status->end();
  co_return sent;
}

base::Task<DragChannel::Sent> DragChannel::refuse_remote_drag(std::string drag_id) {
  // The local entry is dropped before sending, so cleanup does not depend on the send. The id is
  // moved into the message further down and must be used here first.
  if (auto drag = take_remote_drag(drag_id)) drag->lease.cancel();
  dtv1::DragClientMessage m;
  auto& refusal = m.set_start_response();
  refusal.drag_id = std::move(drag_id);
  refusal.error = new_status(Code::cancelled, "the press ended before the drag came");
  co_return co_await send_message(std::move(m));
}

base::Task<DragChannel::Sent> DragChannel::send_remote_drag_status(dtv1::DragStatus status) {
  dtv1::DragClientMessage m;
  m.set_status(std::move(status));
  co_return co_await send_message(std::move(m));
}

base::Task<DragChannel::Sent> DragChannel::finish_remote_drag(dtv1::DragFinish finish) {
  // Reads the id before `finish` is moved into the message. Cancelling the lease here ends the
  // drag locally even if the send fails.
  if (auto drag = take_remote_drag(finish.drag_id)) drag->lease.cancel();
  dtv1::DragClientMessage m;
  m.set_finish(std::move(finish));
  co_return co_await send_message(std::move(m));
}

void DragChannel::release_remote_drag(const std::string& drag_id) {
  if (auto drag = take_remote_drag(drag_id)) drag->lease.cancel();
}

void DragChannel::register_local_drag(const std::string& drag_id, DataLease lease,
                                      std::shared_ptr<RemoteSourceStatus> status,
                                      std::optional<LocalDragOffer> offer) {
  std::optional<LocalDragEntry> replaced;
  {
    std::lock_guard lock(context_.state->mu);
    auto& drags = context_.state->local_drags;
    // The older entry is saved before it is overwritten, so that whoever watches its status or
    // lease learns, once the lock is released, that the drag is over.
    if (auto it = drags.find(drag_id); it != drags.end()) replaced = std::move(it->second);
    drags.insert_or_assign(drag_id, LocalDragEntry{std::move(lease), std::move(status), std::move(offer)});
  }
  if (replaced) {
    replaced->status->end();
    replaced->lease.cancel();
  }
}

// Competes with the reader for the entry: after a finish, cancel or refusal from the session has
// taken it, this returns nullopt.
std::optional<LocalDragEntry> DragChannel::take_local_drag(const std::string& drag_id) {
  return take_local(*context_.state, drag_id);
}

}  // namespace desktop::session::data
