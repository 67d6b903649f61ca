/*
 * Carries drags both ways between the local desktop and a session. Requests enter through
 * handle_drag_request, which updates the drag table, the source map and the channel's
 * registrations and then usually writes a channel message. A local drag without files is
 * registered and announced at once; one with files gets an outbox and a detached sender task, and
 * its messages queue there until the offer is ready. Drags coming from the session arrive through
 * answer_host, which stores their source under the drag id for later read requests. Registration
 * comes before the announcing message, and the mutexes here are held only for short lookups, never
 * across a co_await.
 */
#include "app/connection/drag_link.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/race.h"
#include "desktop/session/filetransfer/offers/local_offers.h"

namespace app::connection {

namespace {

constexpr std::string_view kLog = "desktop_session::drag";
// A dropped drag is kept for the session's reads until the session finishes
// it, at most as long as the drop target waits for that answer.
constexpr auto kDroppedDragLimit = std::chrono::seconds(30);

// Returns once the status is ended or has a finish result. Other changes only cause another round
// of the loop.
base::Task<void> until_finished(std::shared_ptr<data::RemoteSourceStatus> status) {
  for (;;) {
    // The watch is taken before the snapshot, so a change that lands between the two still wakes
    // the wait. In the reverse order that change could be missed and the task would sleep on.
    auto change = status->watch();
    auto s = status->snapshot();
    if (s.ended || s.finish != data::RemoteSourceStatus::kUnfinished) co_return;
    co_await change.wait();
  }
}

}  // namespace

// Only the last queued message is compared, so order across kinds survives: position, leave,
// position keeps all three entries.
void DragOutbox::push(dtv1::DragClientMessage message) {
  if (!queue.empty()) {
    auto* queued = queue.back().position();
    const auto* newer = message.position();
    if (queued && newer && queued->drag_id == newer->drag_id && queued->target_id == newer->target_id &&
        queued->resize_counter == newer->resize_counter && queued->proposed_action == newer->proposed_action) {
      // With sequences 4, 6 and 5 for otherwise equal positions, 6 replaces 4 and 5 is discarded,
      // leaving one entry. An equal sequence is discarded too.
      if (newer->sequence > queued->sequence) queue.back() = std::move(message);
      return;
    }
  }
  // The flag outlives the queue's contents: run_drag_sender reads it to decide whether
  // complete_drop must run once the drag is registered.
  if (message.drop()) dropped = true;
  queue.push_back(std::move(message));
}

void RemoteDragSources::put(const std::string& drag_id, std::shared_ptr<data::DataSource> source) {
  std::lock_guard lock(mu_);
  sources_.insert_or_assign(drag_id, std::move(source));
}

// Hands out a shared pointer, so a read that already holds the source keeps it alive after remove
// or a replacing put. An unknown id gives null.
std::shared_ptr<data::DataSource> RemoteDragSources::find(const std::string& drag_id) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(drag_id);
  return it == sources_.end() ? nullptr : it->second;
}

void RemoteDragSources::remove(const std::string& drag_id) {
  std::lock_guard lock(mu_);
  sources_.erase(drag_id);
}

// Turns the channel's answer into the host's form. On success the source stays behind in the map
// and the start message and lease move on; on failure the error becomes the result and nothing is
// stored.
ds::DragSourceAnswer host_answer(data::RemoteDragAnswer answer, RemoteDragSources& sources) {
  ds::DragSourceAnswer out;
  out.response.request_id = answer.request_id;
  if (answer.outcome) {
    // The drag id is read here, before the next line moves the start message that holds it.
    sources.put(answer.outcome->start.drag_id, std::move(answer.outcome->source));
    out.response.result = std::move(answer.outcome->start);
    out.lease = std::move(answer.outcome->lease);
  } else {
    out.response.result = std::move(answer.outcome.error());
    // A failed answer carries a lease that is already cancelled, so nobody can take it for a
    // running drag.
    out.lease.cancel();
  }
  return out;
}

