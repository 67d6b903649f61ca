#pragma once

// The window hosts of the running seamless sessions, one per machine, with
// the key of the session run each belongs to. Session events of the current
// run are routed: window state to the machine's host, the clipboard, tray
// and transfer kinds to the hooks of the parts beside the hosts. Window
// events go to the host that owns the window. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller/session_types.h"
#include "app/session/session_drags.h"
#include "app/session/session_labels.h"
#include "base/result.h"
#include "desktop/native/host/presenter.h"
#include "desktop/native/host/seamless_host.h"
#include "platform/window/window.h"

namespace app::session {

namespace pw = ::platform::window;
namespace native_host = ::desktop::native::host;
using controller::HostEvent;
using controller::SeamlessEvent;
using controller::SessionKey;
using controller::SharedCanvases;

// Makes what draws remote windows (the process's renderer). Asked on the
// first window-state update and, after a failure, on the next one.
using PresenterFactory = std::function<base::Result<std::unique_ptr<native_host::WindowPresenter>, std::string>()>;

// What the session hosts hand to the parts beside them (clipboard bridge,
// mirrored trays, transfers, pages). An unset hook drops its event; an
// unset clipboard hook also cancels the lease the event carries.
struct SessionHooks {
  // A session run started, before its host is made.
  std::function<void(const std::string& machine_id, const base::Sender<HostEvent>& host_events)> started;
  // The current run ended, before its host is dropped.
  std::function<void(const std::string& machine_id)> ended;
  std::function<void(const std::string& machine_id, desktop::session::TrayUpdate update)> tray_update;
  // The session reported its overall state: the machine's clipboard state
  // and transfer list are void.
  std::function<void(const std::string& machine_id)> session_reset;
  std::function<void(const std::string& machine_id, bool may_read, bool may_write)> clipboard_access;
  // `ClipboardOfferEvent` (content changed) or `ClipboardEvent` (data
  // prepared for a request).
  std::function<void(const std::string& machine_id, SeamlessEvent event)> clipboard_event;
  // The machine's transfer rows changed (see `SessionHosts::transfer_rows`).
  std::function<void(const std::string& machine_id, std::vector<desktop::session::TransferProgress> rows)>
      transfers;
  // A session window gained the focus (true) or lost it to a window of
  // another program (false).
  std::function<void(const std::string& machine_id, bool focused)> focus;
  // The local clipboard is to be offered to the session: focus gained or a
  // paste shortcut pressed.
  std::function<void(const std::string& machine_id)> offer_clipboard;
  // The window lists changed (the tray and the island show them).
  std::function<void()> windows_changed;
};

// One machine's windows as last read from its host.
struct WindowList {
  std::uint64_t revision = 0;
  std::vector<native_host::WindowListItem> windows;
};

class SessionHosts {
 public:
  // Tests pass a manual clock for the hosts; the real one otherwise.
  SessionHosts(PresenterFactory make_presenter, SessionHooks hooks, const base::Clock* clock = nullptr);
  ~SessionHosts();
  SessionHosts(const SessionHosts&) = delete;
  SessionHosts& operator=(const SessionHosts&) = delete;

  // Drag and drop for the hosts made from now on.
  void enable_drags(std::shared_ptr<SessionDrags> drags) { drags_ = std::move(drags); }

  // A run of the machine's session starts: its key becomes current and a
  // new host replaces an earlier one (whose windows close). Without a
  // window system (its error given) only the key is kept: the run's window
  // state is dropped.
  void start(base::Result<pw::Desktop*, std::string> desktop, std::string machine_id, SessionKey key,
             base::Sender<HostEvent> host_events, SharedCanvases canvases);
  // An event of the run `key`; another run's event is dropped.
  void handle_event(const std::string& machine_id, const SessionKey& key, std::shared_ptr<SeamlessEvent> event);
  // The run `key` ended: its host goes, and its unfinished transfers stay
  // listed as failed ("连接已结束，文件未完成交付") until dismissed, but for
  // downloads whose every file arrived verified, which are complete. False
  // (nothing changes) when `key` is not the current one.
  bool end(const std::string& machine_id, const SessionKey& key);
  // "dismiss-transfer" of a machine without a run: its ended rows of that
  // transfer go. False when nothing was removed.
  bool dismiss_ended_transfer(std::string_view machine_id, std::string_view generation, std::string_view transfer);

  // A window event, to the host that owns the window: one lookup per host,
  // nothing allocated unless a hook is called. False when no host owns it.
  bool window_event(pw::WindowId window, const pw::WindowEvent& event);
  // Every host paces its frames.
  void about_to_wait();
  // The window manager's move or size loop of `window` ended.
  void end_system_move(pw::WindowId window);

  // Brings the window lists up to date with the hosts; true when one
  // changed.
  bool sync_window_lists();
  const std::map<std::string, WindowList, std::less<>>& window_lists() const { return window_lists_; }
  // Labels the windows of machines with open windows when two or more of
  // the machine table have them; no label otherwise.
  void refresh_window_labels(const std::vector<MachineName>& machines);

  // Puts an event on the queue to the machine's running session without
  // waiting; false (the event dropped) without a run or once the session
  // side is gone.
  bool send_session_event(std::string_view machine_id, HostEvent event);
  // The local clipboard changed hands: every running session starts its
  // clipboard slot afresh.
  void reset_clipboards();
  // The machine's session holds its clipboard: offers are not sent to it.
  bool holds_clipboard(std::string_view machine_id) const;

  bool is_current(std::string_view machine_id, const SessionKey& key) const;
  native_host::SeamlessHost* host(std::string_view machine_id);
  bool has_presenter() const { return presenter_ != nullptr; }
  pw::Modifiers modifiers() const { return modifiers_; }

  // The machine id without "-", cut to 12 characters.
  static std::string short_id(std::string_view machine_id);

  // Transfers: what each machine's current run last reported of its file
  // transfers, in its table's order. The run's state report clears the
  // machine's rows; its end keeps them, the unfinished ones failed.
  using TransferRows = std::map<std::string, std::vector<desktop::session::TransferProgress>, std::less<>>;
  const TransferRows& transfer_rows() const { return transfer_rows_; }

 private:
  struct Run {
    SessionKey key{};
    base::Sender<HostEvent> host_events;
    // From the session's last state report: while set, no clipboard offer
    // goes to the session.
    bool hold = false;
    // From the session's last reachability report; a new session is reachable.
    bool reachable = true;
    std::unique_ptr<native_host::SeamlessHost> host;
  };

  // Stores the rows (none: clears them) and tells the transfers hook.
  void set_transfer_rows(const std::string& machine_id,
                         std::optional<std::vector<desktop::session::TransferProgress>> rows);
  void apply_window_state(const std::string& machine_id, SeamlessEvent event);
  void fail_unfinished_transfers(const std::string& machine_id);
  void after_window_change();
  using Runs = std::map<std::string, Run, std::less<>>;
  void session_window_event(Runs::iterator run, pw::WindowId window, const pw::WindowEvent& event);

  PresenterFactory make_presenter_;
  SessionHooks hooks_;
  const base::Clock* clock_;
  // The window system the hosts were made on; asked where the focus went.
  pw::Desktop* desktop_ = nullptr;
  std::unique_ptr<native_host::WindowPresenter> presenter_;
  // After the presenter: the hosts' windows, holding its surfaces, go first.
  Runs runs_;
  std::map<std::string, WindowList, std::less<>> window_lists_;
  TransferRows transfer_rows_;
  pw::Modifiers modifiers_;
  // Shared with the drags of each host.
  std::shared_ptr<SessionDrags> drags_;
};

}  // namespace app::session
