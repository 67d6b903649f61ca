/*
 * Reads a JSON error body into either the full envelope or a short summary, and reports a failure
 * with its line and column. `read` runs the JSON library's event parser over an iterator that
 * counts bytes, and `EnvelopeReader` receives the events. The reader keeps a stack of frames for
 * the open containers and writes each wanted value straight into its result through the pointer in
 * the innermost frame. The iterator and the reader share the byte counter, which gives failures
 * found above the syntax level their position. Both entry points use the same reader and differ in
 * the `Rules` they pass. The first failure ends the parse, and a partly filled result is not
 * handed out.
 */
#include "rest/error_body.h"

#include <nlohmann/json.hpp>

#include <iterator>
#include <limits>

namespace rest {

std::string JsonFailure::text() const {
  return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// This many containers may be open at once; opening one more fails. Containers inside skipped
// values count as well.
constexpr std::size_t kMaxDepth = 127;

// Feeds the body to the JSON parser byte by byte and records how far the
// parser has read, so that failures found above the parser still have a
// position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter is held by pointer because iterators are copied freely; whichever copy advances
  // updates the same number.
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  // After the step, `p_ - base_` is the number of bytes passed, so moving off the first byte
  // records 1.
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Only the position is compared, which is what lets the end iterator stop the parse.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  const char* base_;
  std::size_t* consumed_;
};

JsonFailure failure_at(std::string_view body, std::size_t consumed, std::string description) {
  JsonFailure f{std::move(description), 1, 0};
  // The count can lie beyond the body when the parser stops at the end of input, so it is cut to
  // the size.
  std::size_t read = std::min(consumed, body.size());
  if (read == 0) return f;
  std::size_t stop = read - 1;  // the last byte read
  std::size_t line_start = 0;
  // The loop ends before the last byte read, so a newline in that place still belongs to the line
  // it closes.
  for (std::size_t i = 0; i < stop; ++i) {
    if (body[i] == '\n') {
      ++f.line;
      line_start = i + 1;
    }
  }
  f.column = stop - line_start + 1;
  return f;
}

// `typed` demands code, message and status, and accepts array forms. `summary` accepts objects
// only for these structures, looks at four members and lets any of them be absent.
enum class Rules { typed, summary };

// What may stand at a given place. `violations` is the list and `violation` one element of it;
// `skip` takes any value and ignores it.
enum class Slot { error, status, violations, violation, metadata, integer, text, skip };

struct Expect {
  Slot slot;
  // A null is then accepted and leaves the target field untouched.
  bool nullable = false;
};

// The array kinds of error, status and violation hold the same fields as the object kinds, found
// by position and not by key. `violations` is a real list of any length.
enum class FrameKind {
  error_object,
  error_array,
  status_object,
  status_array,
  violations,
  violation_object,
  violation_array,
  metadata,
  skip,
};

// Both markers are negative so that they match no field number. The first means that no key is
// waiting for its value, the second that the waiting value is to be ignored.
constexpr int kNoField = -1;
constexpr int kSkipField = -2;

struct Frame {
  explicit Frame(FrameKind k) : kind(k) {}

  FrameKind kind;
  // The real type follows from `kind`: `Error`, `ErrorStatus`, `FieldViolation`, the violation
  // vector or the metadata map; null for `skip`. `on_begin` sets the two together, and the casts
  // elsewhere rely on that pairing.
  void* target = nullptr;
  int pending = kNoField;  // objects: the field whose value comes next
  // Bit n stands for field n.
  unsigned seen = 0;       // objects: fields already given
  // Arrays: the index of the next value, which in an array form is also its field number.
  std::size_t position = 0;
  // Skipped values: how many containers are open, counting the outermost. One frame covers the
  // whole nesting.
  std::size_t skip_depth = 0;
  std::string key;  // metadata: the name whose value comes next
};

// ErrorStatus keys in declaration order.
constexpr std::string_view kStatusKeys[] = {"code",   "field_violations", "message",     "metadata",
                                            "reason", "request_id",       "retry_delay", "status"};
// Must stay in step with `kStatusKeys`: the index of a key found there is used as the enumerator,
// as the bit in `seen` and as the position in the array form.
enum StatusField { kCode, kFieldViolations, kMessage, kMetadata, kReason, kRequestId, kRetryDelay, kStatus };

// Only the member that belongs to `kind` carries a value; the others keep their defaults.
struct Scalar {
  enum class Kind { null, boolean, integer, unsigned_integer, floating, string };
  explicit Scalar(Kind k) : kind(k) {}

