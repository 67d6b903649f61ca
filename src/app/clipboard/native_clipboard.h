#pragma once

// The application's side of the local clipboard over the CLIPBOARD
// selection: a session's content published as our selection (its formats
// served on demand through the session's own source, converted to their
// native form), snapshots of other programs' content, and the events that
// tell the bridge what happened. Nothing here blocks: work runs as tasks on
// the runtime, the selection's own work on the X data thread, and results
// come back through the event sink.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "desktop/native/native_formats/catalogue.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "platform/x11data/selection_clipboard.h"

namespace desktop::native {
class RemoteFileRoad;
}  // namespace desktop::native

namespace app::clipboard {

namespace data = desktop::session::data;
namespace formats = desktop::native::native_formats;

// Content offered through the clipboard: its media types in offer order and
// where they are read.
struct ClipboardContent {
  std::vector<std::string> formats;
  std::shared_ptr<data::DataSource> source;
  bool has_files = false;  // local copied files, offered beside it
  // A session's copied files, pasted locally as local files.
  std::optional<desktop::session::SessionOfferFiles> session_files = std::nullopt;
};

namespace clipboard_event {
// Another program changed the clipboard, or our content was taken off it.
struct Changed {
  std::uint64_t sequence = 0;
};
// A snapshot for this number is ready for `NativeClipboard::snapshot_for`.
struct SnapshotReady {
  std::uint64_t sequence = 0;
};
// A session's content is the clipboard with this number.
struct Published {
  std::uint64_t sequence = 0;
  data::DataLease lease;
};
// A clipboard operation could not finish.
struct Failed {};
}  // namespace clipboard_event
using ClipboardEvent = std::variant<clipboard_event::Changed, clipboard_event::SnapshotReady,
                                    clipboard_event::Published, clipboard_event::Failed>;
// Called from any thread; must not block.
using ClipboardEventSink = std::function<void(ClipboardEvent)>;

// How long a local reader of a session's content is kept waiting at most.
inline constexpr std::chrono::seconds kSessionReadDeadline{20};

class NativeClipboard {
 public:
  // `files` makes a session's copied files local files (none: they are not
  // published).
  NativeClipboard(std::shared_ptr<platform::x11data::SelectionClipboard> selection, base::Executor executor,
                  ClipboardEventSink sink, std::shared_ptr<desktop::native::RemoteFileRoad> files = nullptr);
  ~NativeClipboard();
  NativeClipboard(const NativeClipboard&) = delete;
  NativeClipboard& operator=(const NativeClipboard&) = delete;

  // The clipboard's change counter; 0 when it is unavailable.
  std::uint64_t sequence() const;
  // Puts a session's content on the clipboard if it still shows
  // `expected_sequence`; the outcome arrives as an event. The lease is the
  // owner's handle: its end takes the content off again.
  void publish(std::string session_id, std::uint64_t expected_sequence, ClipboardContent content, data::DataLease lease);
  // The session whose published content carries this number.
  std::optional<std::string> owner_session(std::uint64_t sequence) const;
  // The clipboard's content at `sequence` if a snapshot of it is ready;
  // otherwise nothing, and one is taken (`SnapshotReady` follows).
  std::optional<ClipboardContent> snapshot_for(std::uint64_t sequence);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace app::clipboard
