/*
 * Keeps a table of session runs by machine id and routes what arrives to the right one. start()
 * makes a run current under its key. handle_event() drops events of other keys, then hands each
 * kind to a hook, to the transfer rows or to the run's host, and end() removes the run. Native
 * window events take the other way in: window_event() finds the owning host, and the hooks hear of
 * focus and paste before the host does. Hooks may change the table while they run, so entries are
 * looked up again after them. The presenter is made on demand and shared by the hosts.
 */
#include "app/session/session_hosts.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "base/log.h"
#include "desktop/native/preedit/preedit_window.h"

namespace app::session {

namespace {

constexpr std::string_view kTarget = "marquen_norla_desktop";
namespace sev = desktop::session::seamless_event;
namespace ev = pw::event;

constexpr std::string_view kSessionEndedTransfer = "连接已结束，文件未完成交付";
// The text doubles as the mark: mark_reachability clears just the errors equal to it, so an error
// the session itself reported survives a reconnect.
constexpr std::string_view kOutOfReachTransfer = "连接中断，正在重新连接";

// A phase not named here, such as "waiting" or "verifying", counts as unfinished and can still be
// marked or failed.
bool is_final_phase(std::string_view phase) {
  return phase == "complete" || phase == "cancelled" || phase == "failed";
}

// While the machine is out of reach its unfinished rows say so (and show no
// speed), instead of the last figures they had; false when nothing changed.
bool mark_reachability(std::vector<desktop::session::TransferProgress>& rows, bool reachable) {
  // Tells the caller whether the transfers hook has news; a second report of the same state
  // changes no row.
  bool changed = false;
  for (auto& row : rows) {
    if (is_final_phase(row.phase)) continue;
    if (!reachable && !row.error) {
      row.error = std::string(kOutOfReachTransfer);
      changed = true;
    } else if (reachable && row.error == kOutOfReachTransfer) {
      row.error.reset();
      changed = true;
    }
  }
  return changed;
}

// Ctrl+V, Super+V or Shift+Insert, by the key's position, first press only.
bool is_paste_shortcut(const pw::KeyEvent& key, pw::Modifiers held) {
  // `held` comes from the last ModifiersChanged event, as the key event itself carries no
  // modifiers. Further held modifiers do not matter: Ctrl+Alt+V counts as a paste too.
  if (!key.pressed || key.repeat) return false;
  if (key.code == "KeyV") return held.control || held.super;
  if (key.code == "Insert") return held.shift;
  return false;
}

}  // namespace

SessionHosts::SessionHosts(PresenterFactory make_presenter, SessionHooks hooks, const base::Clock* clock)
    : make_presenter_(std::move(make_presenter)), hooks_(std::move(hooks)), clock_(clock) {}

SessionHosts::~SessionHosts() = default;

// Dashes do not count towards the limit: "a1b2-c3d4-e5f6-a7b8" gives "a1b2c3d4e5f6". A shorter id
// comes back whole, without its dashes.
std::string SessionHosts::short_id(std::string_view machine_id) {
  std::string out;
  for (char c : machine_id) {
    if (out.size() == 12) break;
    if (c != '-') out.push_back(c);
  }
  return out;
}

// A run without a host is current as well; only the key decides.
bool SessionHosts::is_current(std::string_view machine_id, const SessionKey& key) const {
  auto it = runs_.find(machine_id);
  return it != runs_.end() && it->second.key == key;
}

bool SessionHosts::send_session_event(std::string_view machine_id, HostEvent event) {
  auto it = runs_.find(machine_id);
  return it != runs_.end() && it->second.host_events.send_now(std::move(event));
}

bool SessionHosts::holds_clipboard(std::string_view machine_id) const {
  auto it = runs_.find(machine_id);
  return it != runs_.end() && it->second.hold;
}

// Null for a machine without a run and for a run started without a window system. The pointer is
// good until the machine's next start() or end().
native_host::SeamlessHost* SessionHosts::host(std::string_view machine_id) {
  auto it = runs_.find(machine_id);
  return it == runs_.end() ? nullptr : it->second.host.get();
}

void SessionHosts::start(base::Result<pw::Desktop*, std::string> desktop, std::string machine_id, SessionKey key,
                         base::Sender<HostEvent> host_events, SharedCanvases canvases) {
  // Called before the table changes, so during this hook an earlier run of the machine is still
  // the current one.
  if (hooks_.started) hooks_.started(machine_id, host_events);
  Run& run = runs_[machine_id];
  run.key = key;
  // A copy stays with the run for send_session_event() and reset_clipboards(); the parameter
  // itself is moved into the host below.
  run.host_events = host_events;
  run.hold = false;
  // The earlier host's windows close before the new host opens any.
  run.host.reset();
  if (!desktop) {
    base::log::error(kTarget, "remote windows cannot be shown without a window system",
                     {{"machine", machine_id}, {"error", desktop.error()}});
    return;
  }
  desktop_ = *desktop;
  native_host::SeamlessHost::Options options;
  options.clock = clock_;
  // The presenter is read at each call and not captured here, since it may not exist until the
  // first window-state event.
  options.preedit = std::make_unique<desktop::native::preedit::PreeditWindow>(
      **desktop, [this] { return presenter_.get(); });
  // Has to come before the host is made, which moves `host_events` away.
  if (drags_) options.drags = drags_->for_host(host_events);
  run.host = std::make_unique<native_host::SeamlessHost>(std::move(host_events), std::move(canvases),
                                                      short_id(machine_id), **desktop, std::move(options));
}

void SessionHosts::handle_event(const std::string& machine_id, const SessionKey& key,
                                std::shared_ptr<SeamlessEvent> boxed) {
  // The key check also guarantees the table entry that the branches below dereference without a
  // test of their own.
  if (!boxed || !is_current(machine_id, key)) return;
  // The box is normally ours alone; a shared one is copied, not emptied.
  SeamlessEvent event = boxed.use_count() == 1 ? std::move(*boxed) : *boxed;
  // Drops our hold on the box before any hook runs. From here on `e` refers into the local
  // `event`, so a branch that moves `event` away must not use `e` afterwards.
  boxed.reset();
  std::visit(
      [&](auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, sev::Tray>) {
          if (hooks_.tray_update) hooks_.tray_update(machine_id, std::move(e.update));
        } else if constexpr (std::is_same_v<T, sev::ClipboardAccess>) {
          if (hooks_.clipboard_access) hooks_.clipboard_access(machine_id, e.read_allowed, e.write_allowed);
        } else if constexpr (std::is_same_v<T, sev::ClipboardOfferEvent>) {
          if (hooks_.clipboard_event) {
            hooks_.clipboard_event(machine_id, std::move(event));
          } else {
            e.offer.lease.cancel();
          }
        } else if constexpr (std::is_same_v<T, sev::ClipboardEvent>) {
          if (hooks_.clipboard_event) {
            hooks_.clipboard_event(machine_id, std::move(event));
          } else {
            e.prepared.offer.lease.cancel();
          }
        } else if constexpr (std::is_same_v<T, sev::Transfers>) {
          (void)mark_reachability(e.transfers, runs_.find(machine_id)->second.reachable);
          set_transfer_rows(machine_id, std::move(e.transfers));
        } else if constexpr (std::is_same_v<T, sev::Reachability>) {
          runs_.find(machine_id)->second.reachable = e.reachable;
          // The stored rows are marked in place, and the hook hears of it only if at least one of
          // them changed.
          if (auto rows = transfer_rows_.find(machine_id);
              rows != transfer_rows_.end() && mark_reachability(rows->second, e.reachable)) {
            set_transfer_rows(machine_id, rows->second);
          }
          // Reachability is window state as well: the host shows it in its windows' titles.
          apply_window_state(machine_id, std::move(event));
        } else if constexpr (std::is_same_v<T, sev::Ended>) {
          // The session went (a rejoin is a new one): what it was moving
          // will not arrive.
          fail_unfinished_transfers(machine_id);
        } else {
          if constexpr (std::is_same_v<T, sev::SessionReady>) {
            // Both flags are set before the reset hook, so a hook that asks holds_clipboard() gets
            // the new answer. The rows are cleared after it; the transfers hook then gets an empty
            // list, if there were rows.
            runs_.find(machine_id)->second.hold = e.read_only;
            runs_.find(machine_id)->second.reachable = true;
            if (hooks_.session_reset) hooks_.session_reset(machine_id);
            set_transfer_rows(machine_id, std::nullopt);
          }
          apply_window_state(machine_id, std::move(event));
        }
      },
      event);
}

