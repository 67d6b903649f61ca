#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "desktop/session/images/image_cache.h"
#include "desktop/session/seamless/neighbours/neighbours.h"
#include "virtualdesktop/rpc/client.h"
#include "virtualdesktop/transport/connection.h"

namespace desktop::session {

// Where a tray's updates go; called from several tasks at once.
using TraySink = std::shared_ptr<const std::function<void(TrayUpdate)>>;

// One ReadMenu makes at most this many GetTrayMenu calls: each answer may
// name further submenus to fetch, so a remote menu must not be able to keep
// a request (and its memory) growing without end.
inline constexpr std::size_t kMaxMenuCalls = 64;

// The remote tray of one session: its updates go to the sink, and user
// actions on its mirrored icons go out on the tray service, each as a task
// of its own. Without an rpc client (a read-only session, or no tray
// service) every request is dropped.
class SessionRemoteTray final : public RemoteTray {
 public:
  SessionRemoteTray(base::Executor executor, TraySink sink, std::optional<virtualdesktop::rpc::RpcClient> rpc)
      : executor_(std::move(executor)), sink_(std::move(sink)), rpc_(std::move(rpc)) {}

  void spawn_request(TrayRequest request) override;
  bool has_rpc() const { return rpc_.has_value(); }

 private:
  base::Executor executor_;
  TraySink sink_;
  std::optional<virtualdesktop::rpc::RpcClient> rpc_;
};

// Opens the tray service (unless read-only or not offered) and then the tray
// channel, and starts the tray channel's reader. A session that offers no
// tray gets no tray and one debug line "the session offers no tray"; a
// channel that does not open is the error, and then nothing stays open.
base::Result<std::shared_ptr<SessionRemoteTray>, virtualdesktop::transport::TransportError> open_remote_tray(
    const base::Executor& executor, const std::shared_ptr<virtualdesktop::transport::Connection>& connection,
    const std::unordered_set<std::string>& offered, bool read_only, TraySink sink);

// What one frame of the tray channel gives: an update for the sink, nothing
// (a menu change, a notice, a message without content), or the end of
// reading (the channel's end, a receive failure, a message that does not
// decode).
struct TrayReadEnd {};
using TrayRead = std::variant<std::monostate, TrayUpdate, TrayReadEnd>;
TrayRead read_tray_frame(ImageCache& cache, virtualdesktop::transport::Received received);

// Reads the tray channel until it ends or fails, handing each icon's record
// (pictures resolved) and each removal to the sink, in order.
base::Task<void> read_tray_channel(virtualdesktop::transport::Channel channel, TraySink sink);

// Carries out one request and hands its outcome to the sink: the menu that
// was read (or why not), or the failure of a click or a choice.
base::Task<void> run_tray_request(virtualdesktop::rpc::RpcClient rpc, TraySink sink, TrayRequest request);

// The paths (child indices from `item`) of the visible submenus below `item`
// that came without their items, depth first; `path` leads to `item`.
void collect_unloaded_submenus(const trayv1::MenuItem& item, std::vector<std::size_t>& path,
                               std::vector<std::vector<std::size_t>>& out);

}  // namespace desktop::session
