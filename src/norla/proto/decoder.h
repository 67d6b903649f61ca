#pragma once

// The decoding half of the wire runtime. Generated `merge_field` functions
// call into `Decoder` for every field; all reads return false on failure and
// leave the reason in the decoder, so the hot path carries a bool instead of
// a Result. Each enclosing field adds its (message, field) pair as the
// failure travels outwards.
//
// Reads are bounded by the end of the whole buffer, not by the enclosing
// message's length: a nested message whose fields run past its length is
// noticed when it ends ("delimited length exceeded"), while running past the
// end of the buffer is "buffer underflow" or "invalid varint".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "norla/proto/box.h"
#include "norla/proto/decode_error.h"
#include "norla/proto/utf8.h"
#include "norla/proto/wire.h"

namespace norla::proto {

// Message levels a decode may descend below the top-level message.
inline constexpr int kRecursionLimit = 100;

// The memory a decode may add in elements of repeated fields and map
// entries: a fixed allowance plus a multiple of the input's size. An empty
// entry of a repeated message field takes two bytes on the wire but a whole
// record in memory, so without a budget a peer's 1 MiB could become hundreds
// of megabytes. Every well-formed element costs at least one input byte, and
// no scalar element is larger than 8 bytes nor a string's record larger than
// 32, so real messages stay far inside it.
inline constexpr std::size_t kDecodeMemoryAllowance = 64 * 1024;
inline constexpr std::size_t kDecodeMemoryPerInputByte = 16;

class Decoder {
 public:
  // `owner`, when not null, holds exactly `buf`; bytes fields then share it
  // instead of copying.
  Decoder(std::span<const std::uint8_t> buf, const base::Bytes* owner)
      : p_(buf.data()),
        end_(buf.data() + buf.size()),
        owner_(owner),
        memory_left_(kDecodeMemoryAllowance + kDecodeMemoryPerInputByte * buf.size()) {}

  // Takes `n` bytes of the decode's memory budget.
  bool charge(std::size_t n) {
    if (n > memory_left_) return fail("decoded message exceeds its memory budget");
    memory_left_ -= n;
    return true;
  }

  const std::uint8_t* pos() const { return p_; }
  const std::uint8_t* end() const { return end_; }

  // Reads a key and checks it: above 32 bits, wire type 6 or 7 and field
  // number 0 are failures.
  bool read_key(std::uint32_t& field, WireType& wire_type) {
    if (p_ < end_ && *p_ < 0x80) {
      std::uint32_t key = *p_++;
      // A one-byte key can only be wrong by its wire type or a zero field.
      if ((key & 7) < 6 && key >= 8) {
        field = key >> 3;
        wire_type = static_cast<WireType>(key & 7);
        return true;
      }
      return check_key(key, field, wire_type);
    }
    std::uint64_t key;
    if (!read_varint_slow(key)) return false;
    return check_key(key, field, wire_type);
  }

  bool read_varint(std::uint64_t& v) {
    if (p_ < end_ && *p_ < 0x80) {
      v = *p_++;
      return true;
    }
    return read_varint_slow(v);
  }

  bool read_fixed32(std::uint32_t& v) {
    if (end_ - p_ < 4) return fail("buffer underflow");
    v = static_cast<std::uint32_t>(p_[0]) | static_cast<std::uint32_t>(p_[1]) << 8 |
        static_cast<std::uint32_t>(p_[2]) << 16 | static_cast<std::uint32_t>(p_[3]) << 24;
    p_ += 4;
    return true;
  }

  bool read_fixed64(std::uint64_t& v) {
    if (end_ - p_ < 8) return fail("buffer underflow");
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p_[i];
    p_ += 8;
    return true;
  }

  // Reads a length and yields where the delimited value ends.
  bool read_limit(const std::uint8_t*& limit) {
    std::uint64_t len;
    if (!read_varint(len)) return false;
    if (len > static_cast<std::uint64_t>(end_ - p_)) return fail("buffer underflow");
    limit = p_ + len;
    return true;
  }

  // A nested value must end exactly at its limit.
  bool finish_delimited(const std::uint8_t* limit) {
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
  }

  bool read_string(std::string& out) {
    const std::uint8_t* limit;
    if (!read_limit(limit)) return false;
    std::span<const std::uint8_t> s(p_, limit);
    if (!is_valid_utf8(s)) {
      out.clear();
      return fail("invalid string value: data is not UTF-8 encoded");
    }
    out.assign(reinterpret_cast<const char*>(p_), s.size());
    p_ = limit;
    return true;
  }