void SessionHosts::apply_window_state(const std::string& machine_id, SeamlessEvent event) {
  if (!presenter_) {
    // Tried again with each window-state event while there is no presenter, so a failure is logged
    // once per attempt.
    auto made = make_presenter_();
    if (made) {
      presenter_ = std::move(*made);
    } else {
      base::log::error(kTarget, "remote windows cannot be drawn", {{"error", made.error()}});
    }
  }
  native_host::SeamlessHost* h = host(machine_id);
  if (!h) return;
  // Without a presenter the host keeps the state, and makes the windows
  // with the first update that has one.
  h->apply_session_event(presenter_.get(), std::move(event));
  after_window_change();
}

void SessionHosts::after_window_change() {
  // The sync stands first so that the lists are brought up to date even when no hook is set, and a
  // hook that is set reads the new ones.
  if (sync_window_lists() && hooks_.windows_changed) hooks_.windows_changed();
}

bool SessionHosts::end(const std::string& machine_id, const SessionKey& key) {
  auto it = runs_.find(machine_id);
  if (it == runs_.end() || it->second.key != key) return false;
  // The run is still in the table here, so the hook can reach its host and send it a last event.
  if (hooks_.ended) hooks_.ended(machine_id);
  // Looked up again: the hook may not keep the entry valid.
  runs_.erase(machine_id);
  // After an earlier Ended event the rows are final already, and this pass changes nothing. The
  // run is gone by now, which a transfers hook will see.
  fail_unfinished_transfers(machine_id);
  after_window_change();
  return true;
}