base::Task<void> answer_host(data::RemoteDragAnswer answer, std::shared_ptr<RemoteDragSources> sources,
                             OfferFilesOpener open_files, std::function<void(ds::DragSourceAnswer)> events) {
  // The state and the request id are copied out first, because the answer is moved into
  // host_answer just below.
  auto state = answer.state;
  const std::uint64_t request_id = answer.request_id;
  auto out = host_answer(std::move(answer), *sources);
  const auto* start = out.response.start();
  // Errors and drags without files need no opening step and go to the host straight away, without
  // being settled here.
  if (!start || !start->file_offer) co_return events(std::move(out));
  const std::string drag_id = start->drag_id;
  const data::DataLease lease = out.lease;
  std::optional<data::Status> failure;
  if (!open_files) {
    failure = data::new_status(data::Code::failed_precondition, "the session offers no file transfers");
  } else {
    // The drag's end (replaced, withdrawn, cancelled) ends the wait.
    auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(),
                                     open_files(*start->file_offer, sources->find(drag_id), drag_id, lease));
    // Index 0 is the lease's cancellation, index 1 the opener's result.
    if (raced.index() == 0) {
      failure = data::new_status(data::Code::aborted, "the file reference was superseded");
    } else if (auto& files = std::get<1>(raced); !files) {
      failure = std::move(files.error());
    } else if (!lease.is_active() || !files->lease.is_active()) {
      failure = data::new_status(data::Code::cancelled, "the file reference ended");
    } else {
      out.files = std::move(*files);
    }
  }
  // Settling comes before the answer is published and also reports whether the opening failed.
  // When it returns false, neither the files nor the failure reach the host.
  if (state && !data::settle_remote_drag(*state, drag_id, lease, request_id, failure.has_value())) {
    sources->remove(drag_id);
    co_return;  // a newer drag or none speaks for this id now
  }
  // The answer still holds the successful start at this point. It is rewritten as an error under
  // the same request id, so the host gets one answer, and the stored source and the lease go with
  // it.
  if (failure) {
    base::log::info(kLog, "the drag's files cannot be read",
                    {{"drag_id", drag_id}, {"code", failure->code}, {"error", failure->message}});
    sources->remove(drag_id);
    lease.cancel();
    out.response.result = std::move(*failure);
    out.files.reset();
  }
  events(std::move(out));
}

SessionDragLink::SessionDragLink(base::Executor executor, std::shared_ptr<data::DragChannel> channel,
                                 std::shared_ptr<RemoteDragSources> sources, DragFileOffer offer_files)
    : executor_(std::move(executor)),
      channel_(std::move(channel)),
      sources_(std::move(sources)),
      offer_files_(std::move(offer_files)) {}

SessionDragLink::~SessionDragLink() { desktop::session::filetransfer::abandon_pending_deliveries(*offered_); }

// The guard lives until the coroutine returns, so the lock covers the whole channel write and not
// just its start.
base::Task<bool> SessionDragLink::send(dtv1::DragClientMessage message, std::uint32_t kind) {
  auto guard = co_await send_lock_.lock();
  // A failed send is dropped: the channel's reader sees the end.
  if (!co_await channel_->send_message(std::move(message))) {
    base::log::debug(kLog, "a drag message was not sent", {{"kind", kind}});
    co_return false;
  }
  co_return true;
}