  // The same checks as read_string; the value stays in the buffer.
  bool read_string_view(std::string_view& out) {
    const std::uint8_t* limit;
    if (!read_limit(limit)) return false;
    std::span<const std::uint8_t> s(p_, limit);
    if (!is_valid_utf8(s)) return fail("invalid string value: data is not UTF-8 encoded");
    out = std::string_view(reinterpret_cast<const char*>(p_), s.size());
    p_ = limit;
    return true;
  }

  bool read_bytes(base::Bytes& out) {
    const std::uint8_t* limit;
    if (!read_limit(limit)) return false;
    std::span<const std::uint8_t> s(p_, limit);
    // Sharing the received buffer: a value covering all of it is the buffer itself.
    out = owner_ != nullptr ? owner_->slice_ref(s) : base::Bytes::copy_from(s);
    p_ = limit;
    return true;
  }

  // Passes over an unknown field by its wire type; a group is skipped up to
  // its matching end with one level less of budget.
  bool skip_field(std::uint32_t field, WireType wire_type, int budget);

  bool check_wire_type(WireType got, WireType expected) {
    if (got == expected) return true;
    return fail_wire_type(got, expected);
  }

  bool fail(std::string_view description) {
    error_ = DecodeError(std::string(description));
    return false;
  }
  bool fail_wire_type(WireType got, WireType expected);
  bool fail_recursion() { return fail("recursion limit reached"); }

  // Records the field a failure happened in; always false so that generated
  // code can write `return merge(...) || d.add_context(...)`.
  bool add_context(std::string_view message, std::string_view field) {
    error_.push(message, field);
    return false;
  }

  DecodeError take_error() { return std::move(error_); }

 private:
  bool read_varint_slow(std::uint64_t& v);
  bool check_key(std::uint64_t key, std::uint32_t& field, WireType& wire_type);

  const std::uint8_t* p_;
  const std::uint8_t* end_;
  const base::Bytes* owner_;
  std::size_t memory_left_;
  DecodeError error_;
};

// Appends a default element to a repeated field, charged to the budget; the
// caller merges the occurrence into back().
template <typename V>
bool add_element(Decoder& d, V& v) {
  if (!d.charge(sizeof(typename V::value_type))) return false;
  v.emplace_back();
  return true;
}

// Scalar kinds with their wire form; `T` is the in-memory type (an enum
// class for enum fields).
enum class Scalar {
  Int32, Int64, UInt32, UInt64, SInt32, SInt64, Bool, Enum,
  Fixed32, Fixed64, SFixed32, SFixed64, Float, Double,
};

template <Scalar K>
struct ScalarCodec {
  static constexpr WireType kWireType =
      (K == Scalar::Fixed64 || K == Scalar::SFixed64 || K == Scalar::Double)
          ? WireType::SixtyFourBit
      : (K == Scalar::Fixed32 || K == Scalar::SFixed32 || K == Scalar::Float)
          ? WireType::ThirtyTwoBit
          : WireType::Varint;

  template <typename T>
  static bool is_default(const T& v) {
    if constexpr (K == Scalar::Float) {
      return float_bits(v) == 0;  // -0.0 is written, so its sign survives
    } else if constexpr (K == Scalar::Double) {
      return double_bits(v) == 0;
    } else {
      return v == T{};
    }
  }

