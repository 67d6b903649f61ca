#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace json {

// A failed read of a JSON resource. `description` names the fault (for
// example "missing field `id`"); `line` and `column` say where reading stopped:
// the line counted from 1, the column being the number of bytes from the start
// of that line up to and including the byte at which reading stopped (0 when
// it stopped before the line's first byte, as for an empty body).
struct JsonError {
  enum class Kind : std::uint8_t {
    syntax,            // malformed token, missing ":" or ",", bad string
    premature_end,     // the body ends inside a value or holds none
    trailing_content,  // more after the top-level value, or after an array form's last field
    trailing_comma,    // "," directly before "]" or "}"
    nesting_too_deep,  // a 128th level of arrays and objects
    wrong_type,        // a value of another JSON type than the field takes
    out_of_range,      // an integer outside the field's range
    missing,           // a required key absent when the object closed
    duplicate,         // a key met a second time in one object
    wrong_length,      // an array form with too few elements
    unknown_variant,   // an enumeration name outside the type's list
    identifier,        // a malformed UUID text
    timestamp,         // a malformed or impossible date-time text
    base64,            // a byte string that is not canonical Base64
  };

  Kind kind = Kind::syntax;
  std::string description;
  std::size_t line = 0;
  std::size_t column = 0;

  // "<description> at line <line> column <column>": the text that callers put
  // into their own failures.
  std::string message() const;
};

}  // namespace json
