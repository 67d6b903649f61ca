#pragma once

// How every JSON resource of the three services is read and written.
//
// A resource type describes itself once, next to its declaration, with a
// `describe` function found by argument-dependent lookup:
//
//   struct DesktopState { std::string display; DesktopMode mode{}; };
//   constexpr auto describe(std::type_identity<DesktopState>) {
//     return json::record("DesktopState", json::field("display", &DesktopState::display),
//                         json::field("mode", &DesktopState::mode));
//   }
//
// and an enumeration lists its wire names in the order of its enumerators:
//
//   enum class DesktopMode { desktop, seamless };
//   constexpr auto describe(std::type_identity<DesktopMode>) {
//     return json::enumeration<DesktopMode>("DesktopMode", "desktop", "seamless");
//   }
//
// Fields are listed in declaration order, which for these services is the
// byte order of the keys (checked at compile time); it is the order of the
// array form, the order in which missing keys are reported and the order in
// which keys are written. A field of type std::optional<...> is optional
// (absent or null read as absent, left out when written); every other field is
// required and refuses null.
//
// Then, for any described type T:
//   from_json<T>(text)  -> base::Result<T, JsonError>: a whole body
//   read(reader, value) -> bool: a nested value at the reader's position
//   to_json(value)      -> std::string: compact JSON
//   write(writer, value)
//
// Field kinds: std::string (text), bool (flag), std::int64_t, std::uint64_t,
// base::Uuid (the four UUID forms; written lower-case hyphenated),
// base::Timestamp (RFC 3339 with offsets), base::Bytes (canonical standard
// Base64), std::vector<E> (list), std::optional<E>, and described records and
// enumerations.

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/bytes.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "base/uuid.h"
#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"

namespace json {

// ---- descriptions ----

template <typename T, typename M>
struct Field {
  std::string_view key;
  M T::*member;
};

template <typename T, typename M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member};
}

template <typename T, typename... M>
struct RecordSpec {
  std::string_view name;
  std::tuple<Field<T, M>...> fields;
};

template <typename T, typename... M>
constexpr RecordSpec<T, M...> record(std::string_view name, Field<T, M>... fields) {
  return {name, {fields...}};
}

template <typename E, std::size_t N>
struct EnumSpec {
  std::string_view name;
  std::array<std::string_view, N> names;
};

template <typename E, typename... S>
constexpr EnumSpec<E, sizeof...(S)> enumeration(std::string_view name, S... names) {
  return {name, {std::string_view(names)...}};
}

namespace detail {

template <typename T>
struct is_record_spec : std::false_type {};
template <typename T, typename... M>
struct is_record_spec<RecordSpec<T, M...>> : std::true_type {};

template <typename T>
struct is_enum_spec : std::false_type {};
template <typename E, std::size_t N>
struct is_enum_spec<EnumSpec<E, N>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
using spec_type = decltype(describe(std::type_identity<T>{}));

}  // namespace detail

template <typename T>
concept Record = requires { describe(std::type_identity<T>{}); } &&
                 detail::is_record_spec<detail::spec_type<T>>::value;

template <typename T>
concept Enumeration = std::is_enum_v<T> && requires { describe(std::type_identity<T>{}); } &&
                      detail::is_enum_spec<detail::spec_type<T>>::value;

template <typename T>
inline constexpr auto spec_of = describe(std::type_identity<T>{});

// How one kind of value is read and written; specialised below for every kind.
template <typename T>
struct Codec;

// ---- entry points ----

template <typename T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

template <typename T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// Reads a whole body: exactly one value, white space around it. On failure
// nothing of the value is returned.
template <typename T>
base::Result<T, JsonError> from_json(std::string_view text) {
  Reader r(text);
  T value{};
  if (!Codec<T>::read(r, value) || !r.finish()) {
    assert(r.failed());
    return base::make_unexpected(r.take_error());
  }
  return value;
}

template <typename T>
std::string to_json(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return std::move(w).take();
}

// The wire name of an enumeration value (for query strings and logs).
template <Enumeration E>
constexpr std::string_view name_of(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < spec_of<E>.names.size() ? spec_of<E>.names[i] : std::string_view();
}