  // The varint (or fixed) value written for `v`.
  template <typename T>
  static std::uint64_t wire_value(const T& v) {
    if constexpr (K == Scalar::Int32 || K == Scalar::Enum) {
      return sign_extend32(static_cast<std::int32_t>(v));
    } else if constexpr (K == Scalar::SInt32) {
      return zigzag_encode32(v);
    } else if constexpr (K == Scalar::SInt64) {
      return zigzag_encode64(v);
    } else if constexpr (K == Scalar::Bool) {
      return v ? 1 : 0;
    } else if constexpr (K == Scalar::Float) {
      return float_bits(v);
    } else if constexpr (K == Scalar::Double) {
      return double_bits(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }

  template <typename T>
  static std::size_t size(const T& v) {
    if constexpr (kWireType == WireType::SixtyFourBit) {
      return 8;
    } else if constexpr (kWireType == WireType::ThirtyTwoBit) {
      return 4;
    } else if constexpr (K == Scalar::Bool) {
      return 1;
    } else {
      return varint_size(wire_value(v));
    }
  }

  template <typename T>
  static std::uint8_t* write(std::uint8_t* p, const T& v) {
    if constexpr (kWireType == WireType::SixtyFourBit) {
      return write_fixed64(p, wire_value(v));
    } else if constexpr (kWireType == WireType::ThirtyTwoBit) {
      return write_fixed32(p, static_cast<std::uint32_t>(wire_value(v)));
    } else {
      return write_varint(p, wire_value(v));
    }
  }

  // Reads one value of the right wire type; a varint keeps its low 32 bits
  // for 32-bit kinds.
  template <typename T>
  static bool read(Decoder& d, T& out) {
    if constexpr (kWireType == WireType::SixtyFourBit) {
      std::uint64_t raw;
      if (!d.read_fixed64(raw)) return false;
      if constexpr (K == Scalar::Double) {
        out = std::bit_cast<double>(raw);
      } else {
        out = static_cast<T>(raw);
      }
    } else if constexpr (kWireType == WireType::ThirtyTwoBit) {
      std::uint32_t raw;
      if (!d.read_fixed32(raw)) return false;
      if constexpr (K == Scalar::Float) {
        out = std::bit_cast<float>(raw);
      } else {
        out = static_cast<T>(raw);
      }
    } else {
      std::uint64_t raw;
      if (!d.read_varint(raw)) return false;
      if constexpr (K == Scalar::Bool) {
        out = raw != 0;
      } else if constexpr (K == Scalar::SInt32) {
        out = zigzag_decode32(static_cast<std::uint32_t>(raw));
      } else if constexpr (K == Scalar::SInt64) {
        out = zigzag_decode64(raw);
      } else if constexpr (K == Scalar::Int32 || K == Scalar::Enum) {
        out = static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(raw)));
      } else {
        out = static_cast<T>(raw);
      }
    }
    return true;
  }

  template <typename T>
  static bool merge(Decoder& d, T& out, WireType wire_type, int /*budget*/) {
    return d.check_wire_type(wire_type, kWireType) && read(d, out);
  }

  // A repeated field takes single elements and packed runs alike.
  template <typename T>
  static bool merge_repeated(Decoder& d, std::vector<T>& out, WireType wire_type) {
    if (wire_type == WireType::LengthDelimited) {
      const std::uint8_t* limit;
      if (!d.read_limit(limit)) return false;
      if constexpr (kWireType == WireType::SixtyFourBit) {
        out.reserve(out.size() + static_cast<std::size_t>(limit - d.pos()) / 8);
      } else if constexpr (kWireType == WireType::ThirtyTwoBit) {
        out.reserve(out.size() + static_cast<std::size_t>(limit - d.pos()) / 4);
      }
      while (d.pos() < limit) {
        T v{};
        if (!read(d, v) || !d.charge(sizeof(T))) return false;
        out.push_back(v);
      }
      return d.finish_delimited(limit);
    }
    if (!d.check_wire_type(wire_type, kWireType)) return false;
    T v{};
    if (!read(d, v) || !d.charge(sizeof(T))) return false;
    out.push_back(v);
    return true;
  }

