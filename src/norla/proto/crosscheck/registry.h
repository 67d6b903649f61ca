#pragma once

// The record types a cross-check knows, by full message name, each with the
// three operations the check needs. Test-only.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "norla/proto/crosscheck/reflection.h"

namespace norla::proto::crosscheck {

struct Converter {
  // Decodes `wire` with our codec (from a shared buffer or from a plain
  // span) and writes the record into `out`; the decode error's text on failure.
  std::function<std::optional<std::string>(std::span<const std::uint8_t> wire, bool shared,
                                           PbMessage& out)>
      decode_into;
  // Converts `in` to our record and encodes it; reports encoded_len().
  std::function<std::string(const PbMessage& in, std::size_t& encoded_len)> encode_from;
  // Converts `in` to our record, encodes and decodes it again; what differs, if anything.
  std::function<std::optional<std::string>(const PbMessage& in)> self_round_trip;
};

class Registry {
 public:
  void add(std::string full_name, std::string file, Converter c) {
    files_.insert(std::move(file));
    by_name_.insert_or_assign(std::move(full_name), std::move(c));
  }
  const Converter* find(std::string_view full_name) const {
    auto it = by_name_.find(full_name);
    return it == by_name_.end() ? nullptr : &it->second;
  }
  bool covers_file(std::string_view file) const { return files_.count(file) != 0; }

 private:
  std::map<std::string, Converter, std::less<>> by_name_;
  std::set<std::string, std::less<>> files_;
};

template <typename T>
Converter converter_for(void (*to)(const T&, PbMessage&), void (*from)(const PbMessage&, T&)) {
  Converter c;
  c.decode_into = [to](std::span<const std::uint8_t> wire, bool shared,
                       PbMessage& out) -> std::optional<std::string> {
    auto r = shared ? T::decode(base::Bytes::copy_from(wire)) : T::decode(wire);
    if (!r) return r.error().text();
    to(*r, out);
    return std::nullopt;
  };
  c.encode_from = [from](const PbMessage& in, std::size_t& encoded_len) {
    T v;
    from(in, v);
    encoded_len = v.encoded_len();
    base::BytesMut out;
    out.push_back(0xAB);  // encode appends: what was there stays
    v.encode(out);
    // A clobbered first byte shows as a length mismatch.
    if (out.data()[0] != 0xAB) encoded_len = static_cast<std::size_t>(-1);
    return std::string(reinterpret_cast<const char*>(out.data()) + 1, out.size() - 1);
  };
  c.self_round_trip = [from](const PbMessage& in) -> std::optional<std::string> {
    T v;
    from(in, v);
    base::Bytes wire = v.encode();
    auto back = T::decode(wire);
    if (!back) return "our own encoding does not decode: " + back.error().text();
    if (!(*back == v)) {
      return "our own encoding decodes to another record:\n  " + v.debug_text() + "\n  " +
             back->debug_text();
    }
    return std::nullopt;
  };
  return c;
}

}  // namespace norla::proto::crosscheck
