#pragma once

// The machine side of a session's remote tray, for tests: the tray channel
// reports a given set of icons; the tray service
// answers GetTrayMenu from a table of menus by parent id, takes clicks and
// menu choices, and records every call; it can also stay silent, answer with
// bytes that are no answer, or make up a menu whose every submenu names a
// further one.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/async.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"
#include "marquen/norla/virtualdesktop/tray/v1/tray.pb.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/connection.h"

namespace norla::testing::agent {

struct TrayMachine {
  // GetTrayMenu answers by parent id; an unknown parent is NotFound.
  std::map<std::int32_t, ::marquen::norla::virtualdesktop::tray::v1::GetTrayMenuResponse> menus;
  // Every GetTrayMenu answer holds one visible item with an unread submenu.
  bool endless_menu = false;
  // Calls are taken and never answered.
  bool silent = false;
  // Answers with bytes that decode as no answer message.
  bool garbage = false;
  // The failure of these methods (by path), when set.
  std::map<std::string, virtualdesktop::rpc::RpcError> failures;
  // Told each menu item chosen, once its choice is answered.
  std::function<void(std::int32_t menu_item_id)> on_menu_event;

  std::mutex mu;
  std::vector<::marquen::norla::rpc::v1::Call> calls;  // in arrival order
};

// The machine's side of the tray channel: reports each icon in turn, then
// keeps the channel open until the other side ends it.
base::Task<void> publish_tray_icons(virtualdesktop::transport::Channel channel,
                                    std::vector<::marquen::norla::virtualdesktop::tray::v1::TrayIcon> icons);

// Serves one accepted tray service channel until it ends.
base::Task<void> serve_tray_service(virtualdesktop::transport::Channel channel, std::shared_ptr<TrayMachine> machine);

}  // namespace norla::testing::agent
