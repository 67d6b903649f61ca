/*
 * Publishes a session's content as the local clipboard selection and reads other programs' content
 * back from it. A publish call becomes a detached task that maps media types to selection targets,
 * hands a SessionTargets to the selection and records the number it got; local programs then fetch
 * bytes through that object on demand. In the other direction snapshot_for starts a read of the
 * target list, and the resulting SnapshotSource fetches bytes later, while the clipboard number
 * still matches. Both directions meet in State, whose mutex guards the publication and snapshot
 * fields, and outcomes leave through the event sink.
 */
#include "app/clipboard/native_clipboard.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/blocking.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/race.h"
#include "base/task.h"
#include "desktop/seamless/drag_source/native_drag.h"
#include "desktop/seamless/remote_files/file_road.h"
#include "desktop/seamless/drop_target/uri_list_files.h"
#include "desktop/seamless/native_formats/conversions.h"
#include "desktop/seamless/native_formats/native_forms.h"
#include "desktop/session/data/registry/data_operations.h"
#include "platform/xdnd/uri_list.h"

namespace app::clipboard {

namespace {

constexpr std::string_view kNativeLog = "marquen_norla_desktop::clipboard::native";
constexpr const char* kNotRead = "the native format could not be read";
namespace dsm = desktop::seamless;

using platform::x11data::ReadError;
using platform::x11data::SelectionData;
using data::Code;
using data::new_status;

// Cuts the parameters off for the log: text/plain;charset=utf-8 gives text/plain. A type without a
// semicolon comes back whole, since find returns npos and substr clamps the length.
std::string essence(const std::string& type) { return type.substr(0, type.find(';')); }

// The selection targets of a session's content, each read through the
// session's source and converted to its native form once for the content.
class SessionTargets final : public platform::x11data::TargetSource {
 public:
  SessionTargets(std::map<std::string, formats::NativeFormat> targets, std::shared_ptr<data::DataSource> source,
                 std::shared_ptr<dsm::SessionFiles> files, data::DataLease lease, base::Executor executor)
      : targets_(std::move(targets)),
        forms_(std::make_shared<formats::NativeForms>(std::move(source), lease)),
        files_(std::move(files)),
        lease_(std::move(lease)),
        executor_(std::move(executor)) {}

  // Answers through done, either within this call or later from a task; an empty value means the
  // target is not served.
  void fetch(const std::string& target, std::uint32_t requestor,
             std::function<void(std::optional<SelectionData>)> done) override {
    // File lists bypass the target map, because run_publication keeps them out of it and
    // SessionFiles produces them. Without files_ the request falls through to the map lookup.
    if (files_ && dsm::SessionFiles::is_file_list(target)) {
      files_->file_list(paste_of(requestor), target == formats::kGnomeCopiedFiles,
                        [done = std::move(done)](std::optional<std::vector<std::uint8_t>> list) {
                          if (!list) return done(std::nullopt);
                          // SelectionData carries an owner beside its span, so the bytes move into
                          // shared storage first; a span over the callback's own list would dangle
                          // once the callback returns.
                          auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(*list));
                          done(SelectionData{kept, std::span(*kept)});
                        });
      return;
    }
    auto it = targets_.find(target);
    if (it == targets_.end()) return done(std::nullopt);
    base::spawn_detached(executor_, serve(it->second, forms_, lease_, std::move(done)));
  }

 private:
  // Static and given its own copies of the format, the forms and the lease, because the detached
  // task may still run after the SessionTargets that started it is gone.
  static base::Task<void> serve(formats::NativeFormat format, std::shared_ptr<formats::NativeForms> forms,
                                data::DataLease lease, std::function<void(std::optional<SelectionData>)> done) {
    auto guard = data::begin_data_operation();
    if (!guard) co_return done(std::nullopt);
    // The X side refuses at the same deadline; ending here as well lets go
    // of the session's read.
    auto raced = co_await base::race(base::RaceStart::in_order, lease.cancelled(),
                                     base::timeout(kSessionReadDeadline, forms->get(std::move(format))));
    // Index 0 is the end of the lease: the content is being withdrawn, so the reader gets nothing
    // even with a conversion under way.
    if (raced.index() == 0) co_return done(std::nullopt);
    auto& timed = std::get<1>(raced);
    // Two layers can fail: the outer one is empty when the deadline passed, the inner one when the
    // form could not be produced.
    if (!timed || !*timed) co_return done(std::nullopt);
    auto view = co_await base::spawn_blocking([native = **timed] { return data::StoredFormat::map(native); });
    if (!view) co_return done(std::nullopt);
    // The view moves to its final shared place before bytes() is taken, so the span belongs to the
    // very object that SelectionData keeps alive.
    auto kept = std::make_shared<data::StoredFormat::View>(std::move(*view));
    done(SelectionData{kept, kept->bytes()});
  }