// ---- scalar kinds ----

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Reader& r, std::int64_t& out) { return r.read_i64(out); }
  static void write(Writer& w, std::int64_t v) { w.integer(v); }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& r, std::uint64_t& out) { return r.read_u64(out); }
  static void write(Writer& w, std::uint64_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<base::Uuid> {
  static bool read(Reader& r, base::Uuid& out) {
    std::string_view text;
    if (!r.read_string_view(text, "a UUID string")) return false;
    auto parsed = base::Uuid::parse(text);
    if (!parsed) return r.fail(JsonError::Kind::identifier, std::move(parsed.error().message));
    out = *parsed;
    return true;
  }
  static void write(Writer& w, const base::Uuid& v) { w.string(v.to_string()); }
};

template <>
struct Codec<base::Timestamp> {
  static bool read(Reader& r, base::Timestamp& out) {
    std::string_view text;
    if (!r.read_string_view(text, "an RFC 3339 date-time string")) return false;
    auto parsed = base::parse_rfc3339(text);
    if (!parsed) return r.fail(JsonError::Kind::timestamp, std::move(parsed.error().message));
    out = *parsed;
    return true;
  }
  static void write(Writer& w, const base::Timestamp& v) { w.string(base::format_rfc3339(v)); }
};

// Byte strings travel as canonical standard Base64.
template <>
struct Codec<base::Bytes> {
  static bool read(Reader& r, base::Bytes& out) {
    std::string_view text;
    if (!r.read_string_view(text, "a base64 string")) return false;
    auto decoded = base::decode_base64(text);
    if (!decoded) {
      return r.fail(JsonError::Kind::base64, "invalid base64: " + decoded.error().message);
    }
    out = std::move(*decoded);
    return true;
  }
  static void write(Writer& w, const base::Bytes& v) { w.string(base::encode_base64(v.span())); }
};

// ---- lists and optional values ----

template <typename E>
struct Codec<std::vector<E>> {
  static bool read(Reader& r, std::vector<E>& out) {
    if (r.peek() != Reader::Next::array) return r.fail_unexpected("a sequence");
    out.clear();
    return r.read_array([&](std::size_t) {
      out.emplace_back();
      return Codec<E>::read(r, out.back());
    });
  }
  static void write(Writer& w, const std::vector<E>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) w.raw(',');
      Codec<E>::write(w, v[i]);
    }
    w.raw(']');
  }
};

// Absent values are never written: records leave the member out, so there is
// no writer here.
template <typename E>
struct Codec<std::optional<E>> {
  static bool read(Reader& r, std::optional<E>& out) {
    bool was_null;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<E>::read(r, *out);
  }
};

// ---- enumerations ----

template <Enumeration E>
struct Codec<E> {
  static constexpr const auto& spec = spec_of<E>;
  static constexpr std::size_t N = spec.names.size();

  static std::string description() { return "enum " + std::string(spec.name); }

  // A JSON string holding a name, or an object whose one member has a name as
  // key and null as value.
  static bool read(Reader& r, E& out) {
    switch (r.peek()) {
      case Reader::Next::string: {
        std::string_view text;
        return r.read_string_view(text) && match(r, text, out);
      }
      case Reader::Next::object: {
        std::size_t members = 0;
        if (!r.read_object([&](std::string_view key) {
              if (members++ > 0) {
                return r.fail(JsonError::Kind::wrong_type,
                              "invalid type: map with more than one member, expected " +
                                  description());
              }
              if (!match(r, key, out)) return false;
              bool was_null;
              if (!r.read_null_if_present(was_null)) return false;
              return was_null || r.fail_unexpected("null");
            })) {
          return false;
        }
        if (members == 0) {
          return r.fail(JsonError::Kind::wrong_type,
                        "invalid type: empty map, expected " + description());
        }
        return true;
      }
      default:
        return r.fail_unexpected(description());
    }
  }

  static void write(Writer& w, E v) { w.string(name_of(v)); }

 private:
  static bool match(Reader& r, std::string_view text, E& out) {
    for (std::size_t i = 0; i < N; ++i) {
      if (spec.names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    }
    std::string m = "unknown variant `" + detail::cut_for_message(text) + "`, expected ";
    if (N == 1) {
      m += "`" + std::string(spec.names[0]) + "`";
    } else if (N == 2) {
      m += "`" + std::string(spec.names[0]) + "` or `" + std::string(spec.names[1]) + "`";
    } else {
      m += "one of ";
      for (std::size_t i = 0; i < N; ++i) {
        if (i) m += ", ";
        m += "`" + std::string(spec.names[i]) + "`";
      }
    }
    return r.fail(JsonError::Kind::unknown_variant, std::move(m));
  }
};

// ---- records ----

template <Record T>
struct Codec<T> {
  static constexpr const auto& spec = spec_of<T>;
  static constexpr std::size_t N = std::tuple_size_v<decltype(spec.fields)>;