void SessionHosts::fail_unfinished_transfers(const std::string& machine_id) {
  // What had not arrived will not: the rows stay, so the user sees which.
  // What arrived whole and verified did.
  auto rows = transfer_rows_.find(machine_id);
  if (rows == transfer_rows_.end()) return;
  bool changed = false;
  const auto now = std::chrono::steady_clock::now();
  for (auto& row : rows->second) {
    if (is_final_phase(row.phase)) continue;
    // With three files in total, three verified make the row complete; two leave it to fail.
    if (desktop::session::all_files_verified(row)) {
      row.phase = "complete";
      row.error.reset();
    } else {
      row.phase = "failed";
      row.error = std::string(kSessionEndedTransfer);
    }
    row.current_file.reset();
    row.updated_at = now;
    changed = true;
  }
  // One call for the whole list, however many rows changed.
  if (changed) set_transfer_rows(machine_id, rows->second);
}

bool SessionHosts::dismiss_ended_transfer(std::string_view machine_id, std::string_view generation,
                                          std::string_view transfer) {
  auto rows = transfer_rows_.find(machine_id);
  if (rows == transfer_rows_.end()) return false;
  // Works on a copy, so the stored rows and the hook are left alone when nothing matches.
  auto kept = rows->second;
  auto gone = std::erase_if(kept, [&](const desktop::session::TransferProgress& row) {
    return row.generation == generation && row.transfer_id == transfer && is_final_phase(row.phase);
  });
  if (gone == 0) return false;
  // The id is copied first: removing the last row erases the table entry, and the view could point
  // at that entry's key.
  set_transfer_rows(std::string(machine_id), std::move(kept));
  return true;
}

void SessionHosts::reset_clipboards() {
  for (auto& [id, run] : runs_) (void)run.host_events.send_now(desktop::session::host_event::ResetClipboard{});
}

void SessionHosts::set_transfer_rows(const std::string& machine_id,
                                     std::optional<std::vector<desktop::session::TransferProgress>> rows) {
  // An empty list is stored as no entry at all, so transfer_rows() holds just machines with at
  // least one row.
  if (!rows || rows->empty()) {
    // Nothing to tell when there was nothing.
    if (transfer_rows_.erase(machine_id) == 0) return;
  } else {
    transfer_rows_[machine_id] = *rows;
  }
  // The table is written before the hook is called, so both show the same rows. `rows` is taken by
  // value because callers pass the table's own list.
  if (hooks_.transfers) hooks_.transfers(machine_id, rows ? std::move(*rows) : std::vector<desktop::session::TransferProgress>());
}

bool SessionHosts::window_event(pw::WindowId window, const pw::WindowEvent& event) {
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (it->second.host && it->second.host->owns_native(window)) {
      // The walk must stop here: a hook called inside may remove the entry that `it` points at.
      session_window_event(it, window, event);
      return true;
    }
  }
  return false;
}

