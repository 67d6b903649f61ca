/*
 * Builds the messages that start and cancel a call on a service channel. make_call draws a fresh
 * id and hands it to call_message; a cancellation must carry that same id to name its call. The
 * sole failure comes from the random source and is returned, so no call goes out with a
 * predictable id.
 */
#include "norla/proto/rpc/rpc_call.h"

#include <openssl/rand.h>

#include <utility>

#include "base/uuid.h"

namespace norla::proto::rpc {

std::string method_path(std::string_view service, std::string_view method) {
  std::string path;
  // The 2 is for the two slashes.
  path.reserve(service.size() + method.size() + 2);
  path += '/';
  path += service;
  path += '/';
  path += method;
  return path;
}

std::string uuid_v4_text(std::array<std::uint8_t, 16> random) {
  // Keeps the low 4 bits and sets the high ones to 4, the version: ff becomes 4f.
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  // Keeps the low 6 bits and sets the top two to 10, the variant: ff becomes bf.
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return base::Uuid(random).to_string();
}

base::Result<std::string, RandomSourceError> random_request_id() {
  std::array<std::uint8_t, 16> random{};
  // RAND_bytes returns 1 on success alone; on any other result the buffer must not be used.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return base::make_unexpected(RandomSourceError{std::string(kRandomSourceFailedText)});
  }
  return uuid_v4_text(random);
}

pb::ClientMessage call_message(std::string request_id, std::string method, base::Bytes payload) {
  pb::ClientMessage msg;
  auto& call = msg.set_call();
  call.request_id = std::move(request_id);
  call.method = std::move(method);
  call.payload = std::move(payload);
  auto& timeout = call.timeout.emplace();
  timeout.seconds = kCallTimeout.count();
  timeout.nanos = 0;
  return msg;
}

base::Result<pb::ClientMessage, RandomSourceError> make_call(std::string method,
                                                             base::Bytes payload) {
  auto id = random_request_id();
  if (!id) return base::make_unexpected(std::move(id.error()));
  return call_message(std::move(*id), std::move(method), std::move(payload));
}

pb::ClientMessage cancel_message(std::string request_id) {
  pb::ClientMessage msg;
  msg.set_cancel().request_id = std::move(request_id);
  return msg;
}

}  // namespace norla::proto::rpc
