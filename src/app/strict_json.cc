#include "app/strict_json.h"

#include <algorithm>
#include <vector>

namespace app {

namespace {

constexpr std::size_t kMaxDepth = 128;

using Json = nlohmann::json;

// Builds the document while parsing, refusing repeated member names and
// nesting deeper than the limit (the library's own parser allows both).
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)) != nullptr; }
  bool string(string_t& v) { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    if (stack_.back()->contains(k)) return fail("duplicate field `" + k + "`");
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto close = what.find("] "); what.starts_with("[json.") && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

  Json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string e) {
    if (error_.empty()) error_ = std::move(e);
    return false;
  }
  Json* put(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key_] = std::move(v));
  }
  bool open(Json v) {
    if (stack_.size() + 1 > kMaxDepth) return fail("nesting deeper than 128 levels");
    Json* p = put(std::move(v));
    stack_.push_back(p);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

base::Result<nlohmann::json, std::string> parse_strict_json(std::string_view bytes) {
  // The library would skip a byte order mark; JSON text has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return base::make_unexpected(std::string("a byte order mark at line 1, column 1"));
  }
  // The library takes a NUL byte for the end of the input and would read
  // what comes before it alone; JSON text holds no NUL byte.
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = bytes.substr(0, nul);
    const std::size_t line_start = before.rfind('\n') + 1;  // 0 without a line feed
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    return base::make_unexpected("a NUL byte at line " + std::to_string(line) + ", column " +
                                 std::to_string(nul - line_start + 1));
  }
  StrictBuilder b;
  bool ok = Json::sax_parse(bytes, &b, Json::input_format_t::json, /*strict=*/true,
                            /*ignore_comments=*/false);
  if (!ok) return base::make_unexpected(b.error().empty() ? std::string("invalid JSON") : b.error());
  return b.take();
}

}  // namespace app