// Dispatches on the request's kind. Where a kind needs a detail, a request holding a different one
// is ignored without a message. Failed writes are logged at debug level and do not stop later
// requests.
base::Task<void> SessionDragLink::handle_drag_request(ds::DragRequest request) {
  namespace kind = ds::drag_kind;
  namespace detail = ds::drag_detail;
  const std::uint32_t k = request.kind;
  // These pointers refer into the request, which is a by-value parameter and so lives in the
  // coroutine's frame; they stay valid across the awaits below.
  auto* message = std::get_if<detail::Message>(&request.detail);
  auto* named = std::get_if<detail::Named>(&request.detail);
  switch (k) {
    case kind::start:
      if (auto* s = std::get_if<detail::Start>(&request.detail)) co_await start(std::move(*s));
      co_return;
    case kind::enter:
    case kind::position:
    case kind::leave: {
      if (!message) co_return;
      const auto& m = message->message;
      const std::string* drag_id = m.enter()      ? &m.enter()->drag_id
                                   : m.position() ? &m.position()->drag_id
                                   : m.leave()    ? &m.leave()->drag_id
                                                  : nullptr;
      // The id points into the very message that may be moved into the outbox. That works because
      // the lookup by id comes before the move, and the id is not used again once the call returns
      // true.
      if (drag_id && queue_if_preparing(*drag_id, message->message, true)) co_return;
      (void)co_await send(std::move(message->message), k);
      co_return;
    }
    case kind::drop:
    case kind::completed_drop: {
      if (!message || !message->message.drop()) co_return;
      // A drop during preparation is queued for sending, while a completed_drop only sets the
      // outbox's flag. In both cases complete_drop is left to run_drag_sender, since the channel
      // has no entry for the drag yet.
      if (queue_if_preparing(message->message.drop()->drag_id, message->message, k == kind::drop)) co_return;
      const std::string drag_id = message->message.drop()->drag_id;
      // Runs before the send because it finds the drag's status through the channel's entry, which
      // the failure path below takes away.
      complete_drop(drag_id);
      // On this desktop the drop target waits for the session itself: a
      // completed drop only needs its entries kept until the end.
      if (k != kind::drop || co_await send(std::move(message->message), k)) co_return;
      // The accepted drop never reached the session.
      auto ended = data::new_status(data::Code::unavailable, "the drag channel ended");
      if (auto entry = channel_->take_local_drag(drag_id)) {
        if (entry->offer) entry->offer->end(ended);
        // Ending the status also releases the task that complete_drop started, so the drag's table
        // entry need not wait out the 30 seconds.
        entry->status->end();
        dtv1::DragClientMessage m;
        auto& cancel = m.set_cancel();
        cancel.drag_id = drag_id;
        cancel.error = std::move(ended);
        (void)co_await send(std::move(m), kind::cancel);
      }
      co_return;
    }
    // The id may belong to a drag of either direction, so local and remote state are both cleared.
    // The cancel message is then sent whether or not anything was found.
    case kind::cancel: {
      if (!named) co_return;
      forget_local(named->drag_id, named->error);
      sources_->remove(named->drag_id);
      channel_->release_remote_drag(named->drag_id);
      dtv1::DragClientMessage m;
      auto& cancel = m.set_cancel();
      cancel.drag_id = named->drag_id;
      cancel.error = named->error;
      (void)co_await send(std::move(m), k);
      co_return;
    }
    case kind::source_request: {
      auto sent = co_await channel_->request_drag_source(request.request_id, request.window_id, request.input_seq);
      if (!sent) base::log::debug(kLog, "a drag message was not sent", {{"kind", k}});
      co_return;
    }
    case kind::source_cancel: {
      auto sent = co_await channel_->cancel_drag_source(request.request_id);
      if (!sent) base::log::debug(kLog, "a drag message was not sent", {{"kind", k}});
      co_return;
    }
    case kind::confirm: {
      auto* c = std::get_if<detail::Confirm>(&request.detail);
      if (!c) co_return;
      bool told = co_await channel_->accept_remote_drag(c->drag_id, c->status);
      // The reply is optional; when present it gets the result of the channel's accept call, also
      // when that is false.
      if (c->reply) c->reply(told);
      co_return;
    }
    case kind::refuse: {
      if (!named) co_return;
      // Removed before the await, so a read that arrives while the refusal is being written
      // already gets the unavailable answer.
      sources_->remove(named->drag_id);
      auto sent = co_await channel_->refuse_remote_drag(named->drag_id);
      if (!sent) base::log::debug(kLog, "a drag message was not sent", {{"kind", k}});
      co_return;
    }
    case kind::status:
      if (message) (void)co_await send(std::move(message->message), k);
      co_return;
    case kind::finish: {
      const auto* finish = message ? message->message.finish() : nullptr;
      if (!finish) co_return;
      sources_->remove(finish->drag_id);
      auto sent = co_await channel_->finish_remote_drag(*finish);
      if (!sent) base::log::debug(kLog, "a drag message was not sent", {{"kind", k}});
      co_return;
    }
    // Only this side's state is released; unlike cancel, this case sends no message of its own.
    case kind::ended:
      if (!named) co_return;
      sources_->remove(named->drag_id);
      channel_->release_remote_drag(named->drag_id);
      co_return;
    case kind::read: {
      auto* r = std::get_if<detail::Read>(&request.detail);
      if (!r || !r->reply) co_return;
      auto source = sources_->find(r->drag_id);
      if (!source) {
        r->reply(base::make_unexpected(data::new_status(data::Code::unavailable, "the drag ended")));
        co_return;
      }
      // The read runs beside the loop: a slow session holds no other event.
      base::spawn_detached(executor_, [](std::shared_ptr<data::DataSource> source, std::string mime,
                                         std::function<void(data::FormatRead)> reply) -> base::Task<void> {
        reply(co_await source->read(std::move(mime)));
      }(std::move(source), std::move(r->mime_type), std::move(r->reply)));
      co_return;
    }
    default:
      base::log::debug(kLog, "the drag event has no handler", {{"kind", k}});
  }
}