  Kind kind;
  bool flag = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;  // a string's value, or a floating-point number as written
};

std::string describe_found(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::null:
      return "null";
    case Scalar::Kind::boolean:
      return std::string("boolean `") + (v.flag ? "true" : "false") + "`";
    case Scalar::Kind::integer:
      return "integer `" + std::to_string(v.integer) + "`";
    case Scalar::Kind::unsigned_integer:
      return "integer `" + std::to_string(v.unsigned_integer) + "`";
    case Scalar::Kind::floating:
      return "floating point `" + v.text + "`";
    case Scalar::Kind::string: {
      // Counted in bytes. A string of 65 bytes is shown as its first 64 followed by "...".
      constexpr std::size_t kShown = 64;
      if (v.text.size() <= kShown) return "string \"" + v.text + "\"";
      return "string \"" + v.text.substr(0, kShown) + "...\"";
    }
  }
  return "value";
}

std::string describe_expected(Slot s) {
  switch (s) {
    case Slot::error:
      return "struct Error";
    case Slot::status:
      return "struct ErrorStatus";
    case Slot::violation:
      return "struct FieldViolation";
    case Slot::violations:
      return "a sequence";
    case Slot::metadata:
      return "a map";
    case Slot::integer:
      return "i64";
    case Slot::text:
      return "a string";
    case Slot::skip:
      break;
  }
  return "any value";
}

// Reads the envelope from the parser's events, one frame per open object or
// array, into `result`. The first failure stops the parse.
class EnvelopeReader {
 public:
  using json = nlohmann::json;

  // `consumed` must be the counter that the iterators write to, and both it and the body must
  // outlive the reader.
  EnvelopeReader(Rules rules, std::string_view body, const std::size_t* consumed)
      : rules_(rules), body_(body), consumed_(consumed) {}

  // May be partly filled after a failure, so it is only to be used once the parse has succeeded.
  Error result;
  std::optional<JsonFailure> failure;