  template <typename T>
  static std::size_t packed_size(const std::vector<T>& v) {
    if constexpr (kWireType == WireType::SixtyFourBit) {
      return v.size() * 8;
    } else if constexpr (kWireType == WireType::ThirtyTwoBit) {
      return v.size() * 4;
    } else if constexpr (K == Scalar::Bool) {
      return v.size();
    } else {
      std::size_t n = 0;
      for (const auto& e : v) n += size(e);
      return n;
    }
  }
};

struct StringCodec {
  static constexpr WireType kWireType = WireType::LengthDelimited;
  static bool is_default(const std::string& v) { return v.empty(); }
  static std::size_t size(const std::string& v) { return varint_size(v.size()) + v.size(); }
  static std::uint8_t* write(std::uint8_t* p, const std::string& v) {
    p = write_varint(p, v.size());
    return write_raw(p, v.data(), v.size());
  }
  static bool merge(Decoder& d, std::string& out, WireType wire_type, int /*budget*/) {
    return d.check_wire_type(wire_type, kWireType) && d.read_string(out);
  }
};

struct BytesCodec {
  static constexpr WireType kWireType = WireType::LengthDelimited;
  static bool is_default(const base::Bytes& v) { return v.empty(); }
  static std::size_t size(const base::Bytes& v) { return varint_size(v.size()) + v.size(); }
  static std::uint8_t* write(std::uint8_t* p, const base::Bytes& v) {
    p = write_varint(p, v.size());
    return write_raw(p, v.data(), v.size());
  }
  static bool merge(Decoder& d, base::Bytes& out, WireType wire_type, int /*budget*/) {
    return d.check_wire_type(wire_type, kWireType) && d.read_bytes(out);
  }
};

// Nested messages: `budget` is the budget of the level holding the field;
// the nested fields are read with one less.
template <typename M>
struct MessageCodec {
  static constexpr WireType kWireType = WireType::LengthDelimited;
  static bool is_default(const M& v) { return v == M{}; }
  static std::size_t size(const M& v) {
    std::size_t n = v.encoded_len();
    return varint_size(n) + n;
  }
  static std::uint8_t* write(std::uint8_t* p, const M& v) {
    p = write_varint(p, v.encoded_len());
    return v.encode_raw(p);
  }
  static bool merge(Decoder& d, M& out, WireType wire_type, int budget) {
    if (!d.check_wire_type(wire_type, kWireType)) return false;
    if (budget == 0) return d.fail_recursion();
    const std::uint8_t* limit;
    if (!d.read_limit(limit)) return false;
    return out.merge_fields(d, limit, budget - 1) && d.finish_delimited(limit);
  }
};

// One map entry (key field 1, value field 2) is a nested message level of
// its own; a later entry with the same key replaces the earlier one.
template <typename KeyCodec, typename ValueCodec, typename Map>
bool merge_map_entry(Decoder& d, Map& out, WireType wire_type, int budget) {
  if (!d.check_wire_type(wire_type, WireType::LengthDelimited)) return false;
  if (budget == 0) return d.fail_recursion();
  const std::uint8_t* limit;
  if (!d.read_limit(limit)) return false;
  typename Map::key_type key{};
  typename Map::mapped_type value{};
  while (d.pos() < limit) {
    std::uint32_t field;
    WireType wt;
    if (!d.read_key(field, wt)) return false;
    bool ok = field == 1   ? KeyCodec::merge(d, key, wt, budget - 1)
              : field == 2 ? ValueCodec::merge(d, value, wt, budget - 1)
                           : d.skip_field(field, wt, budget - 1);
    if (!ok) return false;
  }
  if (!d.finish_delimited(limit)) return false;
  // A map node holds its key, its value and about four pointers.
  if (!out.contains(key) && !d.charge(sizeof(key) + sizeof(value) + 4 * sizeof(void*))) return false;
  out.insert_or_assign(std::move(key), std::move(value));
  return true;
}

template <typename KeyCodec, typename ValueCodec, typename K, typename V>
std::size_t map_entry_len(const K& key, const V& value) {
  std::size_t n = 0;
  if (!KeyCodec::is_default(key)) n += 1 + KeyCodec::size(key);
  if (!ValueCodec::is_default(value)) n += 1 + ValueCodec::size(value);
  return n;
}

template <typename KeyCodec, typename ValueCodec, typename K, typename V>
std::uint8_t* write_map_entry(std::uint8_t* p, const K& key, const V& value) {
  p = write_varint(p, map_entry_len<KeyCodec, ValueCodec>(key, value));
  if (!KeyCodec::is_default(key)) {
    *p++ = static_cast<std::uint8_t>(make_key(1, KeyCodec::kWireType));
    p = KeyCodec::write(p, key);
  }
  if (!ValueCodec::is_default(value)) {
    *p++ = static_cast<std::uint8_t>(make_key(2, ValueCodec::kWireType));
    p = ValueCodec::write(p, value);
  }
  return p;
}

// The value a singular message field merges into: created from its default
// on the first occurrence, merged into afterwards.
template <typename T>
T& present(std::optional<T>& v) {
  if (!v) v.emplace();
  return *v;
}
template <typename T>
T& present(Box<T>& v) {
  if (!v) v.emplace();
  return *v;
}

// The alternative `I` of a oneof: kept when it is already the one held (so
// the new occurrence merges into it), otherwise started from its default.
template <std::size_t I, typename... Ts>
auto& select(std::variant<Ts...>& v) {
  if (v.index() != I) v.template emplace<I>();
  return std::get<I>(v);
}

}  // namespace norla::proto