base::Task<void> SessionDragLink::start(ds::drag_detail::Start s) {
  if (s.files) {
    spawn_drag_sender(std::move(s));
    co_return;
  }
  // A drag that ended before its request was handled is neither registered nor announced.
  if (!s.lease.is_active()) co_return;
  dtv1::DragClientMessage m;
  auto& start = m.set_start();
  start.drag_id = s.drag_id;
  start.mime_types = s.mime_types;
  start.actions = {dtv1::DragAction::Copy};
  // The entries must exist before the session hears of the drag, because its data reads can follow
  // as soon as DragStart arrives.
  register_local(s);
  (void)co_await send(std::move(m), ds::drag_kind::start);
}

// Publishes the outbox and the table entry before the task is spawned, so the drag's next messages
// find the outbox and the file offer finds its drag. The link must be owned by a shared_ptr, as
// shared_from_this requires.
void SessionDragLink::spawn_drag_sender(ds::drag_detail::Start s) {
  if (!offer_files_) {
    // Nothing could take the files: the session never hears of the drag.
    base::log::info(kLog, "the files of a drag were not offered", {{"error", "the session offers no file transfers"}});
    s.status->end();
    return;
  }
  // Reading the drop's file list and walking its files may take long: the
  // drag's sender task does it and then speaks for the drag.
  auto outbox = std::make_shared<DragOutbox>();
  outbox->lease = s.lease;
  {
    std::lock_guard lock(outbox_mu_);
    outboxes_.insert_or_assign(s.drag_id, outbox);
  }
  // The drag's entry comes first: its files are offered from it.
  {
    std::lock_guard lock(offered_->mu);
    offered_->drags.insert_or_assign(s.drag_id, data::LocalDrag{s.mime_types, s.source, s.lease});
  }
  base::spawn_detached(executor_, run_drag_sender(shared_from_this(), std::move(s), std::move(outbox)));
}

