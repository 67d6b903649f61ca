/*
 * Moves clipboard content between sessions and the native clipboard, with at most one session
 * offer and one local copy held at a time. Inward, an offer is first accepted under its lease,
 * then its content is published, and a native event marks it as published. Outward, a snapshot of
 * the local clipboard is wrapped in a lease per session before it is handed over. The clipboard's
 * sequence number tells a current answer from a late one, and cancelling a lease ends what was
 * given out under it.
 */
#include "app/clipboard/clipboard_bridge.h"

#include "base/log.h"
#include "base/race.h"

namespace app::clipboard {

namespace {

constexpr std::string_view kLog = "marquen_norla_desktop::clipboard";

// A session's view of an offered copy: it ends with the copy, and earlier
// when the session may no longer receive the local clipboard.
class GrantedSource final : public data::DataSource {
 public:
  GrantedSource(std::shared_ptr<data::DataSource> inner, data::DataLease grant)
      : inner_(std::move(inner)), grant_(std::move(grant)) {}
  base::Task<data::FormatRead> read(std::string mime_type) override {
    // The coroutine's own copy of the lease stays valid even if this source is destroyed while the
    // read is suspended.
    const data::DataLease grant = grant_;
    auto raced = co_await base::race(base::RaceStart::in_order, grant.cancelled(), inner_->read(std::move(mime_type)));
    std::optional<data::FormatRead> kept;
    // Index 0 is the cancellation, index 1 the read. A finished read is checked against the lease
    // once more, so a cancel that lands just after the race still discards the bytes.
    if (raced.index() == 1) kept = grant.keep_if_active([&] { return std::move(std::get<1>(raced)); });
    if (!kept) co_return base::make_unexpected(data::new_status(data::Code::aborted, "the local copy was superseded"));
    co_return std::move(*kept);
  }
  base::Task<data::CopiedFilesRead> copied_files() override {
    const data::DataLease grant = grant_;
    auto raced = co_await base::race(base::RaceStart::in_order, grant.cancelled(), inner_->copied_files());
    std::optional<data::CopiedFilesRead> kept;
    // Same rule as in `read`: files that arrive after the grant ended are dropped and reported as
    // aborted.
    if (raced.index() == 1) kept = grant.keep_if_active([&] { return std::move(std::get<1>(raced)); });
    if (!kept) co_return base::make_unexpected(data::new_status(data::Code::aborted, "the local copy was superseded"));
    co_return std::move(*kept);
  }

