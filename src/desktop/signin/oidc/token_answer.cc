/*
 * Reads the token endpoint's JSON bodies in one pass, without building a document tree. Each
 * public reader gives `read_flat_object` a table of fields; the parser's events then drive
 * `FlatObjectReader`, which stores the values by table position. `depth_` and `current_` tell
 * whether an event is the value of a listed key or part of something to skip. The first fault
 * stops the parse and is kept in `error_`, and `finish` turns the state into values or a
 * description.
 */
#include "desktop/signin/oidc/token_answer.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <variant>

namespace desktop_signin {
namespace {

using json = nlohmann::json;

enum class Kind { text, unsigned_integer };

// The position in the table is also the index of the field's value and of its seen flag. A field
// that is not required may be null as well as absent.
struct FieldSpec {
  std::string_view name;
  Kind kind;
  bool required;
};

using FieldValue = std::variant<std::monostate, std::string, std::uint64_t>;

// Reads one JSON object whose keys of interest hold scalars, skipping every
// other key with its value, whatever it holds.
class FlatObjectReader final : public nlohmann::json_sax<json> {
 public:
  explicit FlatObjectReader(std::span<const FieldSpec> fields) : fields_(fields), values_(fields.size()), seen_(fields.size()) {}

  // An accepted null stores the empty alternative, the same as an absent key, but the key still
  // counts as seen, so repeating it is refused.
  bool null() override { return scalar("null", [](const FieldSpec& f) { return !f.required; }, FieldValue{}); }
  bool boolean(bool v) override { return mismatch(v ? "boolean `true`" : "boolean `false`"); }
  // The parser reports integers with a minus sign here and the others as unsigned, so an integer
  // for a u64 field is out of range rather than of the wrong type.
  bool number_integer(number_integer_t v) override {
    if (!at_field()) return skip_scalar();
    if (spec().kind == Kind::unsigned_integer) {
      return fail("invalid value: integer `" + std::to_string(v) + "`, expected u64 for `" +
                  std::string(spec().name) + "`");
    }
    return mismatch("integer `" + std::to_string(v) + "`");
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!at_field()) return skip_scalar();
    if (spec().kind != Kind::unsigned_integer) return mismatch("integer `" + std::to_string(v) + "`");
    return store(FieldValue{std::uint64_t{v}});
  }
  // Integers too large for 64 bits arrive here too: 18446744073709551616 is refused as a floating
  // point value, quoted as written in `raw`.
  bool number_float(number_float_t, const string_t& raw) override {
    return mismatch("floating point `" + raw + "`");
  }
  bool string(string_t& v) override {
    if (!at_field()) return skip_scalar();
    if (spec().kind != Kind::text) return mismatch("string");
    return store(FieldValue{std::move(v)});
  }
  bool binary(binary_t&) override { return mismatch("binary"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    // A listed key holds a scalar only; under other keys the object is entered and its contents
    // are skipped.
    if (at_field()) return mismatch("map");
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Back at depth 1, the value of an ignored key is complete. For {"x":{"a":[1]}} the depth goes
    // 1, 2, 3, 2, 1, 0.
    if (depth_ == 1) current_ = kNone;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected a JSON object");
    if (at_field()) return mismatch("sequence");
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (depth_ == 1) current_ = kNone;
    return true;
  }
  bool key(string_t& k) override {
    // Keys inside skipped values do not count, so a nested "access_token" neither fills the field
    // nor counts as a duplicate.
    if (depth_ != 1) return true;
    current_ = kUnknown;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == k) {
        // Only listed keys are checked; an ignored key may repeat.
        if (seen_[i]) return fail("duplicate field `" + k + "`");
        seen_[i] = true;
        current_ = i;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    return fail(what);
  }

  base::Result<std::vector<FieldValue>, std::string> finish(bool parsed) {
    // Comes first because a fault found by a handler also makes the parse return false, and its
    // text says more than "invalid JSON".
    if (!error_.empty()) return base::make_unexpected(error_);
    if (!parsed) return base::make_unexpected(std::string("invalid JSON"));
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].required && !seen_[i]) {
        return base::make_unexpected("missing field `" + std::string(fields_[i].name) + "`");
      }
    }
    return std::move(values_);
  }

 private:
  // Marks for `current_`: no key awaits its value, or the key is not in the table. Both lie far
  // above the index of a field.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-2);

  // Must hold before `spec()` is called, since the marks are not valid indexes.
  bool at_field() const { return depth_ == 1 && current_ != kNone && current_ != kUnknown; }
  const FieldSpec& spec() const { return fields_[current_]; }

  bool skip_scalar() {
    if (depth_ == 0) return fail("invalid type: scalar, expected a JSON object");
    // Deeper scalars leave `current_` alone; it is reset when the enclosing container closes back
    // to depth 1.
    if (depth_ == 1) current_ = kNone;
    return true;
  }
  template <typename Allowed>
  bool scalar(std::string_view what, Allowed allowed, FieldValue v) {
    if (!at_field()) return skip_scalar();
    if (!allowed(spec())) return mismatch(std::string(what));
    return store(std::move(v));
  }
  bool mismatch(const std::string& what) {
    // Lets handlers such as `boolean` call this directly: a value outside a listed field is
    // skipped, not refused.
    if (!at_field()) return skip_scalar();
    std::string expected = spec().kind == Kind::text ? "a string" : "u64";
    return fail("invalid type: " + what + ", expected " + expected + " for `" + std::string(spec().name) + "`");
  }
  bool store(FieldValue v) {
    values_[current_] = std::move(v);
    current_ = kNone;
    return true;
  }
  bool fail(std::string text) {
    // Keeps the first text; returning false tells the parser to stop.
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  std::span<const FieldSpec> fields_;
  std::vector<FieldValue> values_;
  std::vector<bool> seen_;
  std::size_t depth_ = 0;
  std::size_t current_ = kNone;
  std::string error_;
};

