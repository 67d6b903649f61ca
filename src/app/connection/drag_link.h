#pragma once

// The program's drag link of one session: every event of the native drag
// bridge (cases 0 to 14) becomes a change of the session's drag state and a
// drag-channel message. Local drags into the session are offered for the
// session's data reads; the session's drags out of it are read through the
// sources its answers prepared.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/mutex.h"
#include "base/result.h"
#include "desktop/session/data/drag/drag_channel.h"
#include "desktop/session/data/serve/offered_data.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "marquen/norla/filetransfer/v1/filetransfer.pb.h"

namespace app::connection {

namespace ds = desktop::session;
namespace data = desktop::session::data;
namespace fv1 = ::marquen::norla::filetransfer::v1;
namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

// A local drag's files offered through the session's file transfers: the
// offer its DragStart carries, and what the session's answers do to it (any
// thread).
struct OfferedDragFiles {
  fv1::FileTransferOffer offer;
  data::LocalDragOffer ends;
};
// Offers the files of the drag registered in the drag state under its id;
// none when the drag turns out to carry no file of this machine, a text when
// they cannot be offered.
using DragFileOffer = std::function<base::Task<base::Result<std::optional<OfferedDragFiles>, std::string>>(
    std::shared_ptr<data::DragTable>, std::string drag_id, std::shared_ptr<ds::DroppedFiles>)>;

// The messages of a local drag whose DragStart waits for its files, in
// order; a position right after a position of the same drag, target,
// resize counter and action takes its place when it is newer (by sequence),
// and is dropped when it is not.
struct DragOutbox {
  data::DataLease lease;  // the drag's: forgetting the drag ends its preparation
  std::vector<dtv1::DragClientMessage> queue;
  bool dropped = false;  // a drop is among them
  void push(dtv1::DragClientMessage message);
};

// The sources of the session's drags that a local drag source runs with,
// by drag id; filled from the drag channel's answers.
class RemoteDragSources {
 public:
  void put(const std::string& drag_id, std::shared_ptr<data::DataSource> source);
  std::shared_ptr<data::DataSource> find(const std::string& drag_id) const;
  void remove(const std::string& drag_id);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<data::DataSource>> sources_;
};

// The drag channel's answer for the host; a prepared drag's source is kept
// in `sources`.
ds::DragSourceAnswer host_answer(data::RemoteDragAnswer answer, RemoteDragSources& sources);

// Makes a session drag's or copy's file offer ready for the local side: the
// offer, the source of the copy's or drag's formats, the copy or drag it
// belongs to, and the copy's or drag's lease.
using OfferFilesOpener = std::function<base::Task<base::Result<ds::SessionOfferFiles, data::Status>>(
    fv1::FileTransferOffer, std::shared_ptr<data::DataSource>, data::OfferSource, data::DataLease)>;

// host_answer, then, for a started drag that offers files, the files opened
// through `open_files` while the drag's lease lasts, before the answer
// reaches `events`. Files that cannot be opened fail the drag; an answer for
// a drag replaced or withdrawn meanwhile reaches nobody.
base::Task<void> answer_host(data::RemoteDragAnswer answer, std::shared_ptr<RemoteDragSources> sources,
                             OfferFilesOpener open_files, std::function<void(ds::DragSourceAnswer)> events);

class SessionDragLink final : public ds::DragLink, public std::enable_shared_from_this<SessionDragLink> {
 public:
  // `offer_files` null: the session takes no files.
  SessionDragLink(base::Executor executor, std::shared_ptr<data::DragChannel> channel,
                  std::shared_ptr<RemoteDragSources> sources, DragFileOffer offer_files);
  // The drags' leases end with the link, and their undecided drops are refused.
  ~SessionDragLink() override;

  // Never waits on a drag's files: they are read and walked by the drag's
  // sender task, beside the loop.
  base::Task<void> handle_drag_request(ds::DragRequest request) override;

  // The local drags the session's data reads are served from.
  const std::shared_ptr<data::DragTable>& offered() const { return offered_; }

 private:
  base::Task<void> start(ds::drag_detail::Start start);
  // Registers a drag whose files must be offered first and starts the task
  // that speaks for it once they are.
  void spawn_drag_sender(ds::drag_detail::Start start);
  base::Task<void> run_drag_sender(std::shared_ptr<SessionDragLink> keep, ds::drag_detail::Start start,
                                   std::shared_ptr<DragOutbox> outbox);
  // A drag without files, whose DragStart goes at once.
  void register_local(const ds::drag_detail::Start& s);
  // Queues a message of a drag still in preparation (or, without
  // `send_it`, notes the drop its target completes); false: not preparing.
  bool queue_if_preparing(const std::string& drag_id, dtv1::DragClientMessage& message, bool send_it);
  // The drag ends here: with `error` its offer ends with that status, else
  // its transfer is cancelled.
  void forget_local(const std::string& drag_id, const std::optional<data::Status>& error);
  void complete_drop(const std::string& drag_id);
  // False when the message could not be written.
  base::Task<bool> send(dtv1::DragClientMessage message, std::uint32_t kind);

  base::Executor executor_;
  std::shared_ptr<data::DragChannel> channel_;
  std::shared_ptr<RemoteDragSources> sources_;
  DragFileOffer offer_files_;
  std::shared_ptr<data::DragTable> offered_ = std::make_shared<data::DragTable>();
  // Held from a prepared drag's DragStart to its last queued message, and
  // around every other local drag message, so none overtakes them.
  base::AsyncMutex send_lock_;
  std::mutex outbox_mu_;
  std::unordered_map<std::string, std::shared_ptr<DragOutbox>> outboxes_;
};

}  // namespace app::connection
