/*
 * Connects a session's remote tray with a local sink in both directions. Opening it starts a
 * detached reader that turns each frame of the tray channel into an update, while user requests go
 * out as RPC calls, each in a detached task that reports through the same sink. Updates from the
 * reader keep the channel's order, but results of requests can fall anywhere between them.
 */
#include "desktop/session/tray/remote_tray.h"

#include <utility>

#include "base/log.h"
#include "base/task.h"
#include "desktop/session/channels/service_channels.h"
#include "desktop/session/images/image_cache.h"
#include "desktop/session/tray/tray_images.h"
#include "norla/proto/tray/tray_icon.h"
#include "virtualdesktop/transport/messages.h"

namespace desktop::session {

namespace transport = virtualdesktop::transport;
namespace rpc = virtualdesktop::rpc;
namespace tray = norla::proto::tray;

namespace {

constexpr std::string_view kLog = "desktop_session::tray";

void deliver(const TraySink& sink, TrayUpdate update) { (*sink)(std::move(update)); }

// An answer without a layout counts as an empty menu, not as an error.
base::Result<trayv1::MenuItem, rpc::RpcError> menu_of(base::Result<trayv1::GetTrayMenuResponse, rpc::RpcError> r) {
  if (!r) return base::make_unexpected(std::move(r.error()));
  return r->layout ? std::move(*r->layout) : trayv1::MenuItem{};
}

base::Task<base::Result<trayv1::MenuItem, rpc::RpcError>> get_tray_menu(const rpc::RpcClient& client,
                                                                       std::uint64_t tray_icon_id,
                                                                       std::int32_t parent_id) {
  co_return menu_of(co_await client.call<trayv1::GetTrayMenuResponse>(tray::kGetTrayMenuPath,
                                                                       tray::menu_request(tray_icon_id, parent_id),
                                                                       rpc::kCallTimeout));
}

// The whole menu: the root, then every visible submenu that came without its
// items, last found first, one call after the other.
base::Task<base::Result<trayv1::MenuItem, rpc::RpcError>> read_menu(const rpc::RpcClient& client,
                                                                   std::uint64_t tray_icon_id) {
  auto root = co_await get_tray_menu(client, tray_icon_id, 0);
  if (!root) co_return root;
  // Holds child indices from the root, not pointers, which would dangle when a `children` vector
  // is replaced. The path {2, 0} means the first child of the root's third child.
  std::vector<std::vector<std::size_t>> pending;
  std::vector<std::size_t> path;
  collect_unloaded_submenus(*root, path, pending);
  std::size_t calls = 1;
  while (!pending.empty()) {
    path = std::move(pending.back());
    pending.pop_back();
    trayv1::MenuItem* item = &*root;
    // Each path is walked again from the root. One that no longer leads to an item is skipped
    // without costing a call.
    bool leads = true;
    for (std::size_t i : path) {
      if (i >= item->children.size()) {
        leads = false;
        break;
      }
      item = &item->children[i];
    }
    if (!leads) continue;
    // Checked only when another call is needed. The root's call counts as the first, so 63
    // submenus still fit under a limit of 64, and one more fails the whole read instead of
    // returning a partial menu.
    if (calls == kMaxMenuCalls) {
      co_return base::make_unexpected(rpc::RpcError::make(
          rpc::RpcCode::ResourceExhausted, "MENU_TOO_LARGE",
          "the menu needs more than " + std::to_string(kMaxMenuCalls) + " GetTrayMenu calls"));
    }
    ++calls;
    auto submenu = co_await get_tray_menu(client, tray_icon_id, item->menu_item_id);
    if (!submenu) co_return base::make_unexpected(std::move(submenu.error()));
    // `item` still points into `root`: nothing changed the tree since the walk.
    item->children = std::move(submenu->children);
    // `path` still leads to `item`, so the new paths start at the root as well. Only entries below
    // `item` are looked at, so a submenu that came back empty is not queued again.
    collect_unloaded_submenus(*item, path, pending);
  }
  co_return root;
}

}  // namespace

// If child 1 is an unloaded submenu and child 2 is loaded but its child 0 is not, the result is
// {1} and {2, 0}. An invisible child is skipped with everything below it. `path` is restored
// before returning.
void collect_unloaded_submenus(const trayv1::MenuItem& item, std::vector<std::size_t>& path,
                               std::vector<std::vector<std::size_t>>& out) {
  for (std::size_t i = 0; i < item.children.size(); ++i) {
    const auto& child = item.children[i];
    if (!child.visible) continue;
    path.push_back(i);
    if (child.has_submenu && child.children.empty()) {
      out.push_back(path);
    } else {
      collect_unloaded_submenus(child, path, out);
    }
    path.pop_back();
  }
}

// The arguments are taken by value because the detached task may outlive its caller. A click or
// choice that succeeds sends nothing to the sink, whereas a menu read delivers its result either
// way.
base::Task<void> run_tray_request(rpc::RpcClient client, TraySink sink, TrayRequest request) {
  if (auto* click = std::get_if<tray_request::Click>(&request)) {
    trayv1::ClickTrayIconRequest call;
    call.tray_icon_id = click->tray_icon_id;
    call.click = static_cast<trayv1::TrayClick>(click->click);
    call.icon_area = click->icon_area;
    auto answer =
        co_await client.call<trayv1::ClickTrayIconResponse>(tray::kClickTrayIconPath, call, rpc::kCallTimeout);
    if (answer) {
      base::log::debug(kLog, tray::kClickTakenText,
                       {{"tray_icon_id", click->tray_icon_id}, {"revision", answer->revision}});
    } else {
      deliver(sink, tray_update::RequestFailed{click->tray_icon_id, std::move(answer.error())});
    }
  } else if (auto* choose = std::get_if<tray_request::Choose>(&request)) {
    auto answer = co_await client.call<trayv1::SendTrayMenuEventResponse>(
        tray::kSendTrayMenuEventPath, tray::menu_event_request(choose->tray_icon_id, choose->menu_item_id),
        rpc::kCallTimeout);
    if (!answer) deliver(sink, tray_update::RequestFailed{choose->tray_icon_id, std::move(answer.error())});
  } else {
    const std::uint64_t id = std::get<tray_request::ReadMenu>(request).tray_icon_id;
    deliver(sink, tray_update::MenuRead{id, co_await read_menu(client, id)});
  }
}

void SessionRemoteTray::spawn_request(TrayRequest request) {
  if (!rpc_) return;
  // The task gets its own copies of the client and the sink, so it can finish after this object is
  // gone.
  base::spawn_detached(executor_, run_tray_request(*rpc_, sink_, std::move(request)));
}

TrayRead read_tray_frame(ImageCache& cache, transport::Received received) {
  auto message = transport::decode_received<trayv1::ServerMessage>(std::move(received));
  if (!message || !*message) return TrayReadEnd{};
  if (auto* icon = (*message)->tray_icon()) {
    // The pictures are resolved while the icon still sits in the message; the log entry also comes
    // before the move, which may leave the icon's strings empty.
    resolve_tray_icon_images(cache, *icon);
    base::log::debug(kLog, "a tray icon of the session",
                     {{"tray_icon_id", icon->tray_icon_id},
                      {"item_id", icon->item_id},
                      {"protocol", static_cast<std::int32_t>(icon->protocol)},
                      {"has_menu", icon->has_menu}});
    return TrayUpdate(tray_update::IconChanged{std::move(*icon)});
  }
  if (auto* removed = (*message)->tray_icon_removed()) {
    return TrayUpdate(tray_update::IconRemoved{removed->tray_icon_id});
  }
  // Menu changes are read when the user asks for the menu.
  return std::monostate{};
}

base::Task<void> read_tray_channel(transport::Channel channel, TraySink sink) {
  // One cache serves the whole channel and is kept from frame to frame. Only this task uses it.
  ImageCache cache;
  for (;;) {
    auto read = read_tray_frame(cache, co_await channel.receive_message());
    if (std::holds_alternative<TrayReadEnd>(read)) co_return;
    // A frame that gives nothing falls through, and the next one is read.
    if (auto* update = std::get_if<TrayUpdate>(&read)) deliver(sink, std::move(*update));
  }
}

base::Result<std::shared_ptr<SessionRemoteTray>, transport::TransportError> open_remote_tray(
    const base::Executor& executor, const std::shared_ptr<transport::Connection>& connection,
    const std::unordered_set<std::string>& offered, bool read_only, TraySink sink) {
  // No tray is a success holding a null pointer, so callers have to check the pointer as well as
  // the result.
  if (!offered.count(std::string(tray::kChannelType))) {
    base::log::debug(kLog, tray::kNoTrayText);
    return std::shared_ptr<SessionRemoteTray>();
  }
  std::optional<rpc::RpcClient> client;
  if (!read_only && offered.count(std::string(tray::kServiceChannelType))) {
    auto service = connection->open_channel(tray::kServiceChannelType);
    if (!service) return base::make_unexpected(std::move(service.error()));
    client = spawn_rpc_client(executor, std::move(*service));
  }
  auto channel = connection->open_channel(tray::kChannelType);
  // The service client is still a local here, so returning the error drops it as well.
  if (!channel) return base::make_unexpected(std::move(channel.error()));
  // The reader gets a copy of the sink, so this has to come before the sink is moved into the tray
  // object. The reader does not depend on that object and runs until the channel ends.
  base::spawn_detached(executor, read_tray_channel(std::move(*channel), sink));
  return std::make_shared<SessionRemoteTray>(executor, std::move(sink), std::move(client));
}

}  // namespace desktop::session