  // One program's conversions in a row are one paste; another window's, or
  // the same window's after a pause, another. The X server hands a closed
  // program's window numbers to the next, so the number alone is not enough.
  std::uint64_t paste_of(std::uint32_t requestor) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(pastes_mu_);
    auto& last = pastes_[requestor];
    // Key 0 marks an entry just created by the lookup, as real keys start at 1. The pause is
    // measured from the previous request, not from the first of the paste: requests at 0, 0.6 and
    // 1.4 seconds share a key, while one at 2.5 seconds comes 1.1 seconds after the last and gets
    // a new key.
    if (last.key == 0 || now - last.at > kOnePaste) last.key = ++next_paste_;
    last.at = now;
    return last.key;
  }
  static constexpr std::chrono::seconds kOnePaste{1};
  struct LastPaste {
    std::uint64_t key = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::map<std::string, formats::NativeFormat> targets_;
  std::shared_ptr<formats::NativeForms> forms_;
  std::shared_ptr<dsm::SessionFiles> files_;
  std::mutex pastes_mu_;
  std::map<std::uint32_t, LastPaste> pastes_;
  std::uint64_t next_paste_ = 0;
  // Must stay declared after forms_: members are initialised in declaration order, and the
  // constructor copies the lease into forms_ before moving it here.
  data::DataLease lease_;
  base::Executor executor_;
};

// Reads one target of another program's content, at most `limit` bytes,
// while the clipboard still shows `sequence`.
base::Task<data::FormatRead> read_native_target(std::weak_ptr<platform::x11data::SelectionClipboard> weak,
                                                std::uint64_t sequence, formats::NativeFormat format,
                                                std::uint64_t limit) {
  // Locked only long enough to queue the request. The reference is dropped before the wait, so a
  // slow clipboard owner does not keep the selection alive through this read.
  auto selection = weak.lock();
  if (!selection) co_return base::make_unexpected(new_status(Code::aborted, "the clipboard owner stopped"));
  auto [tx, rx] = base::reply_channel<base::Result<std::vector<std::uint8_t>, ReadError>>();
  selection->read_target(sequence, format.target, limit, std::move(tx));
  selection.reset();
  data::DataLease lease;
  auto got = co_await rx.recv();
  if (!got) co_return base::make_unexpected(new_status(Code::aborted, "the clipboard owner stopped"));
  if (!*got) {
    // A superseded read is reported as aborted, since the clipboard moved on, and other read
    // errors as unavailable. The store step below makes the same split for a cancelled conversion.
    auto code = got->error() == ReadError::superseded ? Code::aborted : Code::unavailable;
    co_return base::make_unexpected(new_status(code, kNotRead));
  }
  std::vector<std::uint8_t> bytes = std::move(**got);
  // The lambda refers to format, bytes and lease in this coroutine's frame, so the call has to be
  // awaited here and cannot be detached.
  auto stored = co_await base::spawn_blocking([&] { return formats::store_native_bytes(format, bytes, lease); });
  if (!stored) {
    auto code = stored.error() == formats::NativeError::cancelled ? Code::aborted : Code::unavailable;
    co_return base::make_unexpected(new_status(code, kNotRead));
  }
  co_return *stored;
}

// The copied-files list of another program's content, read as its own
// target: what the list parser reads it through.
class CopiedFilesList final : public data::DataSource {
 public:
  CopiedFilesList(std::weak_ptr<platform::x11data::SelectionClipboard> selection, std::uint64_t sequence,
                  formats::NativeFormat format)
      : selection_(std::move(selection)), sequence_(sequence), format_(std::move(format)) {}
  base::Task<data::FormatRead> read(std::string mime_type) override {
    // Only the list's own media type is answered, as this source exists for the parser alone; the
    // read is capped at the list limit rather than the general format limit.
    if (mime_type != format_.media_type) co_return base::make_unexpected(new_status(Code::not_found, "format not offered"));
    co_return co_await read_native_target(selection_, sequence_, format_, platform::xdnd::kMaxUriListBytes);
  }

