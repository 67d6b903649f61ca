#include "desktop/native/drop_target/drop_target.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/race.h"

namespace desktop::native {
namespace {

constexpr const char* kLog = "desktop_seamless::drop_target::imp";
constexpr const char* kUriList = "text/uri-list";

std::atomic<std::uint64_t> id_counter{1};

// A drop that lists its files and can also save them: the listed files when
// they are files of this machine (a file manager's, or another session's
// drag, whose list names its files here), else what the source saves.
class ListedElseSaved final : public DroppedFileSource {
 public:
  ListedElseSaved(std::shared_ptr<DroppedFileSource> listed, std::shared_ptr<DroppedFileSource> saved)
      : listed_(std::move(listed)), saved_(std::move(saved)) {}
  base::Task<base::Result<std::vector<std::string>, data::Status>> paths() override {
    auto listed = co_await listed_->paths();
    if (listed && !listed->empty()) co_return listed;
    co_return co_await saved_->paths();
  }

 private:
  std::shared_ptr<DroppedFileSource> listed_;
  std::shared_ptr<DroppedFileSource> saved_;
};

// Answers the XDND source exactly once, on the engine's thread; a drop whose
// wait is torn down (the runtime ends) is answered as not taken.
class FinishOnce {
 public:
  FinishOnce(std::function<void(bool)> finish, std::function<void(std::function<void()>)> post)
      : finish_(std::move(finish)), post_(std::move(post)) {}
  FinishOnce(FinishOnce&& o) noexcept : finish_(std::exchange(o.finish_, nullptr)), post_(std::move(o.post_)) {}
  FinishOnce& operator=(FinishOnce&&) = delete;
  ~FinishOnce() { answer(false); }
  void answer(bool accepted) {
    if (!finish_) return;
    post_([f = std::exchange(finish_, nullptr), accepted] { f(accepted); });
  }

 private:
  std::function<void(bool)> finish_;
  std::function<void(std::function<void()>)> post_;
};

}  // namespace

std::string next_local_drag_id() { return "drag-" + std::to_string(id_counter.fetch_add(1)); }
std::string next_local_target_id() { return "target-" + std::to_string(id_counter.fetch_add(1)); }

struct DropTarget::Declared {
  std::string drag_id;
  std::string target_id;
  std::shared_ptr<data::RemoteSourceStatus> status;
  data::DataLease lease;
  std::uint64_t sequence = 1;
  platform::xdnd::ClientPoint position;
  std::function<void(std::uint32_t)> timestamp;
  std::function<void(std::uint32_t)> dropped;
  bool has_files = false;
  DropEventSink events;
  std::optional<data::DataOperationGuard> guard;
  bool ended = false;

  // COPY when the session accepted exactly this point; a drag with files
  // also until the session refuses this point.
  bool copy() const {
    auto s = status->snapshot();
    bool live = !s.ended && s.finish == data::RemoteSourceStatus::kUnfinished;
    bool here = s.target_id && *s.target_id == target_id && s.sequence == sequence;
    if (live && here && s.accepted) return true;
    return has_files && live && !here;
  }

