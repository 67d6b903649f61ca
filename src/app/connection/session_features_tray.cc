#include <utility>

#include "app/connection/session_features.h"
#include "desktop/session/tray/remote_tray.h"

namespace app::connection {

namespace ds = desktop::session;

// The session's remote tray: its icons come to `events` (and from there to
// the event loop's mirrored icons); clicks and menu choices go out on the
// tray service unless the session is read-only.
base::Result<std::shared_ptr<ds::RemoteTray>, std::string> SessionFeatures::open_remote_tray(
    const std::shared_ptr<Connection>& connection, const Offered& offered, bool read_only,
    std::function<void(ds::TrayUpdate)> events) {
  auto sink = std::make_shared<const std::function<void(ds::TrayUpdate)>>(std::move(events));
  auto opened = ds::open_remote_tray(executor_, connection, offered, read_only, std::move(sink));
  if (!opened) return base::make_unexpected(opened.error().text());
  return std::shared_ptr<ds::RemoteTray>(std::move(*opened));
}

}  // namespace app::connection
