#include "base/log.h"
#include "desktop/session/seamless/loop/session_state.h"

namespace desktop::session {

namespace {

constexpr std::string_view kClipboardLog = "desktop_session::clipboard";

// The application is told of a change of the pair only; losing the right to
// read ends the reads of what the session offered before.
void apply_permissions(SeamlessState& s, ClipboardPermissions now) {
  if (!now.read_allowed && s.remote_offer) {
    s.remote_offer->lease.cancel();
    s.remote_offer.reset();
  }
  if (now == s.clipboard_access) return;
  s.clipboard_access = now;
  (*s.sink)(seamless_event::ClipboardAccess{now.read_allowed, now.write_allowed});
}

// The session's offer goes to the application in two steps: the leased
// offer (the bridge decides whether it takes it) and its prepared content.
// An offer that is no longer current, or arrives while reading is not
// allowed, is dropped.
void offer_to_application(SeamlessState& s, PreparedClipboard prepared) {
  if (!s.clipboard_access.read_allowed || !prepared.offer.lease.is_active()) {
    prepared.offer.lease.cancel();
    return;
  }
  if (s.remote_offer && !(s.remote_offer->lease == prepared.offer.lease)) s.remote_offer->lease.cancel();
  s.remote_offer = prepared.offer;
  (*s.sink)(seamless_event::ClipboardOfferEvent{prepared.offer});
  (*s.sink)(seamless_event::ClipboardEvent{std::move(prepared)});
}

}  // namespace

base::Task<void> handle_clipboard_item(SeamlessState& s, ClipboardItem item) {
  if (!s.clipboard) {
    // Without a link nothing is offered; a lease that came anyway ends.
    if (auto* prepared = std::get_if<PreparedClipboard>(&item)) prepared->offer.lease.cancel();
    co_return;
  }
  if (auto* permissions = std::get_if<ClipboardPermissions>(&item)) {
    apply_permissions(s, *permissions);
  } else if (auto* prepared = std::get_if<PreparedClipboard>(&item)) {
    offer_to_application(s, std::move(*prepared));
  } else if (std::holds_alternative<ClipboardChannelEnded>(item)) {
    base::log::info(kClipboardLog, "the clipboard channel ended");
    apply_permissions(s, ClipboardPermissions{});
  }
  // A server message needs nothing more here: the link applied the channel's
  // rules (answers, supersession, the snapshot gate) as it arrived, and ends
  // the lease of an offer that a newer one replaces.
  co_return;
}

}  // namespace desktop::session
