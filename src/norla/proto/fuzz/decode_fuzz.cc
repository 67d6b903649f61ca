// Decodes arbitrary bytes as each message type below. A decode may fail, but
// it must not crash or trip a sanitizer, both entry points must agree, and a
// decoded record must encode to exactly encoded_len() bytes that decode to a
// record encoding the same bytes again.
//
// To fuzz another type, add it to the list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codectest/v1/codectest.pb.h"
#include "marquen/norla/control/v1/control.pb.h"
#include "marquen/norla/privilege/v1/privilege.pb.h"
#include "marquen/norla/session/v1/session.pb.h"
#include "marquen/norla/transport/v1/transport.pb.h"

namespace {

template <typename... Ts>
struct TypeList {};

using Fuzzed = TypeList<marquen::norla::transport::v1::Packet,
                        marquen::norla::control::v1::Authorization,
                        marquen::norla::session::v1::ServerMessage,
                        codectest::v1::Lists,
                        codectest::v1::Node,
                        marquen::norla::privilege::v1::ServerMessage,
                        marquen::norla::privilege::v1::PrivilegeRequest>;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename M>
void fuzz_one(std::span<const std::uint8_t> data) {
  auto from_span = M::decode(data);
  auto from_bytes = M::decode(base::Bytes::copy_from(data));
  check(from_span.has_value() == from_bytes.has_value());
  if (!from_span) {
    check(from_span.error() == from_bytes.error());
    check(!from_span.error().text().empty());
    return;
  }
  base::Bytes first = from_span->encode();
  check(first.size() == from_span->encoded_len());
  check(from_bytes->encode() == first);
  auto again = M::decode(first);
  check(again.has_value());
  check(again->encode() == first);
  (void)from_span->debug_text();
}

template <typename... Ts>
void fuzz_all(std::span<const std::uint8_t> data, TypeList<Ts...>) {
  (fuzz_one<Ts>(data), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_all(std::span<const std::uint8_t>(data, size), Fuzzed{});
  return 0;
}