 private:
  std::shared_ptr<data::DataSource> inner_;
  data::DataLease grant_;
};

}  // namespace

ClipboardBridge::ClipboardBridge(std::shared_ptr<NativeClipboard> native) : native_(std::move(native)) {
  if (!native_) base::log::warn(kLog, "native clipboard events are unavailable", {{"error", "Unavailable"}});
}

// The offer is forgotten before its lease is cancelled, so the bridge no longer holds it when the
// cancel takes effect. Published content is withdrawn this way too.
void ClipboardBridge::withdraw_offer() {
  if (!session_offer_) return;
  auto lease = session_offer_->lease;
  session_offer_.reset();
  lease.cancel();
}

void ClipboardBridge::withdraw_copy() {
  if (!local_copy_) return;
  auto lease = local_copy_->lease();
  local_copy_.reset();
  lease.cancel();
}

// Cancels before erasing: dropping the map's lease alone would leave the session's source
// readable.
void ClipboardBridge::revoke_grant(const std::string& session) {
  if (auto it = grants_.find(session); it != grants_.end()) {
    it->second.cancel();
    grants_.erase(it);
  }
}

void ClipboardBridge::set_session_access(const std::string& session, bool may_publish, bool may_receive) {
  access_[session] = Access{may_publish, may_receive};
  // Losing the right to publish also takes back content that is already on the clipboard, not just
  // a waiting offer.
  if (!may_publish && session_offer_ && session_offer_->session == session) withdraw_offer();
  if (!may_receive) {
    // Forgetting the number lets the same copy be offered again if the right returns: a session
    // offered number 5 can get 5 once more.
    offered_.erase(session);
    revoke_grant(session);
  }
}

void ClipboardBridge::focus_session(const std::string& session) {
  // Kept apart from `focused_` because a blur does not clear it: the session focused last may
  // still publish after focus has left its windows.
  last_focused_ = session;
  focused_ = session;
  // Content not yet on the clipboard belongs to the focus that left.
  if (session_offer_ && session_offer_->session != session && !session_offer_->published) withdraw_offer();
}

void ClipboardBridge::blur_session(const std::string& session) {
  // A late blur must not undo a newer focus: after A, then B are focused, a blur of A leaves B
  // focused.
  if (focused_ == session) focused_.reset();
}

void ClipboardBridge::route_session_offer(const std::string& session, data::DataLease lease,
                                          std::uint64_t noted_sequence) {
  auto access = access_.find(session);
  // Until some session has been focused, any session that may publish is accepted. A noted number
  // of 0 means there was no usable local clipboard, so the offer is refused.
  bool accepted = lease.is_active() && access != access_.end() && access->second.may_publish &&
                  (!last_focused_ || *last_focused_ == session) && noted_sequence != 0;
  // A refusal cancels just the new lease; an offer accepted earlier stays in place.
  if (!accepted) return lease.cancel();
  withdraw_offer();
  session_offer_ = SessionOffer{session, std::move(lease), noted_sequence, false};
}

void ClipboardBridge::handle_session_event(const std::string& session, ClipboardContent content,
                                           data::DataLease lease) {
  // The lease identifies the offer: content for an earlier offer of the same session does not
  // match and is ignored.
  if (!session_offer_ || session_offer_->session != session || !(session_offer_->lease == lease)) return;
  if (!session_offer_->lease.is_active()) return;
  if (!native_) {
    session_offer_.reset();
    return;
  }
  // Passes the number noted when the offer arrived, not the present one, so that a local copy made
  // in between can be told apart.
  native_->publish(session, session_offer_->expected_sequence, std::move(content), std::move(lease));
}

// Offers each clipboard number to a session once, and returns nothing when there is no right, no
// content, or a snapshot still to come. Callers try again after an event that `should_reoffer`
// accepts.
std::optional<LocalOffer> ClipboardBridge::offer_local_formats(const std::string& session) {
  auto access = access_.find(session);
  if (access == access_.end() || !access->second.may_receive) return std::nullopt;
  if (!native_) return std::nullopt;
  std::uint64_t n = native_->sequence();
  if (n == 0) return std::nullopt;
  // A failed copy is dropped together with this session's mark; otherwise the check below would
  // refuse a fresh offer under the same number.
  if (local_copy_ && local_copy_->failed()) {
    withdraw_copy();
    offered_.erase(session);
  }
  if (auto it = offered_.find(session); it != offered_.end() && it->second == n) return std::nullopt;
  // Never a session's own content back to it.
  if (native_->owner_session(n) == session) return std::nullopt;
  if (!local_copy_ || local_copy_->sequence() != n || !local_copy_->lease().is_active()) {
    auto snapshot = native_->snapshot_for(n);
    if (!snapshot) return std::nullopt;  // SnapshotReady follows
    // The older copy goes only once its replacement is at hand; while the snapshot is pending, the
    // return above leaves it in place.
    withdraw_copy();
    local_copy_.emplace(n, std::move(*snapshot));
  }
  ClipboardContent content = local_copy_->offer();
  // Returns before the number is marked as offered, so an empty result does not block a later
  // attempt.
  if (content.formats.empty() && !content.has_files && !local_copy_->has_offerable_content()) return std::nullopt;
  offered_[session] = n;
  base::log::info(kLog, "local clipboard formats offered",
                  {{"sequence", std::to_string(n)}, {"formats", std::to_string(content.formats.size())}});
  // The old grant must be erased first: `emplace` does not replace an existing entry, and the new
  // lease would then be missing from the map and could not be revoked.
  revoke_grant(session);
  data::DataLease grant;
  grants_.emplace(session, grant);
  content.source = std::make_shared<GrantedSource>(std::move(content.source), std::move(grant));
  return LocalOffer{n, std::move(content)};
}

bool ClipboardBridge::finish_native_operation(const ClipboardEvent& event) {
  if (const auto* changed = std::get_if<clipboard_event::Changed>(&event)) {
    // Reacts only to the present number: a change to 4 handled when the clipboard is already at 5
    // withdraws nothing and tells no session.
    if (!native_ || changed->sequence == 0 || native_->sequence() != changed->sequence) return false;
    withdraw_offer();
    withdraw_copy();
    return true;
  }
  if (const auto* published = std::get_if<clipboard_event::Published>(&event)) {
    if (session_offer_ && session_offer_->lease == published->lease) session_offer_->published = true;
    if (native_ && published->sequence != 0 && native_->sequence() == published->sequence) {
      // Marks the content as already known to the session it came from, provided the clipboard has
      // not moved on since.
      if (auto owner = native_->owner_session(published->sequence)) offered_[*owner] = published->sequence;
    }
    return false;
  }
  if (std::holds_alternative<clipboard_event::Failed>(event)) {
    base::log::info(kLog, "a native clipboard operation could not finish");
  }
  return false;
}

void ClipboardBridge::remove_session(const std::string& session) {
  offered_.erase(session);
  access_.erase(session);
  revoke_grant(session);
  if (session_offer_ && session_offer_->session == session) withdraw_offer();
}

bool ClipboardBridge::should_reoffer(const ClipboardEvent& event, std::uint64_t current_sequence) {
  if (std::holds_alternative<clipboard_event::Changed>(event)) return true;
  if (const auto* ready = std::get_if<clipboard_event::SnapshotReady>(&event)) {
    // A snapshot of number 4 that is ready when the clipboard is at 5 gives no new offer.
    // Published and failed operations give none either.
    return ready->sequence != 0 && ready->sequence == current_sequence;
  }
  return false;
}

ClipboardBridge start_clipboard_bridge(platform::x11data::DataThread* thread, base::Executor executor,
                                       ClipboardEventSink sink, std::shared_ptr<desktop::native::RemoteFileRoad> files) {
  // The executor, sink and file road go unused here; the bridge still tracks focus and
  // permissions.
  if (!thread) return ClipboardBridge(nullptr);
  return ClipboardBridge(std::make_shared<NativeClipboard>(platform::x11data::start_selection_clipboard(*thread),
                                                           std::move(executor), std::move(sink), std::move(files)));
}

}  // namespace app::clipboard