  // The functions from here to `parse_error` are the parser's event interface, and returning false
  // stops the parse. Scalars all end in `on_scalar`, whatever their type.
  bool null() { return on_scalar(Scalar{Scalar::Kind::null}); }
  bool boolean(bool b) {
    Scalar v{Scalar::Kind::boolean};
    v.flag = b;
    return on_scalar(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Scalar v{Scalar::Kind::integer};
    v.integer = n;
    return on_scalar(std::move(v));
  }
  // The parser reports integers without a minus sign here, so an ordinary `"code":5` arrives
  // unsigned.
  bool number_unsigned(json::number_unsigned_t n) {
    Scalar v{Scalar::Kind::unsigned_integer};
    v.unsigned_integer = n;
    return on_scalar(std::move(v));
  }
  // The number is kept as written so that a failure text can quote it. An integer too large for 64
  // bits also arrives here, and is therefore refused as a code.
  bool number_float(json::number_float_t, const json::string_t& written) {
    Scalar v{Scalar::Kind::floating};
    v.text = written;
    return on_scalar(std::move(v));
  }
  bool string(json::string_t& s) {
    Scalar v{Scalar::Kind::string};
    v.text = std::move(s);
    return on_scalar(std::move(v));
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return on_begin(true); }
  bool start_array(std::size_t) { return on_begin(false); }
  bool end_object() { return on_end(); }
  bool end_array() { return on_end(); }
  bool key(json::string_t& k) { return on_key(std::move(k)); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    std::string description;
    // The position counts the offending byte, so that byte sits one index lower. In `{"a":1,}` the
    // position is 8, index 7 holds the brace and the search back from there meets the comma.
    char stopped_at = position > 0 && position <= body_.size() ? body_[position - 1] : '\0';
    // The cases are told apart by fragments of the parser's message. If the library worded them
    // differently, they would end up in the last branch with the parser's own text.
    if (what.find("; expected end of input") != std::string::npos) {
      description = "trailing characters";
    } else if (what.find("unexpected end of input") != std::string::npos) {
      description = "EOF while parsing a value";
    } else if ((stopped_at == ']' || stopped_at == '}') && follows_comma(position - 1)) {
      description = "trailing comma";
    } else {
      // The parser's own words, without its "[json.exception...] parse error
      // at line L, column C: " preamble: the position is ours.
      auto colon = what.find(": ");
      description = colon == std::string::npos ? what : what.substr(colon + 2);
    }
    failure = failure_at(body_, position, std::move(description));
    return false;
  }

 private:
  // Keeps the first failure and returns false, so a caller can record it and stop the parser in a
  // single return statement.
  bool fail(std::string description) {
    if (!failure) failure = failure_at(body_, *consumed_, std::move(description));
    return false;
  }

  // Looks back from the byte before `at`, over JSON white space, for a comma. Reaching the start
  // of the body means there was none.
  bool follows_comma(std::size_t at) const {
    while (at > 0) {
      char c = body_[--at];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      return c == ',';
    }
    return false;
  }

  Frame& top() { return frames_.back(); }

  // Gives object and array forms one numbering, so the later steps need not tell them apart.
  static int field_of(const Frame& f) {
    switch (f.kind) {
      case FrameKind::error_array:
      case FrameKind::status_array:
      case FrameKind::violation_array:
        return static_cast<int>(f.position);
      default:
        return f.pending;
    }
  }

  Expect status_field(int field) const {
    switch (field) {
      case kCode:
        return {Slot::integer};
      case kFieldViolations:
        return {Slot::violations, true};
      case kMessage:
        return {Slot::text, false};
      case kMetadata:
        // `"metadata":null` is thus accepted by the typed rules and is a type error for the
        // summary.
        return {Slot::metadata, rules_ == Rules::typed};
      case kReason:
      case kRequestId:
      case kRetryDelay:
        return {Slot::text, true};
      case kStatus:
        return {Slot::text};
      default:
        return {Slot::skip};
    }
  }

  // What the next value of the innermost open frame must be.
  Expect expected() const {
    // With no container open, the value is the document itself.
    if (frames_.empty()) return {Slot::error};
    const Frame& f = frames_.back();
    int field = field_of(f);
    switch (f.kind) {
      case FrameKind::error_object:
      case FrameKind::error_array:
        return field == 0 ? Expect{Slot::status} : Expect{Slot::skip};
      case FrameKind::status_object:
      case FrameKind::status_array:
        return status_field(field);
      case FrameKind::violations:
        return {Slot::violation};
      case FrameKind::violation_object:
      case FrameKind::violation_array:
        if (field == 0) return {Slot::text};
        if (field == 1) return {Slot::text, true};
        return {Slot::skip};
      case FrameKind::metadata:
        return {Slot::text};
      case FrameKind::skip:
        break;
    }
    return {Slot::skip};
  }

  // An array form holds exactly as many values as its type has keys.
  bool room_for_value() {
    if (frames_.empty()) {
      if (root_done_) return fail("trailing characters");
      return true;
    }
    const Frame& f = top();
    // Too many values are caught here, too few in `on_end`. Object frames never advance
    // `position`, so the huge bound leaves them, and the violation list, unrestricted.
    std::size_t fields = f.kind == FrameKind::error_array    ? 1
                         : f.kind == FrameKind::status_array ? 8
                         : f.kind == FrameKind::violation_array ? 2
                                                                : std::numeric_limits<std::size_t>::max();
    if (f.position >= fields) return fail("trailing characters in an array form");
    return true;
  }

  // Has to run once for each finished value that is not inside a skipped one; for a container that
  // is at its end. It moves an array on to its next index, or clears an object's waiting field.
  void value_done() {
    if (frames_.empty()) {
      root_done_ = true;
      return;
    }
    Frame& f = top();
    switch (f.kind) {
      case FrameKind::error_array:
      case FrameKind::status_array:
      case FrameKind::violation_array:
      case FrameKind::violations:
        ++f.position;
        break;
      case FrameKind::skip:
        break;
      default:
        f.pending = kNoField;
        break;
    }
  }

  bool wrong_type(const std::string& found, Slot expected) {
    return fail("invalid type: " + found + ", expected " + describe_expected(expected));
  }

  bool on_scalar(Scalar&& v) {
    // Values inside a skipped container are dropped without `value_done`; the end of the outermost
    // skipped container counts as the one value.
    if (!frames_.empty() && top().kind == FrameKind::skip) return true;
    if (!room_for_value()) return false;
    Expect e = expected();
    if (e.slot == Slot::skip) {
      value_done();
      return true;
    }
    // The key stays marked in `seen`, so `"reason":null` followed by another `reason` is still a
    // duplicate.
    if (v.kind == Scalar::Kind::null && e.nullable) {
      value_done();
      return true;
    }
    if (e.slot == Slot::integer) {
      std::int64_t n = 0;
      if (v.kind == Scalar::Kind::integer) {
        n = v.integer;
      } else if (v.kind == Scalar::Kind::unsigned_integer) {
        // 9223372036854775807 still fits; one more is reported as an invalid value, not as a wrong
        // type.
        if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return fail("invalid value: " + describe_found(v) + ", expected i64");
        }
        n = static_cast<std::int64_t>(v.unsigned_integer);
      } else {
        return wrong_type(describe_found(v), e.slot);
      }
      // The cast holds because `code` is the one integer slot, so the innermost frame is a status.
      static_cast<ErrorStatus*>(top().target)->code = n;
    } else if (e.slot == Slot::text && v.kind == Scalar::Kind::string) {
      store_text(std::move(v.text));
    } else {
      return wrong_type(describe_found(v), e.slot);
    }
    value_done();
    return true;
  }