base::Task<void> SessionDragLink::run_drag_sender(std::shared_ptr<SessionDragLink> keep, ds::drag_detail::Start s,
                                                  std::shared_ptr<DragOutbox> outbox) {
  // Holds the link for the preparation; the drag's end cuts it short, and
  // an offer abandoned unfinished cancels itself.
  (void)keep;
  auto raced =
      co_await base::race(base::RaceStart::in_order, s.lease.cancelled(), offer_files_(offered_, s.drag_id, s.files));
  // Undoes what spawn_drag_sender registered. The outbox pointer and the lease are compared as
  // well as the id, so a newer drag that reused the id keeps its entries. The two mutexes are
  // taken one after the other, never together.
  auto drop_outbox = [&] {
    {
      std::lock_guard lock(outbox_mu_);
      if (auto it = outboxes_.find(s.drag_id); it != outboxes_.end() && it->second == outbox) outboxes_.erase(it);
    }
    // The session never learns of the drag: its entry goes too.
    std::lock_guard lock(offered_->mu);
    if (auto it = offered_->drags.find(s.drag_id); it != offered_->drags.end() && it->second.lease == s.lease) {
      offered_->drags.erase(it);
    }
  };
  if (raced.index() == 0) {
    drop_outbox();
    co_return;
  }
  // There are three outcomes: an error stops the drag, an empty optional sends DragStart without a
  // file offer, and a filled one adds the offer to it.
  auto offered = std::move(std::get<1>(raced));
  if (!offered) {
    // The session never learnt of the drag: nothing is sent.
    base::log::info(kLog, "the files of a drag were not offered", {{"error", offered.error()}});
    drop_outbox();
    s.status->end();
    co_return;
  }

  // Waiting for the lock can take a while, so the lease and the status are checked again once it
  // is held. By then an offer may exist, and it has to be cancelled along with the entries.
  auto guard = co_await send_lock_.lock();
  if (!s.lease.is_active() || s.status->snapshot().ended) {
    drop_outbox();
    if (*offered) (*offered)->ends.cancel();
    co_return;
  }
  dtv1::DragClientMessage m;
  auto& start = m.set_start();
  start.drag_id = s.drag_id;
  start.mime_types = s.mime_types;
  start.actions = {dtv1::DragAction::Copy};
  // The session fetches offered files through the transfer, not the data
  // channel: files_available stays false.
  std::optional<data::LocalDragOffer> ends;
  if (*offered) {
    start.file_offer = (*offered)->offer;
    ends = (*offered)->ends;
  }
  // Registered with the offer's handle, so that a later cancel, failed drop or timeout can end the
  // transfer through the channel's entry.
  channel_->register_local_drag(s.drag_id, s.lease, s.status, ends);
  std::vector<dtv1::DragClientMessage> queued;
  bool dropped = false;
  {
    // The queue is taken and the outbox unlisted under one lock. A message that came earlier is in
    // the queue; one that comes later finds no outbox and goes to send(), where it waits for
    // send_lock_ until the queue is written.
    std::lock_guard lock(outbox_mu_);
    queued = std::move(outbox->queue);
    dropped = outbox->dropped;
    if (auto it = outboxes_.find(s.drag_id); it != outboxes_.end() && it->second == outbox) outboxes_.erase(it);
  }
  // Needs the registration above, since complete_drop returns without effect when the channel has
  // no entry for the id.
  if (dropped) complete_drop(s.drag_id);
  // Writes to the channel directly: send() would wait for send_lock_, which this task already
  // holds.
  bool sent = static_cast<bool>(co_await channel_->send_message(std::move(m)));
  for (auto& q : queued) {
    // The first failed write ends the sequence, so the session never gets a later message after a
    // gap.
    if (!sent) break;
    sent = static_cast<bool>(co_await channel_->send_message(std::move(q)));
  }
  if (!sent) {
    base::log::debug(kLog, "a drag message was not sent", {{"kind", ds::drag_kind::start}});
    if (ends) ends->end(data::new_status(data::Code::unavailable, "the drag channel ended"));
    s.status->end();
  }
}