void SessionHosts::session_window_event(Runs::iterator run, pw::WindowId window, const pw::WindowEvent& event) {
  // One state for all hosts, kept whichever session's window reported it.
  if (const auto* m = std::get_if<ev::ModifiersChanged>(&event)) modifiers_ = m->modifiers;
  // Left unset when the focus hook has nothing to hear.
  std::optional<bool> focus;
  bool offer = false;
  if (const auto* f = std::get_if<ev::Focused>(&event)) {
    if (f->focused) {
      focus = true;
      offer = true;
    } else if (!(desktop_ && desktop_->foreground() && desktop_->foreground_is_ours())) {
      // Reached when the window now in front is not known to be ours. A move between two windows
      // of this program reports no loss.
      focus = false;
    }
  } else if (const auto* key = std::get_if<pw::KeyEvent>(&event)) {
    offer = is_paste_shortcut(*key, modifiers_);
  }
  if ((focus && hooks_.focus) || (offer && hooks_.offer_clipboard)) {
    // The hooks may change the table: they get a copy of the machine id,
    // and the host is looked up again after them.
    std::string machine_id = run->first;
    if (focus && hooks_.focus) hooks_.focus(machine_id, *focus);
    if (offer && hooks_.offer_clipboard) hooks_.offer_clipboard(machine_id);
    run = runs_.find(machine_id);
    if (run == runs_.end()) return;
  }
  // Without a presenter the hooks have had their call, but the host does not see the event.
  if (!presenter_ || !run->second.host) return;
  native_host::SeamlessHost& h = *run->second.host;
  h.handle_window_event(presenter_.get(), window, event);
  // The window manager's move loop ends for every host: a press another
  // host holds for it is released too.
  if (std::holds_alternative<ev::MoveSizeEnd>(event)) {
    for (auto& [id, other] : runs_) {
      if (other.host && other.host.get() != &h) other.host->end_system_move(window);
    }
  }
  after_window_change();
}

void SessionHosts::about_to_wait() {
  for (auto& [id, run] : runs_) {
    if (run.host) run.host->about_to_wait();
  }
}

void SessionHosts::end_system_move(pw::WindowId window) {
  for (auto& [id, run] : runs_) {
    if (run.host) run.host->end_system_move(window);
  }
}

bool SessionHosts::sync_window_lists() {
  // Both tables are ordered by machine id: one walk over the two.
  bool changed = false;
  auto list = window_lists_.begin();
  for (const auto& [machine_id, run] : runs_) {
    // Lists sorted before this run's id belong to machines without a run. With lists a, c and runs
    // b, c, list a goes at b, b is inserted before c, and c is then compared.
    while (list != window_lists_.end() && list->first < machine_id) {
      list = window_lists_.erase(list);
      changed = true;
    }
    bool listed = list != window_lists_.end() && list->first == machine_id;
    if (!run.host) {
      if (listed) {
        list = window_lists_.erase(list);
        changed = true;
      }
      continue;
    }
    // An equal revision is taken as an unchanged list, which spares building and copying it.
    std::uint64_t revision = run.host->windows_revision();
    if (listed && list->second.revision == revision) {
      ++list;
      continue;
    }
    WindowList fresh{revision, run.host->sorted_windows()};
    if (listed) {
      list->second = std::move(fresh);
      ++list;
    } else {
      // `list` already stands at the next greater id, so it is the exact hint and stays valid for
      // the following run.
      window_lists_.emplace_hint(list, machine_id, std::move(fresh));
    }
    changed = true;
  }
  // What is left sorts after the last run, so no run owns it.
  while (list != window_lists_.end()) {
    list = window_lists_.erase(list);
    changed = true;
  }
  return changed;
}

void SessionHosts::refresh_window_labels(const std::vector<MachineName>& machines) {
  // Reads the lists as last synced: a host's newer windows count only after sync_window_lists().
  auto labels = session_label_table(machines, [&](std::string_view id) {
    auto it = window_lists_.find(id);
    return it != window_lists_.end() && !it->second.windows.empty();
  });
  for (auto& [machine_id, run] : runs_) {
    if (!run.host) continue;
    auto label = labels.find(machine_id);
    // An empty label takes away one set earlier, for example when the other machine's last window
    // has closed.
    run.host->set_title_label(label == labels.end() ? std::nullopt : std::optional<std::string>(label->second));
  }
}

}  // namespace app::session