  static constexpr std::array<std::string_view, N> keys =
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, N>{std::get<I>(spec.fields).key...};
      }(std::make_index_sequence<N>{});

  template <std::size_t I>
  using member_type =
      std::remove_cvref_t<decltype(std::declval<T&>().*(std::get<I>(spec.fields).member))>;

  static constexpr std::uint64_t required = []<std::size_t... I>(std::index_sequence<I...>) {
    std::uint64_t bits = 0;
    ((bits |= detail::is_optional<member_type<I>>::value ? 0 : std::uint64_t{1} << I), ...);
    return bits;
  }(std::make_index_sequence<N>{});

  static_assert(N > 0 && N <= 64, "a record has 1 to 64 fields");
  static_assert(
      [] {
        for (std::size_t i = 1; i < N; ++i) {
          if (!(keys[i - 1] < keys[i])) return false;
        }
        for (auto k : keys) {
          for (char c : k) {
            if (c < 0x20 || c == '"' || c == '\\' || static_cast<unsigned char>(c) >= 0x80) {
              return false;
            }
          }
        }
        return true;
      }(),
      "keys are plain ASCII and listed in byte order");

  static std::string description() { return "struct " + std::string(spec.name); }
  static std::string array_description() {
    return description() + " with " + std::to_string(N) + (N == 1 ? " element" : " elements");
  }

  static bool read(Reader& r, T& out) {
    switch (r.peek()) {
      case Reader::Next::object:
        return read_object_form(r, out);
      case Reader::Next::array:
        return read_array_form(r, out);
      default:
        return r.fail_unexpected(description());
    }
  }

  static void write(Writer& w, const T& v) {
    w.raw('{');
    bool first = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (write_member<I>(w, v, first), ...);
    }(std::make_index_sequence<N>{});
    w.raw('}');
  }

 private:
  static constexpr std::size_t index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] == key) return i;
    }
    return N;
  }

  static bool read_field(Reader& r, T& out, std::size_t index) {
    bool ok = false;
    // Stops at the field whose position is `index`.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I &&
              (ok = Codec<member_type<I>>::read(r, out.*(std::get<I>(spec.fields).member)), true)) ||
             ...);
    }(std::make_index_sequence<N>{});
    return ok;
  }

  static bool read_object_form(Reader& r, T& out) {
    std::uint64_t seen = 0;
    if (!r.read_object([&](std::string_view key) {
          std::size_t i = index_of(key);
          if (i == N) return r.skip_value();
          std::uint64_t bit = std::uint64_t{1} << i;
          if (seen & bit) return r.fail_duplicate(key);
          seen |= bit;
          return read_field(r, out, i);
        })) {
      return false;
    }
    if (std::uint64_t missing = required & ~seen) {
      return r.fail_missing(keys[static_cast<std::size_t>(std::countr_zero(missing))]);
    }
    return true;
  }

  // The values of the fields in declaration order, without keys.
  static bool read_array_form(Reader& r, T& out) {
    std::size_t count = 0;
    if (!r.read_array(
            [&](std::size_t i) {
              if (i >= N) {
                return r.fail_at_next(JsonError::Kind::trailing_content, "trailing characters");
              }
              return read_field(r, out, i);
            },
            &count)) {
      return false;
    }
    if (count < N) {
      return r.fail(JsonError::Kind::wrong_length,
                    "invalid length " + std::to_string(count) + ", expected " + array_description());
    }
    return true;
  }

  template <std::size_t I>
  static void write_member(Writer& w, const T& v, bool& first) {
    const auto& value = v.*(std::get<I>(spec.fields).member);
    using M = member_type<I>;
    if constexpr (detail::is_optional<M>::value) {
      if (!value) return;
      write_key(w, keys[I], first);
      Codec<typename M::value_type>::write(w, *value);
    } else {
      write_key(w, keys[I], first);
      Codec<M>::write(w, value);
    }
  }

  static void write_key(Writer& w, std::string_view key, bool& first) {
    if (!first) w.raw(',');
    first = false;
    w.raw('"');
    w.raw(key);
    w.raw("\":");
  }
};

}  // namespace json

// A resource header declares, and its library's source file defines, the
// compiled codec of each type that travels as a whole body, so that callers do
// not each compile the readers again.
#define NORLA_JSON_EXTERN_CODEC(T) extern template struct ::json::Codec<T>
#define NORLA_JSON_DEFINE_CODEC(T) template struct ::json::Codec<T>
