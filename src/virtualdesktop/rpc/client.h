#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/async.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/oneshot.h"
#include "base/queue.h"
#include "base/result.h"
#include "marquen/norla/rpc/v1/rpc.pb.h"
#include "virtualdesktop/rpc/status.h"
#include "virtualdesktop/transport/connection.h"

namespace virtualdesktop::rpc {

namespace rv1 = ::marquen::norla::rpc::v1;

// The timeout the session features give their calls.
inline constexpr auto kCallTimeout = std::chrono::seconds(40);

// Request/response calls over one channel. Any number of calls may wait at
// once; answers arrive in any order and are matched by request id. One
// driver task (`drive`) alone reads and writes the channel.
class RpcClient {
 public:
  using Reply = base::Result<base::Bytes, RpcError>;

  // A client and the receiving end of its outgoing queue, for the driver.
  static std::pair<RpcClient, base::Receiver<rv1::ClientMessage>> create();

  // Calls `method` ("/package.Service/Method") with `request`. With a timeout
  // the remote end is told it and the local wait lasts five seconds longer;
  // a call given up before its answer sends a cancel.
  // The request is encoded at once; the call itself runs when awaited.
  template <typename Response, typename Request>
  base::Task<base::Result<Response, RpcError>> call(std::string_view method, const Request& request,
                                                    std::optional<base::Clock::duration> timeout = kCallTimeout) const {
    return call_decoded<Response>(shared_, std::string(method), request.encode(), timeout);
  }

  // The untyped call: the encoded request in, the encoded response out.
  base::Task<Reply> call_raw(std::string method, base::Bytes payload,
                             std::optional<base::Clock::duration> timeout) const {
    return call_shared(shared_, std::move(method), std::move(payload), timeout);
  }

  // Driver side: hands one received result to its call.
  void deliver_result(rv1::CallResult result);
  // Driver side: closes the client; every waiting and later call gets "connection lost".
  void fail_all_pending();

  // Runs the channel of this client until it ends or fails: writes the
  // queued calls and cancels in order and delivers the results. Then fails
  // every pending call with "connection lost".
  static base::Task<void> drive(RpcClient client, base::Receiver<rv1::ClientMessage> outgoing,
                                transport::Channel channel);

 private:
  struct Shared {
    explicit Shared(base::Sender<rv1::ClientMessage> tx) : outgoing(std::move(tx)) {}
    base::Sender<rv1::ClientMessage> outgoing;
    std::mutex mu;
    // Closed (nothing) once the driver stopped.
    std::optional<std::unordered_map<std::string, base::ReplySender<Reply>>> pending{std::in_place};
  };
  class PendingGuard;

  explicit RpcClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  template <typename Response>
  static base::Task<base::Result<Response, RpcError>> call_decoded(std::shared_ptr<Shared> shared, std::string method,
                                                                   base::Bytes payload,
                                                                   std::optional<base::Clock::duration> timeout) {
    auto reply = co_await call_shared(shared, method, std::move(payload), timeout);
    if (!reply) co_return base::make_unexpected(std::move(reply.error()));
    auto decoded = Response::decode(*reply);
    if (!decoded) {
      co_return base::make_unexpected(
          RpcError::make(RpcCode::Internal, "BAD_RESPONSE", method + ": " + decoded.error().text()));
    }
    co_return std::move(*decoded);
  }
  static base::Task<Reply> call_shared(std::shared_ptr<Shared> shared, std::string method, base::Bytes payload,
                                       std::optional<base::Clock::duration> timeout);
  // Completes one pending call with `reply`; false when it is not pending.
  bool complete(const std::string& request_id, Reply reply);

  std::shared_ptr<Shared> shared_;
};

// A random version-4 UUID in its 36-character lower-case form.
std::string new_request_id();

}  // namespace virtualdesktop::rpc