void SessionDragLink::register_local(const ds::drag_detail::Start& s) {
  {
    std::lock_guard lock(offered_->mu);
    offered_->drags.insert_or_assign(s.drag_id, data::LocalDrag{s.mime_types, s.source, s.lease});
  }
  channel_->register_local_drag(s.drag_id, s.lease, s.status);
}

// The message is consumed only when this returns true with send_it set. On false it is untouched,
// and the caller goes on to send it.
bool SessionDragLink::queue_if_preparing(const std::string& drag_id, dtv1::DragClientMessage& message,
                                         bool send_it) {
  std::lock_guard lock(outbox_mu_);
  auto it = outboxes_.find(drag_id);
  if (it == outboxes_.end()) return false;
  if (send_it) {
    it->second->push(std::move(message));
  } else {
    it->second->dropped = true;  // the drop target completes it itself
  }
  return true;
}

// A local drag may be in the outbox map, the drag table, the channel or several of these, so each
// is tried and a missing entry is no error.
void SessionDragLink::forget_local(const std::string& drag_id, const std::optional<data::Status>& error) {
  std::shared_ptr<DragOutbox> preparing;
  {
    std::lock_guard lock(outbox_mu_);
    if (auto it = outboxes_.find(drag_id); it != outboxes_.end()) {
      preparing = std::move(it->second);
      outboxes_.erase(it);
    }
  }
  // Entries are moved out under the lock and cancelled after it is released. Cancelling wakes
  // waiters such as run_drag_sender, whose cleanup takes the same mutexes.
  if (preparing) preparing->lease.cancel();
  std::optional<data::LocalDrag> removed;
  {
    std::lock_guard lock(offered_->mu);
    if (auto it = offered_->drags.find(drag_id); it != offered_->drags.end()) {
      removed = std::move(it->second);
      offered_->drags.erase(it);
    }
  }
  if (removed) removed->lease.cancel();
  if (auto entry = channel_->take_local_drag(drag_id)) {
    if (entry->offer) {
      if (error) {
        entry->offer->end(*error);
      } else {
        entry->offer->cancel();
      }
    }
    entry->lease.cancel();
  }
}

// Keeps a dropped drag's entries until the session finishes it, then clears them from a detached
// task. An id the channel does not know is left alone.
void SessionDragLink::complete_drop(const std::string& drag_id) {
  std::shared_ptr<data::RemoteSourceStatus> status;
  {
    std::lock_guard lock(channel_->state()->mu);
    auto it = channel_->state()->local_drags.find(drag_id);
    if (it == channel_->state()->local_drags.end()) return;
    status = it->second.status;
  }
  // Weak pointers keep the waiting task from holding the table and the channel alive after the
  // link is gone; only the status is held strongly, because the task waits on it.
  std::weak_ptr<data::DragTable> offered = offered_;
  std::weak_ptr<data::DragChannel> channel = channel_;
  base::spawn_detached(executor_, [](std::shared_ptr<data::RemoteSourceStatus> status, std::string drag_id,
                                     std::weak_ptr<data::DragTable> offered,
                                     std::weak_ptr<data::DragChannel> channel) -> base::Task<void> {
    (void)co_await base::timeout(kDroppedDragLimit, until_finished(status));
    std::optional<data::LocalDrag> removed;
    if (auto table = offered.lock()) {
      std::lock_guard lock(table->mu);
      if (auto it = table->drags.find(drag_id); it != table->drags.end()) {
        removed = std::move(it->second);
        table->drags.erase(it);
      }
    }
    if (removed) removed->lease.cancel();
    // A drop the session never finished: its files are not taken.
    if (auto c = channel.lock()) {
      if (auto entry = c->take_local_drag(drag_id)) {
        if (entry->offer) entry->offer->cancel();
        entry->lease.cancel();
      }
    }
  }(std::move(status), drag_id, std::move(offered), std::move(channel)));
}

}  // namespace app::connection
