/*
 * Runs the clipboard channel: a reader task decodes the session's messages, hands each to the
 * rules under `mu_`, and carries out the returned actions in order once the lock is free. Local
 * copies enter the same way through publishing, and the outcome of a file preparation returns to
 * the rules from its own task. Actions send messages, end leases, withdraw files, or notify the
 * application. The tasks hold the object weakly while they wait, so they do not keep it alive.
 */
#include "desktop/session/data/clipboard/session_clipboard.h"

#include <utility>

#include "base/log.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session::data {

namespace transport = virtualdesktop::transport;

namespace {
constexpr std::string_view kLog = "desktop_session::clipboard";
}  // namespace

base::Result<std::shared_ptr<SessionClipboard>, std::string> SessionClipboard::open(
    const base::Executor& executor, const std::shared_ptr<transport::Connection>& connection, bool has_transfers,
    base::Sender<ClipboardItem> events,
    std::function<void(ClipboardNotice)> application, FormatBudget budget, std::shared_ptr<CopyOffers> copies) {
  auto channel = connection->open_channel(kClipboardChannelType);
  if (!channel) return base::make_unexpected(channel.error().text());
  // The receiver is taken out before the channel is moved away: the reader task owns it, while the
  // object keeps only the sender.
  auto rx = channel->take_receiver();
  auto self = std::make_shared<SessionClipboard>(PassKey{}, executor, connection, std::move(*channel), has_transfers,
                                                 std::move(application), std::move(budget), std::move(copies));
  // Passed on as a weak pointer; a strong one would let the reader keep its own object alive for
  // as long as the channel is open.
  self->reader_ = base::spawn(executor, read_channel(self, std::move(rx), std::move(events)));
  return self;
}

// The initialisers rely on the order of the members in the class: `slot_` must exist before
// `rules_`, and `copies` is tested for `rules_` before it is moved into `copies_`. Offering local
// files needs both transfers and `copies`, whereas receiving the session's files depends on
// `has_transfers_` alone.
SessionClipboard::SessionClipboard(PassKey, base::Executor executor, std::shared_ptr<transport::Connection> connection,
                                   transport::Channel channel, bool has_transfers,
                                   std::function<void(ClipboardNotice)> application, FormatBudget budget,
                                   std::shared_ptr<CopyOffers> copies)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      sender_(channel.sender()),
      slot_(std::make_shared<ClipboardOfferSlot>()),
      application_(std::move(application)),
      budget_(std::move(budget)),
      has_transfers_(has_transfers),
      rules_(slot_, has_transfers && copies != nullptr),
      copies_(std::move(copies)) {}

SessionClipboard::~SessionClipboard() { end_leases(rules_.reset_channel_slot()); }

std::optional<std::uint64_t> SessionClipboard::unanswered_offer() const {
  std::lock_guard lock(mu_);
  return rules_.unanswered_offer();
}

base::Task<void> SessionClipboard::publish_local_clipboard(LocalClipboardChange change) {
  CopiedFilesRead files = std::vector<std::string>{};
  // Awaited before the lock is taken, since `mu_` is never held across a wait. A failed read is
  // not handled here but passed to the rules, which answer it with an empty list. Without a source
  // the list of files is simply empty.
  if (change.source) files = co_await change.source->copied_files();
  ClipboardActions actions;
  {
    std::lock_guard lock(mu_);
    actions = rules_.publish(LocalClipboard{std::move(change.mime_types), std::move(change.source), std::move(files)});
  }
  co_await carry_out(std::move(actions));
}

void SessionClipboard::reset_channel_slot() {
  ClipboardActions actions;
  {
    std::lock_guard lock(mu_);
    actions = rules_.reset_channel_slot();
  }
  // Done after the lock is released, because ending a lease runs its callbacks.
  end_leases(std::move(actions));
}

// The counterpart of `carry_out` for callers that cannot wait, such as the destructor. Action
// kinds other than these two are dropped.
void SessionClipboard::end_leases(ClipboardActions actions) {
  for (auto& action : actions) {
    if (auto* end = std::get_if<EndLease>(&action)) end->lease.cancel();
    if (auto* files = std::get_if<WithdrawFiles>(&action)) files->files->withdraw();
  }
}

