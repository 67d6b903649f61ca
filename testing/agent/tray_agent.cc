/*
 * Pushes a list of tray icons over one channel and answers tray calls over another, with behaviour
 * taken from a TrayMachine shared with the test. For each call the serving loop records it, works
 * out the answer and copies the callback under the machine's mutex, then sends the answer and runs
 * the callback with the mutex released.
 */
#include "testing/agent/tray_agent.h"

#include <string_view>

#include "virtualdesktop/transport/messages.h"

namespace norla::testing::agent {

namespace transport = virtualdesktop::transport;
namespace rpc = virtualdesktop::rpc;
namespace rv1 = ::marquen::norla::rpc::v1;
namespace tv1 = ::marquen::norla::virtualdesktop::tray::v1;

namespace {

constexpr std::string_view kGetTrayMenu = "/marquen.norla.virtualdesktop.tray.v1.TrayService/GetTrayMenu";
constexpr std::string_view kSendTrayMenuEvent = "/marquen.norla.virtualdesktop.tray.v1.TrayService/SendTrayMenuEvent";

// Runs with m.mu held by the caller. The checks are ordered, so silent wins over failures, and
// failures over garbage; nullopt means that no reply is sent.
std::optional<rv1::CallResult> answer(TrayMachine& m, const rv1::Call& call) {
  rv1::CallResult result;
  result.request_id = call.request_id;
  if (m.silent) return std::nullopt;
  if (auto f = m.failures.find(call.method); f != m.failures.end()) {
    result.set_error(rpc::make_rpc_status(f->second));
    return result;
  }
  if (m.garbage) {
    // Set as a payload, not an error, so the call itself succeeds and the trouble shows only when
    // the client decodes the answer.
    result.set_payload(base::Bytes::copy_from(std::string_view("\x0a\x05\x01", 3)));
    return result;
  }
  // Every method except GetTrayMenu lands here, unknown paths included.
  if (call.method != kGetTrayMenu) {
    tv1::ClickTrayIconResponse revision;  // the same shape as a menu event's answer
    revision.revision = 9;
    result.set_payload(revision.encode());
    return result;
  }
  auto request = tv1::GetTrayMenuRequest::decode(call.payload);
  if (!request) {
    result.set_error(rpc::make_rpc_status(rpc::RpcError::make(rpc::RpcCode::InvalidArgument, "", "bad request")));
    return result;
  }
  if (m.endless_menu) {
    tv1::MenuItem next;
    // Each answer names a new parent: asking for 0 offers item 1, asking for 1 offers item 2, so a
    // client that follows submenus never reaches a leaf.
    next.menu_item_id = request->parent_id + 1;
    next.visible = true;
    next.has_submenu = true;
    tv1::GetTrayMenuResponse r;
    r.layout.emplace().children.push_back(next);
    result.set_payload(r.encode());
    return result;
  }
  auto menu = m.menus.find(request->parent_id);
  if (menu == m.menus.end()) {
    result.set_error(rpc::make_rpc_status(rpc::RpcError::make(rpc::RpcCode::NotFound, "", "no such menu")));
    return result;
  }
  result.set_payload(menu->second.encode());
  return result;
}

}  // namespace

base::Task<void> publish_tray_icons(transport::Channel channel, std::vector<tv1::TrayIcon> icons) {
  for (auto& icon : icons) {
    tv1::ServerMessage out;
    out.set_tray_icon(std::move(icon));
    if (!co_await transport::send_message(channel.sender(), out)) co_return;
  }
  // Nothing is read from the client: this only waits for the end.
  for (;;) {
    auto m = co_await channel.receive_message();
    if (!m || !*m) co_return;
  }
}

base::Task<void> serve_tray_service(transport::Channel channel, std::shared_ptr<TrayMachine> machine) {
  for (;;) {
    auto m = co_await transport::receive_decoded<rv1::ClientMessage>(channel.receiver());
    if (!m || !*m) co_return;
    const auto* call = (*m)->call();
    if (!call) continue;
    std::optional<rv1::CallResult> result;
    std::function<void(std::int32_t)> chosen;
    {
      // The scope ends before the next co_await, so the mutex is never held while the coroutine is
      // suspended.
      std::lock_guard lock(machine->mu);
      machine->calls.push_back(*call);
      result = answer(*machine, *call);
      chosen = machine->on_menu_event;
    }
    if (!result) continue;
    // Read before the result is moved into the outgoing message.
    const bool answered = !result->has_error();
    rv1::ServerMessage out;
    out.set_call_result(std::move(*result));
    if (!co_await transport::send_message(channel.sender(), out)) co_return;
    // Runs after the send, so a test that is told of a choice knows its answer went out first.
    // Calls answered with an error don't reach the callback.
    if (answered && chosen && call->method == kSendTrayMenuEvent) {
      if (auto event = tv1::SendTrayMenuEventRequest::decode(call->payload)) chosen(event->menu_item_id);
    }
  }
}

}  // namespace norla::testing::agent
