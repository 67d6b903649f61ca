#pragma once

// Everything a generated .pb.h needs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "norla/proto/box.h"
#include "norla/proto/debug_text.h"
#include "norla/proto/decode_error.h"
#include "norla/proto/decoder.h"
#include "norla/proto/wire.h"

namespace norla::proto {

// The two decode entry points of every message type: from a shared buffer
// (bytes fields keep referring to it) and from a plain span (bytes fields copy).
template <typename M>
base::Result<M, DecodeError> decode_message(const base::Bytes& buf) {
  M m;
  Decoder d(buf.span(), &buf);
  if (!m.merge_fields(d, d.end(), kRecursionLimit)) return base::make_unexpected(d.take_error());
  return m;
}

template <typename M>
base::Result<M, DecodeError> decode_message(std::span<const std::uint8_t> buf) {
  M m;
  Decoder d(buf, nullptr);
  if (!m.merge_fields(d, d.end(), kRecursionLimit)) return base::make_unexpected(d.take_error());
  return m;
}

template <typename M>
void encode_message(const M& m, base::BytesMut& out) {
  std::size_t n = m.encoded_len();
  std::uint8_t* p = out.extend(n);
  m.encode_raw(p);
}

template <typename M>
base::Bytes encode_message(const M& m) {
  base::BytesMut out(m.encoded_len());
  encode_message(m, out);
  return std::move(out).freeze();
}

}  // namespace norla::proto
