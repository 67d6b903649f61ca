#pragma once

// What the drop target of a session window tells its session about a local
// drag over that window: the drag's declaration (its data and files), then
// the drag channel's messages, and the end of a drag that was not dropped.
// The host carries them to the session's drag channel.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/data/drag/drag_channel.h"
#include "desktop/session/data/lease/data_lease.h"
#include "desktop/session/data/source/data_source.h"
#include "desktop/session/data/status.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "marquen/norla/virtualdesktop/datatransfer/v1/datatransfer.pb.h"

namespace desktop::seamless {

namespace data = desktop::session::data;
namespace dtv1 = ::marquen::norla::virtualdesktop::datatransfer::v1;

// The paths of the files a drop carries, for the session's file offer. The
// paths are checked local files and folders; a drop without any has none.
using DroppedFileSource = desktop::session::DroppedFiles;

// A drag of another of our sessions, as it describes itself to a drop
// target: the media types its session offers and the source that reads
// them from that session.
struct OwnDragOffer {
  std::vector<std::string> mime_types;
  std::shared_ptr<data::DataSource> source;
};

namespace drop_event {
struct Declare {
  std::shared_ptr<data::RemoteSourceStatus> status;
  std::string drag_id;
  std::vector<std::string> mime_types;
  std::shared_ptr<data::DataSource> source;
  std::shared_ptr<DroppedFileSource> files;  // null: the drag carries no files
  data::DataLease lease;                      // ends with the drag unless it was dropped
};
struct Enter { dtv1::DragEnter message; };
struct Position { dtv1::DragPosition message; };
struct Leave { dtv1::DragLeave message; };
struct Drop { dtv1::DragDrop message; };
// The drag ended here without a drop; for a drop the session did not take,
// why.
struct Forget {
  std::string drag_id;
  std::optional<data::Status> error = std::nullopt;
};
}  // namespace drop_event

using DropEvent = std::variant<drop_event::Declare, drop_event::Enter, drop_event::Position, drop_event::Leave,
                               drop_event::Drop, drop_event::Forget>;

// Sending never blocks; once the session is gone events are dropped.
using DropEventSink = std::function<void(DropEvent)>;

}  // namespace desktop::seamless