  void end(std::optional<data::Status> error = std::nullopt) {
    if (std::exchange(ended, true)) return;
    dtv1::DragLeave leave;
    leave.drag_id = drag_id;
    leave.target_id = target_id;
    leave.sequence = sequence + 1;
    events(drop_event::Leave{std::move(leave)});
    events(drop_event::Forget{drag_id, std::move(error)});
    lease.cancel();
  }
};

DropTarget::DropTarget(Setup setup) : setup_(std::move(setup)) {}

DropTarget::~DropTarget() {
  if (drag_) drag_->end();
}

void DropTarget::enter(const platform::xdnd::DropOffer& offer) {
  if (auto old = std::exchange(drag_, nullptr)) old->end();
  // XDND tells the point only with the first position: the drag is
  // declared there, once it is inside the client area.
  pending_ = offer;
  base::log::debug(kLog, "a drag entered the window",
                   {{"window_id", setup_.window_id}, {"formats", offer.types.size()}});
}

platform::xdnd::ClientPoint DropTarget::logical(platform::xdnd::ClientPoint at) const {
  // Points come from 16-bit root coordinates: the quotient always fits.
  double s = setup_.scale >= 0.25 ? setup_.scale : 1.0;
  return {static_cast<std::int32_t>(std::floor(at.x / s)), static_cast<std::int32_t>(std::floor(at.y / s))};
}

bool DropTarget::over(std::optional<platform::xdnd::ClientPoint> at, std::uint32_t time) {
  if (!at) return false;
  if (!drag_) {
    auto offer = std::exchange(pending_, std::nullopt);
    if (!offer) return false;
    auto declared = declare(*offer, logical(*at), time);
    if (!declared) {
      base::log::info(kLog, "a drag is not taken into the session", {{"error", declared.error()}});
      return false;
    }
    drag_ = std::move(*declared);
    return drag_->copy();
  }
  if (drag_->timestamp) drag_->timestamp(time);
  move(logical(*at));
  return drag_->copy();
}

bool DropTarget::answer() { return drag_ && drag_->copy(); }

void DropTarget::leave() {
  pending_.reset();
  if (auto d = std::exchange(drag_, nullptr)) d->end();
}

base::Result<std::shared_ptr<DropTarget::Declared>, std::string> DropTarget::declare(
    const platform::xdnd::DropOffer& offer, platform::xdnd::ClientPoint at, std::uint32_t time) {
  // Counted while maintenance may wait for it; once maintenance closed the
  // registry the drag still runs, uncounted.
  auto guard = setup_.registry->begin();
  std::uint64_t resize_counter = setup_.resize_counter ? setup_.resize_counter() : 0;
  auto native = setup_.open_drop(offer);
  if (!native) {
    base::log::debug(kLog, "the drag's data cannot be opened", {{"error", native.error()}});
    return base::make_unexpected(std::string("the drag's data cannot be shared with the session's threads"));
  }
  if (native->timestamp) native->timestamp(time);
  const auto& types = native->mime_types;
  // Without a file source the session takes no files, of either kind.
  std::shared_ptr<DroppedFileSource> files;
  const bool listed = std::find(types.begin(), types.end(), kUriList) != types.end();
  if (auto source = setup_.file_source ? setup_.file_source(native->source) : nullptr) {
    if (native->files) {
      files = listed ? std::make_shared<ListedElseSaved>(std::move(source), native->files) : native->files;
    } else if (listed) {
      files = std::move(source);
    }
  }
  if (types.empty() && !files) return base::make_unexpected(std::string("the drag carries nothing the session takes"));

  auto d = std::make_shared<Declared>();
  if (guard) d->guard = std::move(*guard);
  d->status = std::make_shared<data::RemoteSourceStatus>(setup_.answer_changed);
  d->has_files = files != nullptr;
  d->position = at;
  d->timestamp = native->timestamp;
  if (files) d->dropped = native->dropped;
  d->events = setup_.events;
  d->drag_id = next_local_drag_id();
  setup_.events(drop_event::Declare{d->status, d->drag_id, types, native->source, files, d->lease});
  d->target_id = next_local_target_id();
  dtv1::DragEnter enter;
  enter.drag_id = d->drag_id;
  enter.target_id = d->target_id;
  enter.window_id = setup_.window_id;
  enter.resize_counter = resize_counter;
  enter.sequence = 1;
  enter.x = at.x;
  enter.y = at.y;
  enter.proposed_action = dtv1::DragAction::Copy;
  setup_.events(drop_event::Enter{std::move(enter)});
  base::log::debug(kLog, "native drag source declaration ready",
                   {{"window_id", setup_.window_id}, {"formats", types.size()}, {"files", d->has_files}});
  return d;
}

void DropTarget::move(platform::xdnd::ClientPoint at) {
  if (at == drag_->position) return;
  drag_->position = at;
  ++drag_->sequence;
  dtv1::DragPosition p;
  p.drag_id = drag_->drag_id;
  p.target_id = drag_->target_id;
  p.resize_counter = setup_.resize_counter ? setup_.resize_counter() : 0;
  p.sequence = drag_->sequence;
  p.x = at.x;
  p.y = at.y;
  p.proposed_action = dtv1::DragAction::Copy;
  setup_.events(drop_event::Position{std::move(p)});
}

namespace {

enum class Outcome { accepted, refused, ended };

base::Task<Outcome> wait_outcome(std::shared_ptr<data::RemoteSourceStatus> status) {
  for (;;) {
    auto change = status->watch();
    auto s = status->snapshot();
    if (s.ended) co_return Outcome::ended;
    if (s.finish != data::RemoteSourceStatus::kUnfinished) co_return s.finish == 1 ? Outcome::accepted : Outcome::refused;
    co_await change.wait();
  }
}

base::Task<void> complete_drop(std::shared_ptr<DropTarget::Declared> d, FinishOnce finish, std::uint32_t time);

}  // namespace

void DropTarget::drop(std::uint32_t time, std::function<void(bool accepted)> finish) {
  pending_.reset();
  auto d = std::exchange(drag_, nullptr);
  if (d && d->timestamp) d->timestamp(time);
  FinishOnce once(std::move(finish), setup_.post_to_engine);
  if (!d) return;  // answered as not taken
  base::spawn_detached(setup_.runtime, complete_drop(std::move(d), std::move(once), time));
}

namespace {

base::Task<void> complete_drop(std::shared_ptr<DropTarget::Declared> d, FinishOnce finish, std::uint32_t time) {
  // One limit for the whole drop: the source gives up on us soon after.
  auto deadline = base::clock_of(co_await base::asio::this_coro::executor).now() + kDropAnswerLimit;
  if (!d->copy()) {
    auto answered = co_await base::deadline(
        deadline, data::wait_drop_acceptance(d->lease, d->status, d->target_id, d->sequence));
    if (!answered || *answered != data::DropAcceptance::accepted) {
      base::log::info(kLog, "the session did not take the drop",
                      {{"drag_id", d->drag_id}, {"answered", answered.has_value()}});
      d->end(d->status->snapshot().ended
                 ? data::new_status(data::Code::aborted, "the file transfer ended before the drop")
                 : data::new_status(data::Code::failed_precondition, "the target did not accept the files"));
      finish.answer(false);
      co_return;
    }
  }
  // A source that saves the files does so now, before our XdndFinished.
  if (d->dropped) d->dropped(time);
  ++d->sequence;
  dtv1::DragDrop drop;
  drop.drag_id = d->drag_id;
  drop.target_id = d->target_id;
  drop.sequence = d->sequence;
  drop.action = dtv1::DragAction::Copy;
  d->ended = true;  // the session completes a dropped drag
  d->events(drop_event::Drop{std::move(drop)});
  // The source serves XdndSelection until XdndFinished: the session reads
  // while we wait. Dropped files count as taken unless the session refuses.
  auto outcome = co_await base::deadline(deadline, wait_outcome(d->status));
  bool accepted = outcome ? *outcome == Outcome::accepted : false;
  if (d->has_files && (!outcome || *outcome != Outcome::refused)) accepted = true;
  finish.answer(accepted);
}

}  // namespace

}  // namespace desktop::native
