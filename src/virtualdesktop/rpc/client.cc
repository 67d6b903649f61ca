/*
 * Runs remote calls over one channel. A call registers a reply sender under a fresh id and queues
 * its request; the driver writes queued requests to the channel and routes each result back by id.
 * The table of pending calls, guarded by a mutex, is shared by callers and driver. An absent
 * table, unlike an empty one, means the connection is lost, and new calls then fail at once.
 * Whoever takes an entry out of the table decides how that call ends, so a call is not both
 * answered and cancelled.
 */
#include "virtualdesktop/rpc/client.h"

#include <sodium.h>

#include <cstdio>
#include <limits>

#include "base/log.h"
#include "base/race.h"
#include "virtualdesktop/transport/framing.h"
#include "virtualdesktop/transport/messages.h"

namespace virtualdesktop::rpc {

namespace {
constexpr std::string_view kLog = "virtualdesktop_rpc::client";
// Added only to the local wait, so that an answer sent near the deadline can still arrive: a call
// with a 10-second timeout waits 15 seconds here, while the request carries 10.
constexpr auto kLocalGrace = std::chrono::seconds(5);
}  // namespace

std::string new_request_id() {
  // The static makes the initialization run once, even when several threads make their first call
  // together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  // These two bytes carry the version and variant of a random (version 4) UUID: 0xAB becomes 0x4B
  // here, and 0xFF becomes 0xBF on the next line. The other bits stay random.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

// The receiver has to be passed to drive; until then requests only collect in the queue.
std::pair<RpcClient, base::Receiver<rv1::ClientMessage>> RpcClient::create() {
  auto [tx, rx] = base::unbounded<rv1::ClientMessage>();
  return {RpcClient(std::make_shared<Shared>(std::move(tx))), std::move(rx)};
}

// Owned by a registered call; a call that ends without its result (given up,
// timed out) leaves the table and tells the remote end with a cancel.
class RpcClient::PendingGuard {
 public:
  PendingGuard(std::shared_ptr<Shared> shared, std::string id) : shared_(std::move(shared)), id_(std::move(id)) {}
  // If the entry is already gone, complete or fail_all_pending has settled the call and no cancel
  // is sent.
  ~PendingGuard() {
    // Declared outside the locked block, so both the cancel and the sender's destruction happen
    // after the mutex is released.
    std::optional<base::ReplySender<Reply>> removed;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->pending) {
        if (auto it = shared_->pending->find(id_); it != shared_->pending->end()) {
          removed = std::move(it->second);
          shared_->pending->erase(it);
        }
      }
    }
    if (removed) {
      rv1::ClientMessage cancel;
      rv1::Cancel body;
      body.request_id = id_;
      cancel.set_cancel(std::move(body));
      (void)shared_->outgoing.send_now(std::move(cancel));
    }
  }
  // A copy would remove the entry and cancel the call while the original still waits.
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  std::string id_;
};

// The parameters are taken by value because they live in the coroutine's frame; the shared state
// thus outlasts the client object that started the call.
base::Task<RpcClient::Reply> RpcClient::call_shared(std::shared_ptr<Shared> shared, std::string method,
                                                    base::Bytes payload,
                                                    std::optional<base::Clock::duration> timeout) {
  std::string id = new_request_id();
  auto [reply_tx, reply_rx] = base::reply_channel<Reply>();
  {
    // Registration comes before sending, so a quick result finds its entry. Checking for the table
    // under the same lock means a call is either in the table that fail_all_pending takes or sees
    // that there is none.
    std::lock_guard lock(shared->mu);
    if (!shared->pending) co_return base::make_unexpected(connection_lost_status());
    (*shared->pending)[id] = std::move(reply_tx);
  }
  // From here on, each way out, including destruction of the suspended task, removes the entry if
  // it is still registered.
  PendingGuard guard(shared, id);

  rv1::Call call;
  call.request_id = id;
  call.method = method;
  call.payload = std::move(payload);
  if (timeout) {
    // Splits the timeout into whole seconds and the rest: 1500 ms becomes 1 second and 500,000,000
    // nanoseconds.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*timeout);
    google::protobuf::Duration d;
    d.seconds = secs.count();
    d.nanos = static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout - secs).count());
    call.timeout = d;
  }
  rv1::ClientMessage message;
  message.set_call(std::move(call));
  if (!shared->outgoing.send_now(std::move(message))) co_return base::make_unexpected(connection_lost_status());

  base::Result<Reply, base::ReplyDropped> got = base::make_unexpected(base::ReplyDropped{});
  constexpr auto kForever = base::Clock::duration::max();
  // The comparison keeps the addition of the grace from overflowing. A timeout within 5 seconds of
  // the maximum is waited for without a local limit, though it is still sent.
  if (timeout && *timeout <= kForever - kLocalGrace) {
    auto limited = co_await base::timeout(*timeout + kLocalGrace, reply_rx.recv());
    if (!limited) {
      co_return base::make_unexpected(RpcError::make(RpcCode::DeadlineExceeded, "DEADLINE_EXCEEDED", method));
    }
    got = std::move(*limited);
  } else {
    got = co_await reply_rx.recv();
  }
  // The sender was dropped without a reply, which callers see as a lost connection.
  if (!got) co_return base::make_unexpected(connection_lost_status());
  co_return std::move(*got);
}

