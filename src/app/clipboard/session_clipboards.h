#pragma once

// Connects the clipboard bridge with the running sessions: a session's
// access and offers go to the bridge, and the local clipboard goes to the
// session whose window has the focus, once it changed, once its snapshot is
// ready, when the focus arrives or a paste is asked for. Event-loop thread
// only.

#include <functional>
#include <string>

#include "app/clipboard/clipboard_bridge.h"
#include "desktop/session/seamless/events/seamless_events.h"

namespace app::clipboard {

class SessionClipboards {
 public:
  struct Sessions {
    // The session holds its clipboard for now: nothing is offered to it.
    std::function<bool(const std::string& session)> holds_clipboard;
    // Puts an event on the session's queue without waiting.
    std::function<void(const std::string& session, desktop::session::HostEvent event)> send;
    // Tells every running session that the local clipboard changed hands.
    std::function<void()> reset_all;
  };

  SessionClipboards(ClipboardBridge bridge, Sessions sessions)
      : bridge_(std::move(bridge)), sessions_(std::move(sessions)) {}

  // What this client may read of the session is what the session may put on
  // the local clipboard, and what it may write is what it may be offered.
  void session_access(const std::string& session, bool may_read, bool may_write);
  // A `ClipboardOfferEvent` or `ClipboardEvent` of the session.
  void session_event(const std::string& session, desktop::session::SeamlessEvent event);
  void session_focus(const std::string& session, bool focused);
  void offer_local(const std::string& session);
  // The session reported its state afresh (a new or rejoined session): what
  // it was offered and allowed is forgotten, so the local clipboard is
  // offered to it again.
  void session_reset(const std::string& session) { bridge_.remove_session(session); }
  // As a reset, and the focus leaves it.
  void session_ended(const std::string& session);
  // An event of the native clipboard.
  void local_event(const ClipboardEvent& event);

 private:
  ClipboardBridge bridge_;
  Sessions sessions_;
};

}  // namespace app::clipboard
