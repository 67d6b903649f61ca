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

#include "base/async.h"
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

// Offers a local drag's files through the session's file transfers.
using DragFileOffer =
    std::function<base::Task<base::Result<fv1::FileTransferOffer, std::string>>(std::shared_ptr<ds::DroppedFiles>)>;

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
// through `open_files` (when set) before the answer reaches `events`. Files
// that cannot be opened leave the drag to its formats.
base::Task<void> answer_host(data::RemoteDragAnswer answer, std::shared_ptr<RemoteDragSources> sources,
                             OfferFilesOpener open_files, std::function<void(ds::DragSourceAnswer)> events);

class SessionDragLink final : public ds::DragLink {
 public:
  // `offer_files` null: the session takes no files.
  SessionDragLink(base::Executor executor, std::shared_ptr<data::DragChannel> channel,
                  std::shared_ptr<RemoteDragSources> sources, DragFileOffer offer_files);

  base::Task<void> handle_drag_request(ds::DragRequest request) override;

  // The local drags the session's data reads are served from.
  const std::shared_ptr<data::DragTable>& offered() const { return offered_; }

 private:
  base::Task<void> start(ds::drag_detail::Start start);
  void forget_local(const std::string& drag_id);
  void complete_drop(const std::string& drag_id);
  base::Task<void> send(dtv1::DragClientMessage message, std::uint32_t kind);

  base::Executor executor_;
  std::shared_ptr<data::DragChannel> channel_;
  std::shared_ptr<RemoteDragSources> sources_;
  DragFileOffer offer_files_;
  std::shared_ptr<data::DragTable> offered_ = std::make_shared<data::DragTable>();
};

}  // namespace app::connection