base::Task<void> SessionClipboard::read_channel(std::weak_ptr<SessionClipboard> weak, transport::ChannelReceiver rx,
                                                base::Sender<ClipboardItem> events) {
  for (;;) {
    auto got = co_await transport::receive_decoded<dtv1::ClipboardServerMessage>(rx);
    // Held strongly only while one message is handled; the pointer goes at the end of each round,
    // before the next wait.
    auto self = weak.lock();
    if (!self) co_return;
    // A failed receive and an empty one are treated alike, as the end of the channel.
    if (!got || !*got) {
      ClipboardActions actions;
      {
        std::lock_guard lock(self->mu_);
        actions = self->rules_.on_ended();
      }
      events.send_now(ClipboardChannelEnded{});
      co_await self->carry_out(std::move(actions));
      co_return;
    }
    ClipboardActions actions;
    {
      std::lock_guard lock(self->mu_);
      // The rules must see the message before it is moved into the event queue below.
      actions = self->rules_.on_server_message(**got);
    }
    const bool loop_listens = events.send_now(std::move(**got));
    co_await self->carry_out(std::move(actions));
    if (!loop_listens) co_return;  // the session loop is gone
  }
}

// Must be called with `mu_` free: offering to the application locks it again, and it is not
// recursive. Each send is awaited before the next action, so a session's offer is answered before
// it reaches the application.
base::Task<void> SessionClipboard::carry_out(ClipboardActions actions) {
  for (auto& action : actions) {
    if (auto* end = std::get_if<EndLease>(&action)) {
      end->lease.cancel();
    } else if (auto* send = std::get_if<SendClipboardMessage>(&action)) {
      // A message over the channel's limit is not sent; a failed write is
      // noticed by the reader as the channel's end.
      (void)co_await transport::send_message(sender_, send->message);
    } else if (auto* start = std::get_if<StartSessionOffer>(&action)) {
      offer_to_application(*start);
    } else if (auto* access = std::get_if<ReportAccess>(&action)) {
      application_(access->access);
    } else if (auto* withdraw = std::get_if<WithdrawFiles>(&action)) {
      withdraw->files->withdraw();
    } else if (auto* prepare = std::get_if<PrepareCopiedFiles>(&action)) {
      // Spawned and not awaited, so that the reader can go on and a newer copy can overtake a slow
      // preparation. Storing the new handle is what aborts the older task.
      auto task = base::spawn(executor_, prepare_files(weak_from_this(), copies_, std::move(*prepare)));
      std::lock_guard lock(files_mu_);
      files_task_ = std::move(task);
    }
  }
}

base::Task<void> SessionClipboard::prepare_files(std::weak_ptr<SessionClipboard> weak,
                                                 std::shared_ptr<CopyOffers> copies, PrepareCopiedFiles files) {
  auto prepared = co_await copies->offer_copied_files(std::move(files.paths), files.lease);
  auto self = weak.lock();
  if (!self) {
    // With the object gone no rules are left to release these files, so the task does it itself.
    if (prepared) (*prepared)->withdraw();
    co_return;
  }
  ClipboardActions actions;
  {
    std::lock_guard lock(self->mu_);
    // The offer may have been replaced during the wait. The rules compare the number and return
    // either the list to send or the files' withdrawal.
    actions = self->rules_.files_prepared(files.sequence, std::move(prepared));
  }
  co_await self->carry_out(std::move(actions));
}

void SessionClipboard::offer_to_application(const StartSessionOffer& start) {
  const auto& list = start.list;
  if (list.file_offer && !has_transfers_) {
    // The session's files come only through its file transfers.
    start.lease.cancel();
    base::log::info(kLog, "the clipboard metadata could not be read",
                    {{"sequence", list.sequence}, {"code", static_cast<int>(Code::failed_precondition)}});
    return;
  }
  base::log::debug(kLog, "the session's clipboard changed", {{"sequence", list.sequence}});
  auto source = RemoteSource::for_clipboard(list, connection_, start.lease, budget_);
  {
    std::lock_guard lock(mu_);
    // Other callers can take `mu_` after the rules issued this action, for example while the
    // answer was being sent, so the offer is checked again just before it is handed over.
    if (!rules_.takes_session_offer(list.sequence, start.lease)) return;
  }
  // Called without the lock, so the application may call back into this object, for instance to
  // ask for the unanswered offer.
  application_(SessionOfferReady{list.mime_types, std::move(source), start.lease, list.sequence, list.file_offer});
}

}  // namespace desktop::session::data