 private:
  std::weak_ptr<platform::x11data::SelectionClipboard> selection_;
  std::uint64_t sequence_;
  formats::NativeFormat format_;
};

// Reads one format of another program's content while the clipboard still
// shows it, and its copied files when it lists any.
class SnapshotSource final : public data::DataSource {
 public:
  SnapshotSource(std::weak_ptr<platform::x11data::SelectionClipboard> selection, std::uint64_t sequence,
                 std::map<std::string, formats::NativeFormat> formats, std::optional<formats::NativeFormat> files)
      : selection_(std::move(selection)), sequence_(sequence), formats_(std::move(formats)), files_(std::move(files)) {}

  base::Task<data::FormatRead> read(std::string mime_type) override {
    // The match is on the exact string, parameters included: with only text/plain offered, a
    // request for text/plain;charset=utf-8 ends in not_found.
    auto it = formats_.find(mime_type);
    if (it == formats_.end()) co_return base::make_unexpected(new_status(Code::not_found, "format not offered"));
    // Local owners are held to the same limit as a session's formats.
    co_return co_await read_native_target(selection_, sequence_, it->second, data::FormatBudget::kDefaultFormatLimit);
  }

  base::Task<data::CopiedFilesRead> copied_files() override {
    // Content without a file list is an empty result, not an error.
    if (!files_) co_return std::vector<std::string>{};
    desktop::seamless::UriListFiles list(std::make_shared<CopiedFilesList>(selection_, sequence_, *files_),
                                         platform::xdnd::local_host_name(), files_->media_type);
    // Awaited rather than returned as a task, because list is a local that has to outlive the
    // parsing.
    co_return co_await list.paths();
  }

 private:
  std::weak_ptr<platform::x11data::SelectionClipboard> selection_;
  std::uint64_t sequence_;
  std::map<std::string, formats::NativeFormat> formats_;
  std::optional<formats::NativeFormat> files_;
};

// The target a local owner lists its copied files under: the desktop's own
// form first, since it also tells a copy from a cut.
std::optional<formats::NativeFormat> copied_files_target(const std::vector<std::string>& targets) {
  // The order of this loop decides, not the owner's: if targets holds kUriList before
  // kGnomeCopiedFiles, the latter is still chosen.
  for (std::string_view wanted : {formats::kGnomeCopiedFiles, formats::kUriList}) {
    if (std::find(targets.begin(), targets.end(), wanted) != targets.end()) {
      // The target name doubles as the media type, which CopiedFilesList::read later compares with
      // the type it is asked for.
      return formats::NativeFormat{std::string(wanted), std::string(wanted), formats::Representation::bytes};
    }
  }
  return std::nullopt;
}

}  // namespace

struct NativeClipboard::State : std::enable_shared_from_this<State> {
  std::shared_ptr<platform::x11data::SelectionClipboard> selection;
  base::Executor executor;
  ClipboardEventSink sink;
  // The program owns the road; a publication that outlives the clipboard
  // must not keep its mount up.
  std::weak_ptr<dsm::RemoteFileRoad> files_road;

  mutable std::mutex mu;
  std::uint64_t next_publication = 0;
  // The latest publication, from the request on.
  std::uint64_t publication = 0;
  // Set before the selection is asked to publish, so snapshot_for can answer from it as soon as
  // the selection holds the publication, even before the reply has been handled here.
  std::optional<ClipboardContent> published_content;
  data::CancellationSubscription withdrawal;
  std::uint64_t owner_sequence = 0;
  std::optional<std::string> owner_session;
  struct Snapshot {
    std::uint64_t sequence = 0;
    ClipboardContent content;
  };
  std::optional<Snapshot> snapshot;
  // The clipboard number whose snapshot is being read (0: none). A newer
  // copy asks again at once: the older read may answer long after.
  std::uint64_t snapshot_requested = 0;

  void on_change(platform::x11data::ClipboardChange change) {
    if (change.ours) return;  // the publication's own reply reports it
    {
      std::lock_guard lock(mu);
      snapshot.reset();
    }
    // Called after the lock is released: a sink that went straight on to snapshot_for would
    // otherwise lock the same non-recursive mutex twice.
    sink(clipboard_event::Changed{change.sequence});
  }