  // Finds the destination from the frame's current field, so it must run before `value_done` moves
  // that on.
  void store_text(std::string&& s) {
    Frame& f = top();
    int field = field_of(f);
    switch (f.kind) {
      case FrameKind::status_object:
      case FrameKind::status_array: {
        auto* st = static_cast<ErrorStatus*>(f.target);
        if (field == kMessage) st->message = std::move(s);
        if (field == kReason) st->reason = std::move(s);
        if (field == kRequestId) st->request_id = std::move(s);
        if (field == kRetryDelay) st->retry_delay = std::move(s);
        if (field == kStatus) st->status = std::move(s);
        break;
      }
      case FrameKind::violation_object:
      case FrameKind::violation_array: {
        auto* fv = static_cast<FieldViolation*>(f.target);
        if (field == 0) fv->field = std::move(s);
        if (field == 1) fv->reason = std::move(s);
        break;
      }
      case FrameKind::metadata:
        // A name given twice keeps its later value.
        (*static_cast<ErrorStatusMetadata*>(f.target))[f.key] = std::move(s);
        break;
      default:
        break;
    }
  }

  bool on_begin(bool object) {
    if (++depth_ > kMaxDepth) return fail("recursion limit exceeded");
    if (!frames_.empty() && top().kind == FrameKind::skip) {
      // Deeper containers only raise the count and get no frame of their own.
      ++top().skip_depth;
      return true;
    }
    if (!room_for_value()) return false;
    Expect e = expected();
    const char* found = object ? "map" : "sequence";
    bool arrays = rules_ == Rules::typed;
    Frame f{FrameKind::skip};
    switch (e.slot) {
      case Slot::skip:
        // The container itself counts as one. Skipping `[[1]]` goes 1, 2, 1, 0, and the frame is
        // removed at the second closing bracket.
        f.skip_depth = 1;
        frames_.push_back(std::move(f));
        return true;
      case Slot::error:
        if (!object && !arrays) return wrong_type(found, e.slot);
        f.kind = object ? FrameKind::error_object : FrameKind::error_array;
        f.target = &result;
        break;
      case Slot::status:
        if (!object && !arrays) return wrong_type(found, e.slot);
        f.kind = object ? FrameKind::status_object : FrameKind::status_array;
        // The new frame is not pushed yet, so `top()` is still the parent whose member is being
        // opened.
        f.target = &static_cast<Error*>(top().target)->error;
        break;
      case Slot::violations:
        if (object) return wrong_type(found, e.slot);
        f.kind = FrameKind::violations;
        // Creates the list right away, so `[]` gives a present but empty list, unlike null or a
        // missing key.
        f.target = &static_cast<ErrorStatus*>(top().target)->field_violations.emplace();
        break;
      case Slot::violation:
        if (!object && !arrays) return wrong_type(found, e.slot);
        f.kind = object ? FrameKind::violation_object : FrameKind::violation_array;
        // The pointer into the vector stays valid while it is needed: the next element is only
        // added after this frame has been closed.
        f.target = &static_cast<std::vector<FieldViolation>*>(top().target)->emplace_back();
        break;
      case Slot::metadata:
        if (!object) return wrong_type(found, e.slot);
        f.kind = FrameKind::metadata;
        f.target = &static_cast<ErrorStatus*>(top().target)->metadata.emplace();
        break;
      case Slot::integer:
      case Slot::text:
        return wrong_type(found, e.slot);
    }
    // The parent's field stays current while the child is open; `on_end` completes it.
    frames_.push_back(std::move(f));
    return true;
  }

  bool on_key(std::string&& k) {
    Frame& f = top();
    if (f.kind == FrameKind::skip) return true;
    if (f.kind == FrameKind::metadata) {
      f.key = std::move(k);
      return true;
    }
    // An unknown key keeps this marker, so its value is ignored. It is not recorded in `seen`
    // either and may be repeated.
    int field = kSkipField;
    if (f.kind == FrameKind::error_object) {
      if (k == "error") field = 0;
    } else if (f.kind == FrameKind::status_object) {
      for (int i = 0; i < 8; ++i) {
        if (k == kStatusKeys[i]) field = i;
      }
      // The summary reads four members and skips the rest unexamined.
      if (rules_ == Rules::summary && field != kMessage && field != kMetadata && field != kReason &&
          field != kRetryDelay) {
        // This also bypasses the duplicate check below, so a repeated or ill-typed `code` does not
        // spoil a summary.
        field = kSkipField;
      }
    } else if (f.kind == FrameKind::violation_object) {
      if (k == "field") field = 0;
      if (k == "reason") field = 1;
    }
    if (field >= 0) {
      // `message` is field 2, so its mask is 4; a second `message` finds that bit set.
      if (f.seen & (1u << field)) return fail("duplicate field `" + k + "`");
      f.seen |= 1u << field;
    }
    f.pending = field;
    return true;
  }

