#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.h"
#include "base/oneshot.h"
#include "base/result.h"

// One read of the local clipboard for a session, run on the bridge's read
// thread: it reads only while the clipboard still holds the content the
// request was announced with, so a session never gets data of a newer or
// foreign clipboard under an old announcement.
namespace app::shell {

// What the read asks for: one format of the clipboard's content.
struct ClipboardReadRequest {
  std::string format;
};

// A taken snapshot of the clipboard's content, to read formats from.
class ClipboardSnapshot {
 public:
  virtual ~ClipboardSnapshot() = default;
  virtual base::Result<base::Bytes, std::string> read(const ClipboardReadRequest& request) = 0;
};

// What the read job uses of the native clipboard.
class NativeClipboard {
 public:
  virtual ~NativeClipboard() = default;
  // Per-thread set-up for the clipboard calls; false when it cannot be made.
  virtual bool initialise() = 0;
  virtual void uninitialise() = 0;
  // The change counter; 0 when it cannot be read.
  virtual std::uint64_t sequence() = 0;
  // The window owning the clipboard, 0 for none.
  virtual std::uint64_t owner() = 0;
  virtual base::Result<std::unique_ptr<ClipboardSnapshot>, std::string> snapshot() = 0;
};

// The bridge's clipboard state as far as the read job reads and writes it.
struct ClipboardSharedState {
  // The owner recorded at the last read.
  std::atomic<std::uint64_t> last_owner{0};
  std::atomic<bool> reading{false};
  // The bridge's own clipboard window.
  std::uint64_t own_window = 0;

  std::mutex mu;
  // (before, after): an advance of the counter caused by reading while the
  // bridge's own window owned the clipboard, which is not new content.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> own_change;
  // The counter value the bridge waits for.
  std::optional<std::uint64_t> pending;
};

namespace clipboard_read {
struct Data {
  base::Bytes bytes;
};
struct Unavailable {};  // the clipboard could not be reached
struct Changed {};      // it no longer holds the requested content
struct Failed {
  std::string error;  // the snapshot's or the read's
};
}  // namespace clipboard_read
using ClipboardReadResult =
    std::variant<clipboard_read::Data, clipboard_read::Unavailable, clipboard_read::Changed, clipboard_read::Failed>;

// Runs one read for the content announced at `request_sequence` and sends
// the result; a reply nobody waits for any more is dropped.
void run_clipboard_read_job(NativeClipboard& clipboard, ClipboardSharedState& state, std::uint64_t request_sequence,
                            const ClipboardReadRequest& request, base::ReplySender<ClipboardReadResult> reply);

}  // namespace app::shell