  // Ends in Published, in Failed, or without an event when the lease has already ended or the
  // clipboard no longer shows the expected number.
  base::Task<void> run_publication(std::string session_id, std::uint64_t expected, ClipboardContent content,
                                   data::DataLease lease) {
    auto guard = data::begin_data_operation();
    if (!guard) co_return sink(clipboard_event::Failed{});
    if (!lease.is_active()) co_return;
    // Laying out a large manifest takes a while: not on the runtime.
    std::shared_ptr<dsm::SessionFiles> files;
    // If the road is gone or was never given, files stays null, and a file-list type among the
    // formats then fails the whole publication below.
    if (content.session_files) {
      if (auto road = files_road.lock()) {
        files = co_await base::spawn_blocking([&] { return road->files_of(*content.session_files, false); });
      }
    }
    std::map<std::string, formats::NativeFormat> targets;
    std::vector<std::string> order;
    for (const auto& type : content.formats) {
      if (type == formats::kUriList || type == formats::kGnomeCopiedFiles) {
        if (files) continue;  // listed below, in both forms
        base::log::info(kNativeLog, "the clipboard format has no native representation", {{"mime_type", essence(type)}});
        co_return sink(clipboard_event::Failed{});
      }
      auto natives = formats::native_formats_for_media_type(type);
      // One format without a native form fails the entire publication; the content is not
      // published in part.
      if (natives.empty()) {
        base::log::info(kNativeLog, "the clipboard format has no native representation", {{"mime_type", essence(type)}});
        co_return sink(clipboard_event::Failed{});
      }
      for (auto& f : natives) {
        // Several media types may lead to the same target; the first one keeps it and the target
        // is listed once. The separate vector preserves the offer order, which the sorted map
        // would lose.
        if (targets.emplace(f.target, f).second) order.push_back(f.target);
      }
    }
    // Both list forms go last, and they are added whenever files exist, whether or not the
    // session's formats named them.
    if (files) {
      order.push_back(std::string(formats::kUriList));
      order.push_back(std::string(formats::kGnomeCopiedFiles));
    }
    auto source = std::make_shared<SessionTargets>(std::move(targets), content.source, std::move(files), lease, executor);
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      // The number is taken and stored before publish is called, so the selection can be asked
      // about this publication while its reply is still on the way.
      id = ++next_publication;
      publication = id;
      published_content = content;
    }
    auto [tx, rx] = base::reply_channel<platform::x11data::PublishOutcome>();
    selection->publish(id, expected, std::move(order), std::move(source), std::move(tx));
    auto reply = co_await rx.recv();
    // A closed channel means that no outcome will come and counts as a failure, unlike the empty
    // outcome handled next.
    if (!reply) co_return sink(clipboard_event::Failed{});
    if (!*reply) co_return;  // the clipboard no longer showed what the session's offer found
    std::uint64_t seq = (*reply)->sequence;
    {
      // Owner and snapshot change under one lock, so readers never see the new number with the old
      // session. Storing the content as a snapshot also spares a read of our own selection.
      std::lock_guard lock(mu);
      owner_sequence = seq;
      owner_session = session_id;
      snapshot = Snapshot{seq, content};
    }
    // Ending the lease takes the content off again (at once if it ended
    // meanwhile).
    std::weak_ptr<platform::x11data::SelectionClipboard> weak = selection;
    // The callback holds the selection weakly and names its publication by id, so it neither
    // extends the selection's life nor asks for another publication's removal.
    auto subscription = lease.subscribe_cancellation([weak, id] {
      if (auto s = weak.lock()) s->withdraw(id);
    });
    {
      std::lock_guard lock(mu);
      // A newer publication may have started during the wait. If this is number 3 and publication
      // is already 4, the slot is left to number 4.
      if (publication == id) withdrawal = std::move(subscription);
    }
    // Sent last, so that a receiver asking for the owner or the content finds both recorded.
    sink(clipboard_event::Published{seq, lease});
  }

  // Reads only the target list; the bytes are fetched later by SnapshotSource on request.
  base::Task<void> take_snapshot(std::uint64_t seq) {
    auto [tx, rx] = base::reply_channel<base::Result<std::vector<std::string>, ReadError>>();
    selection->read_targets(seq, std::move(tx));
    auto got = co_await rx.recv();
    // A superseded read is no failure: the newer copy has its own number and is asked for
    // separately, so neither event is sent.
    bool failed = !got || (!*got && got->error() != ReadError::superseded);
    std::optional<Snapshot> made;
    if (got && *got) {
      std::map<std::string, formats::NativeFormat> by_type;
      ClipboardContent content;
      for (auto& f : formats::offered_formats(**got)) {
        content.formats.push_back(f.media_type);
        by_type.emplace(f.media_type, std::move(f));
      }
      // Looked up in the raw targets, apart from the converted formats, so files are reported
      // through has_files and copied_files.
      auto files = copied_files_target(**got);
      content.has_files = files.has_value();
      content.source = std::make_shared<SnapshotSource>(selection, seq, std::move(by_type), std::move(files));
      made = Snapshot{seq, std::move(content)};
    }
    {
      std::lock_guard lock(mu);
      // Clears only its own mark. If 8 was requested while 7 was being read, the answer for 7
      // leaves 8 in place. Clearing it after a failure too lets a later snapshot_for try again.
      if (snapshot_requested == seq) snapshot_requested = 0;
      // Dropped silently when the clipboard moved on meanwhile.
      if (made && selection->sequence() == seq) snapshot = std::move(made);
      else made.reset();
    }
    // A moved-from optional still has a value, so this holds exactly when the snapshot was stored
    // above.
    if (made) sink(clipboard_event::SnapshotReady{seq});
    if (failed) sink(clipboard_event::Failed{});
  }
};

