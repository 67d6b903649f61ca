/*
 * Routes clipboard traffic between the bridge and the sessions. Access rights, offers and prepared
 * content go from a session into the bridge, while offer_local carries the local clipboard the
 * other way, reached from access changes and native events for the focused session.
 */
#include "app/clipboard/session_clipboards.h"

namespace app::clipboard {

namespace sev = desktop::session::seamless_event;

void SessionClipboards::session_access(const std::string& session, bool may_read, bool may_write) {
  bridge_.set_session_access(session, may_read, may_write);
  // Write access may arrive after the focus did, so the offer is made up for here.
  if (may_write && bridge_.focused() == session) offer_local(session);
}

void SessionClipboards::session_event(const std::string& session, desktop::session::SeamlessEvent event) {
  if (auto* offer = std::get_if<sev::ClipboardOfferEvent>(&event)) {
    bridge_.route_session_offer(session, offer->offer.lease, bridge_.local_sequence());
  } else if (auto* ready = std::get_if<sev::ClipboardEvent>(&event)) {
    auto& prepared = ready->prepared;
    bridge_.handle_session_event(session,
                                 ClipboardContent{std::move(prepared.mime_types), std::move(prepared.source), false,
                                                  std::move(prepared.files)},
                                 prepared.offer.lease);
  }
}

void SessionClipboards::session_focus(const std::string& session, bool focused) {
  if (focused) {
    bridge_.focus_session(session);
  } else {
    bridge_.blur_session(session);
  }
}

void SessionClipboards::offer_local(const std::string& session) {
  // Checked before the bridge is asked, so content withheld now can still be offered by a later
  // call.
  if (sessions_.holds_clipboard && sessions_.holds_clipboard(session)) return;
  auto offer = bridge_.offer_local_formats(session);
  if (!offer) return;
  desktop::session::LocalClipboardChange change{offer->sequence, std::move(offer->content.formats),
                                                std::move(offer->content.source)};
  sessions_.send(session, desktop::session::host_event::LocalClipboard{std::move(change)});
}

void SessionClipboards::session_ended(const std::string& session) {
  bridge_.remove_session(session);
  bridge_.blur_session(session);
}

void SessionClipboards::local_event(const ClipboardEvent& event) {
  const bool changed = bridge_.finish_native_operation(event);
  // The reset goes out before the new offer below, so it cannot follow and undo it.
  if (changed && sessions_.reset_all) sessions_.reset_all();
  // An event that changed nothing may still call for an offer, such as a snapshot becoming ready.
  if (!changed && !ClipboardBridge::should_reoffer(event, bridge_.local_sequence())) return;
  if (const auto& focused = bridge_.focused()) offer_local(*focused);
}

}  // namespace app::clipboard
