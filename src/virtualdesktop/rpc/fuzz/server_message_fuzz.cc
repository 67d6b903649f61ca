// The remote end's messages on an rpc channel, fed one after another to one
// client with calls waiting: raw calls and typed ones, whose responses are
// decoded as the call's own message. Every call ends exactly once, with what
// its answer held (the payload, the status details as decoded, or the
// response decode's failure), or with "connection lost" when the client
// closes. A status's details read back the same after being written.
//
// Input: records of [selector byte][length u16][ServerMessage bytes]. With
// selector bit 0 set, a call result is given the id of waiting call number
// selector >> 1, so that results reach calls.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/testing/test_runtime.h"
#include "google/protobuf/duration.pb.h"
#include "google/rpc/status.pb.h"
#include "virtualdesktop/rpc/client.h"
#include "virtualdesktop/rpc/status.h"

using namespace virtualdesktop::rpc;

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

using Duration = google::protobuf::Duration;
using Status = google::rpc::Status;

void check_status_round_trip(const Status& status) {
  const RpcError error = decode_status_details(status);
  require(static_cast<std::uint32_t>(error.code) < 17);
  require(decode_status_details(make_rpc_status(error)) == error);
  if (error.retry_delay) require(error.retry_delay->nanos < 1'000'000'000);
  (void)error.text();
}

// What a call's result must be, once a result reached it.
struct Expected {
  std::optional<base::Result<base::Bytes, RpcError>> reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::testing::TestRuntime rt;
  auto [client, outgoing] = RpcClient::create();
  constexpr std::size_t kRaw = 3;
  std::vector<base::JoinHandle<RpcClient::Reply>> raw;
  for (std::size_t i = 0; i < kRaw; ++i) {
    raw.push_back(rt.spawn(client.call_raw("/fuzz.v1.Service/Raw", base::Bytes::copy_from(std::string_view("q")),
                                           std::nullopt)));
  }
  auto durations = rt.spawn(client.call<Duration>("/fuzz.v1.Service/Duration", Duration{1, 0}, std::nullopt));
  auto statuses = rt.spawn(client.call<Status>("/fuzz.v1.Service/Status", Status{}, std::nullopt));
  rt.run_until_idle();
  std::vector<std::string> ids;
  while (auto m = outgoing.try_recv()) {
    if (const auto* call = m->call()) ids.push_back(call->request_id);
  }
  require(ids.size() == kRaw + 2);
  std::vector<Expected> expected(ids.size());

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t selector = data[at];
    const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
    auto message = rv1::ServerMessage::decode(base::Bytes::copy_from(std::span(data + at + 3, length)));
    at += 3 + length;
    if (!message) continue;
    auto* result = std::get_if<rv1::CallResult>(&message->message);
    if (result == nullptr) continue;
    if ((selector & 1) != 0) result->request_id = ids[(selector >> 1) % ids.size()];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] != result->request_id || expected[i].reply) continue;
      if (const auto* p = result->payload()) expected[i].reply = *p;
      else if (const auto* s = result->error()) expected[i].reply = base::make_unexpected(decode_status_details(*s));
      else expected[i].reply = base::make_unexpected(RpcError::make(RpcCode::Internal, "EMPTY_RESULT", ""));
    }
    if (const auto* s = result->error()) check_status_round_trip(*s);
    client.deliver_result(std::move(*result));
    rt.run_until_idle();
  }
  client.fail_all_pending();
  rt.run_until_idle();

  const auto lost = connection_lost_status();
  for (std::size_t i = 0; i < kRaw; ++i) {
    require(raw[i].is_finished());
    auto got = **rt.run(raw[i].join());
    const auto& want = expected[i].reply;
    if (!want) {
      require(!got && got.error() == lost);
    } else if (*want) {
      require(got && *got == **want);
    } else if (want->error().reason == "EMPTY_RESULT") {
      require(!got && got.error().reason == "EMPTY_RESULT");
    } else {
      require(!got && got.error() == want->error());
    }
  }
  require(durations.is_finished() && statuses.is_finished());
  auto typed = [&](auto& handle, std::size_t i, auto decode) {
    auto got = **rt.run(handle.join());
    const auto& want = expected[i].reply;
    if (!want) {
      require(!got && got.error() == lost);
    } else if (*want) {
      // A payload reaches the call as its decoded response or as BAD_RESPONSE.
      auto decoded = decode(**want);
      require(got.has_value() == decoded.has_value());
      if (got) require(*got == *decoded);
      else require(got.error().code == RpcCode::Internal && got.error().reason == "BAD_RESPONSE");
    } else if (want->error().reason != "EMPTY_RESULT") {
      require(!got && got.error() == want->error());
    }
  };
  typed(durations, kRaw, [](const base::Bytes& b) { return Duration::decode(b); });
  typed(statuses, kRaw + 1, [](const base::Bytes& b) { return Status::decode(b); });
  return 0;
}