NativeClipboard::NativeClipboard(std::shared_ptr<platform::x11data::SelectionClipboard> selection,
                                 base::Executor executor, ClipboardEventSink sink,
                                 std::shared_ptr<desktop::seamless::RemoteFileRoad> files)
    : st_(std::make_shared<State>()) {
  st_->selection = std::move(selection);
  st_->executor = std::move(executor);
  st_->sink = std::move(sink);
  st_->files_road = std::move(files);
  // State owns the selection and the selection owns the listener, so a strong pointer here would
  // form a cycle that keeps both alive.
  std::weak_ptr<State> weak = st_;
  st_->selection->set_change_listener([weak](platform::x11data::ClipboardChange c) {
    if (auto st = weak.lock()) st->on_change(c);
  });
}

// The selection is shared and may outlive this object, so the listener is taken off explicitly.
NativeClipboard::~NativeClipboard() { st_->selection->set_change_listener(nullptr); }

std::uint64_t NativeClipboard::sequence() const { return st_->selection->sequence(); }

void NativeClipboard::publish(std::string session_id, std::uint64_t expected_sequence, ClipboardContent content,
                              data::DataLease lease) {
  base::spawn_detached(st_->executor,
                       st_->run_publication(std::move(session_id), expected_sequence, std::move(content), std::move(lease)));
}

std::optional<std::string> NativeClipboard::owner_session(std::uint64_t sequence) const {
  std::lock_guard lock(st_->mu);
  // No publication has been confirmed yet, so no number can belong to a session.
  if (!st_->owner_session) return std::nullopt;
  if (st_->owner_sequence == sequence || st_->selection->holds(st_->publication, sequence)) return st_->owner_session;
  return std::nullopt;
}

std::optional<ClipboardContent> NativeClipboard::snapshot_for(std::uint64_t sequence) {
  // A number that is already outdated gets nothing and starts no read; 0 stands for an unavailable
  // clipboard.
  if (sequence == 0 || st_->selection->sequence() != sequence) return std::nullopt;
  std::lock_guard lock(st_->mu);
  if (st_->snapshot && st_->snapshot->sequence == sequence) return st_->snapshot->content;
  // Our own publication is read through the session's source, not through X.
  if (st_->published_content && st_->selection->holds(st_->publication, sequence)) return st_->published_content;
  // Stores the request and tests for a running one in a single step: calls with 7, 7 and 8 during
  // slow reads start two tasks, for 7 and for 8.
  if (std::exchange(st_->snapshot_requested, sequence) == sequence) return std::nullopt;
  base::spawn_detached(st_->executor, st_->take_snapshot(sequence));
  return std::nullopt;
}

}  // namespace app::clipboard