base::Result<std::vector<FieldValue>, std::string> read_flat_object(std::string_view body,
                                                                   std::span<const FieldSpec> fields) {
  // The library takes a NUL byte for the end of the input and would read
  // what comes before it alone; JSON text holds no NUL byte.
  if (auto nul = body.find('\0'); nul != std::string_view::npos) {
    return base::make_unexpected("parse error at byte " + std::to_string(nul) + ": a NUL byte is not JSON");
  }
  FlatObjectReader reader(fields);
  // The last argument makes the parse strict: after the object only whitespace may follow, so `{}
  // x` is an error.
  bool parsed = json::sax_parse(body.begin(), body.end(), &reader, nlohmann::detail::input_format_t::json, true);
  return reader.finish(parsed);
}

std::optional<std::string> text_or_none(FieldValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}

}  // namespace

base::Result<TokenResponse, std::string> read_token_response(std::string_view body) {
  static constexpr std::array<FieldSpec, 3> kFields{{
      {"access_token", Kind::text, true},
      {"expires_in", Kind::unsigned_integer, true},
      {"refresh_token", Kind::text, false},
  }};
  auto values = read_flat_object(body, kFields);
  if (!values) return base::make_unexpected(std::move(values.error()));
  TokenResponse out;
  // `std::get` cannot throw here: a required field was seen, is not null and was stored only as
  // its table's kind. The indexes follow the order of `kFields`.
  out.access_token = std::get<std::string>((*values)[0]);
  out.expires_in = std::get<std::uint64_t>((*values)[1]);
  out.refresh_token = text_or_none((*values)[2]);
  return out;
}

base::Result<TokenErrorResponse, std::string> read_token_error_response(std::string_view body) {
  static constexpr std::array<FieldSpec, 2> kFields{{
      {"error", Kind::text, true},
      {"error_description", Kind::text, false},
  }};
  auto values = read_flat_object(body, kFields);
  if (!values) return base::make_unexpected(std::move(values.error()));
  TokenErrorResponse out;
  // Index 0 is the required "error", so it holds a string once the read has succeeded.
  out.error = std::get<std::string>((*values)[0]);
  out.error_description = text_or_none((*values)[1]);
  return out;
}

}  // namespace desktop_signin