  bool on_end() {
    --depth_;
    Frame& f = top();
    if (f.kind == FrameKind::skip) {
      if (--f.skip_depth == 0) {
        frames_.pop_back();
        value_done();
      }
      return true;
    }
    switch (f.kind) {
      case FrameKind::error_object:
        // Required under both rule sets: without this member there is nothing to summarize either.
        if (!(f.seen & 1u)) return fail("missing field `error`");
        break;
      case FrameKind::status_object:
        if (rules_ == Rules::typed) {
          // The first absent field in this order is the one reported. A status holding only a
          // message fails with "missing field `code`", though `status` is absent too.
          for (int field : {kCode, kMessage, kStatus}) {
            if (!(f.seen & (1u << field))) return fail("missing field `" + std::string(kStatusKeys[field]) + "`");
          }
        }
        break;
      case FrameKind::violation_object:
        if (!(f.seen & 1u)) return fail("missing field `field`");
        break;
      case FrameKind::error_array:
        if (f.position < 1) return fail("invalid length 0, expected struct Error with 1 element");
        break;
      case FrameKind::status_array:
        // More than 8 cannot occur here, since `room_for_value` has already refused the ninth.
        if (f.position < 8) {
          return fail("invalid length " + std::to_string(f.position) +
                      ", expected struct ErrorStatus with 8 elements");
        }
        break;
      case FrameKind::violation_array:
        if (f.position < 2) {
          return fail("invalid length " + std::to_string(f.position) +
                      ", expected struct FieldViolation with 2 elements");
        }
        break;
      default:
        break;
    }
    // The frame has to go first, so that `value_done` acts on the parent, or marks the root as
    // done when no frame is left.
    frames_.pop_back();
    value_done();
    return true;
  }

  Rules rules_;
  std::string_view body_;
  const std::size_t* consumed_;
  std::vector<Frame> frames_;
  // Open containers including skipped ones, so it can exceed the number of frames.
  std::size_t depth_ = 0;
  bool root_done_ = false;
};

base::Result<Error, JsonFailure> read(Rules rules, std::string_view body) {
  // The parser accepts a leading byte-order mark; the services' bodies are
  // plain JSON, where that mark is no white space.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return base::make_unexpected(failure_at(body, 1, "expected value"));
  }
  // The parser takes a NUL byte for the end of the input and would read what
  // comes before it alone; JSON text holds no NUL byte.
  if (auto nul = body.find('\0'); nul != std::string_view::npos) {
    // `nul + 1` bytes read makes the NUL byte itself the reported position.
    return base::make_unexpected(failure_at(body, nul + 1, "a NUL byte is not JSON"));
  }
  std::size_t consumed = 0;
  EnvelopeReader reader(rules, body, &consumed);
  CountingIterator first(body.data(), body.data(), &consumed);
  CountingIterator last(body.data() + body.size(), body.data(), &consumed);
  // The last two arguments make the parser refuse text after the value and refuse comments.
  bool ok = nlohmann::json::sax_parse(first, last, &reader, nlohmann::json::input_format_t::json, true, false);
  if (!ok || reader.failure) {
    if (reader.failure) return base::make_unexpected(std::move(*reader.failure));
    // Covers a parse that stopped without the reader having recorded a reason.
    return base::make_unexpected(failure_at(body, consumed, "the body does not read"));
  }
  return std::move(reader.result);
}

}  // namespace

base::Result<Error, JsonFailure> read_error_body(std::string_view body) { return read(Rules::typed, body); }

base::Result<ErrorSummary, JsonFailure> read_error_summary(std::string_view body) {
  auto envelope = read(Rules::summary, body);
  if (!envelope) return base::make_unexpected(std::move(envelope.error()));
  ErrorStatus& st = envelope->error;
  // Absent metadata becomes an empty map, so a caller of the summary cannot tell it from `{}`.
  return ErrorSummary{std::move(st.message), std::move(st.reason), std::move(st.retry_delay),
                      st.metadata ? std::move(*st.metadata) : ErrorStatusMetadata{}};
}

}  // namespace rest