// False means that the id is not in the table. True is returned even if the caller has stopped
// listening. The reply is sent after the lock is released, so waking the caller does not happen
// under the mutex.
bool RpcClient::complete(const std::string& request_id, Reply reply) {
  std::optional<base::ReplySender<Reply>> sender;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->pending) {
      if (auto it = shared_->pending->find(request_id); it != shared_->pending->end()) {
        sender = std::move(it->second);
        shared_->pending->erase(it);
      }
    }
  }
  if (!sender) return false;
  (void)sender->send(std::move(reply));  // dropped when the call has gone
  return true;
}

void RpcClient::deliver_result(rv1::CallResult result) {
  using Case = rv1::CallResult::ResultCase;
  Reply reply = base::make_unexpected(RpcError{});
  switch (result.result_case()) {
    case Case::kPayload:
      reply = *result.payload();
      break;
    case Case::kError:
      reply = base::make_unexpected(decode_status_details(*result.error()));
      break;
    default:
      // A result with neither case set still has to end its call, so it is turned into an error.
      reply = base::make_unexpected(RpcError::make(RpcCode::Internal, "EMPTY_RESULT", "CallResult without a result"));
      break;
  }
  if (!complete(result.request_id, std::move(reply))) {
    // This can happen in normal running, when a result crosses with the cancel of a call that
    // timed out, hence only a debug message.
    base::log::debug(kLog, "result of an unknown call", {{"request_id", result.request_id}});
  }
}

void RpcClient::fail_all_pending() {
  std::optional<std::unordered_map<std::string, base::ReplySender<Reply>>> taken;
  {
    std::lock_guard lock(shared_->mu);
    taken = std::move(shared_->pending);
    // A moved-from optional still holds a value, so without the reset new calls could register in
    // a table that has already been failed.
    shared_->pending.reset();
  }
  if (!taken) return;
  for (auto& [id, sender] : *taken) (void)sender.send(base::make_unexpected(connection_lost_status()));
}

// Holding the client by value keeps the shared state alive until the guard below has failed the
// pending calls.
base::Task<void> RpcClient::drive(RpcClient client, base::Receiver<rv1::ClientMessage> outgoing,
                                  transport::Channel channel) {
  // However the driver ends, even when its task is stopped, no call waits on.
  struct FailOnExit {
    RpcClient& client;
    ~FailOnExit() { client.fail_all_pending(); }
  } fail_on_exit{client};

  auto& receiver = channel.receiver();
  for (;;) {
    // Wait for either source without taking from it, so the losing side of
    // the race never swallows a message; the side looked at first is chosen
    // at random each round.
    auto ready = co_await base::race(base::RaceStart::random, receiver.ready(), outgoing.ready());
    // Index 0 is the channel, the first source given to the race. Readiness is only a hint: if
    // nothing can be taken, the loop waits again.
    if (ready.index() == 0) {
      auto received = receiver.try_receive_message();
      if (!received) continue;
      auto decoded = transport::decode_received<rv1::ServerMessage>(std::move(*received));
      if (!decoded) {
        base::log::debug(kLog, "rpc channel failed", {{"error", decoded.error().text()}});
        co_return;
      }
      if (!*decoded) co_return;  // the channel ended
      if (auto* result = std::get_if<rv1::CallResult>(&(*decoded)->message)) {
        client.deliver_result(std::move(*result));
      }
      continue;
    }

    auto next = outgoing.try_recv();
    if (!next) {
      if (next.error() == base::TryRecvError::closed) co_return;
      continue;
    }
    auto max = channel.sender().max_message_size();
    if (!max) co_return;
    auto frame = transport::encode_frame(*next, *max);
    // A request too large for the channel ends the client like any other
    // failure of its channel: every pending call is lost with it.
    if (!frame) co_return;
    // The write is awaited inside the loop, so no results are read until it finishes.
    if (auto written = co_await channel.write_frame(std::move(*frame)); !written) co_return;
  }
}

}  // namespace virtualdesktop::rpc
